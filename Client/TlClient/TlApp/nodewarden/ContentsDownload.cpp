// The downloads of one update: room on the disk, the named file, the files it needs, on a
// pool of download workers, watching the cancel flag throughout.
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <fetchclient/FileReceiver.h>
#include <launchpad/ThreadInvoker.h>
#include <platform/DebugOut.h>
#include <platform/LastError.h>
#include <platform/Time.h>
#include <settingstore/CConfigManager.h>

#include "AgentSupport.h"
#include "ContentsUpdater.h"

namespace {

constexpr const char* kDownload = "ContentsUpdater::DownloadContentsFiles";
constexpr int kNamedFilePollMs = 300;
constexpr int kFilePollMs = 100;

#define DL_DBG(fmt, ...) ::plat::DebugPrintf("%s()-#%d: " fmt, kDownload, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

enum SlotStatus : int { kSlotDone = 0, kSlotRunning = 1, kSlotFailed = -1, kSlotCancelled = -2 };

// What the procedure and its jobs share. Jobs hold it too, so nothing they write can go
// away under them, however the procedure ends.
struct DownloadRun {
  explicit DownloadRun(size_t slots) : status(std::make_unique<std::atomic<int>[]>(slots)), count(slots) {
    for (size_t i = 0; i < slots; ++i) status[i].store(kSlotDone);
  }
  std::unique_ptr<std::atomic<int>[]> status;
  size_t count;
  // Raised by the procedure to stop its jobs (a cancel, or an early return).
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
};

struct DownloadTarget {
  std::string root;  // local folder: contents or schedule folder
  std::string id;
  std::string fileName;
  FileType type;
};

}  // namespace

// One file of an update, run on a worker of the procedure's pool.
class FileDownloader : public ServiceObject {
 public:
  FileDownloader(std::shared_ptr<DownloadRun> run, size_t slot, DownloadTarget target, std::string nodeIdText,
                 std::string server, int port, ContentsUpdater* updater)
      : m_run(std::move(run)), m_slot(slot), m_target(std::move(target)), m_nodeIdText(std::move(nodeIdText)),
        m_server(std::move(server)), m_port(port), m_updater(updater) {
    m_run->status[m_slot].store(kSlotRunning);
    m_run->running.fetch_add(1);
  }
  ~FileDownloader() override {
    // A job deleted unrun still counts as ended.
    if (!m_ran) {
      m_run->status[m_slot].store(kSlotCancelled);
      m_run->running.fetch_sub(1);
    }
  }

  bool DoProcess(void*) override {
    const char* fn = "FileDownloader::DoProcess";
    m_ran = true;
    FileReceiver receiver;
    receiver.SetNetAddr(m_nodeIdText);
    receiver.SetServerAddr(m_server);
    receiver.SetServerPort(static_cast<unsigned short>(m_port));
    std::string local = m_target.root + "/" + m_target.id;
    int r = receiver.GetFileFromServer(m_target.id, m_target.fileName, local, m_target.fileName, m_target.type,
                                       &m_run->stop);
    int status = kSlotDone;
    if (r == kDownloadDone) {
      plat::DebugPrintf("%s()-#%d: Download Completed : [%s]\n", fn, __LINE__, m_target.fileName.c_str());
    } else if (r == kDownloadCancelled) {
      plat::DebugPrintf("%s()-#%d: Download Canceled : [%s]\n", fn, __LINE__, m_target.fileName.c_str());
      status = kSlotCancelled;
    } else {
      uint32_t code = r == kDownloadDiskFull ? plat::kErrorDiskFull : plat::GetLastError();
      m_updater->SetLastDownloadError(code);
      plat::DebugPrintf("%s()-#%d: Failed to Download : [%s], Error Code : [%u]\n", fn, __LINE__,
                        m_target.fileName.c_str(), code);
      status = kSlotFailed;
    }
    // The cancel flag is not touched here: only the procedure, once it has stopped for
    // the cancel, acknowledges it.
    m_run->status[m_slot].store(status);
    m_run->running.fetch_sub(1);
    return true;
  }

 private:
  std::shared_ptr<DownloadRun> m_run;
  size_t m_slot;
  DownloadTarget m_target;
  std::string m_nodeIdText, m_server;
  int m_port;
  ContentsUpdater* m_updater;
  bool m_ran = false;
};

namespace {

// The procedure's pool and its running jobs; every way out stops and waits for the jobs.
class DownloadPool {
 public:
  explicit DownloadPool(std::shared_ptr<DownloadRun> run) : m_run(std::move(run)) {}
  ~DownloadPool() { StopAll(); }
  bool Create(int n) { return m_pool.Create(n) == n; }
  ThreadInvoker& Pool() { return m_pool; }
  void StopAll() {
    m_run->stop.store(true);
    // The receivers look at the stop flag every 100 ms; a connect takes at most its limit.
    while (m_run->running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_pool.StopThreads();
  }

 private:
  std::shared_ptr<DownloadRun> m_run;
  ThreadInvoker m_pool;
};

}  // namespace

DownloadResult ContentsUpdater::DownloadContentsFiles(const std::string& fileName, const std::string& fileId,
                                                      UpdateKind kind) {
  if (fileId.empty()) {
    DL_DBG("Empty Content ID \n");
    return DOWNLOAD_FAILED;
  }
  if (fileName.empty()) {
    DL_DBG("Empty File Name \n");
    return DOWNLOAD_FAILED;
  }
  Settings s = GetSettings();
  Pacing pace;
  {
    std::lock_guard<std::mutex> g(m_settingsLock);
    pace = m_pacing;
  }
  char nodeText[13];
  std::snprintf(nodeText, sizeof nodeText, "%02X%02X%02X%02X%02X%02X", s.nodeId[0], s.nodeId[1], s.nodeId[2],
                s.nodeId[3], s.nodeId[4], s.nodeId[5]);

  // Every return acknowledges a cancel it stopped for.
  auto cancelled = [&]() {
    m_cancel.store(false);
    return DOWNLOAD_CANCELLED;
  };

  Pause(pace.beforeConfigRead);
  std::string latestSchedule, latestContent, latestContentFile, latestMessage, latestMessageFile;
  {
    std::lock_guard<std::mutex> g(AgentConfigFileLock());
    CConfigManager cm;
    if (OpenAgentConfigFile(cm)) {
      cm.Read("latestschedule", "id", latestSchedule);
      cm.Read("latestcontent", "id", latestContent);
      cm.Read("latestcontent", "filename", latestContentFile);
      cm.Read("latestmessage", "id", latestMessage);
      cm.Read("latestmessage", "filename", latestMessageFile);
      cm.Close();
    }
  }

  // The layout of a content folder on disk, protected with every file it lists.
  auto protect = [&](std::vector<ExceptedItem>& list, const std::string& id, const std::string& file) {
    if (id.empty()) return;
    list.push_back({id, file});
    std::string path = ContentPath(s.contentsDir, id, file);
    if (!path.empty()) GetExceptedFileList(path, list);
  };
  // The text layout on disk, protected with its message files and their backgrounds.
  auto protectText = [&](std::vector<ExceptedItem>& list, const std::string& id, const std::string& file) {
    if (id.empty()) return;
    list.push_back({id, file});
    std::string path = ContentPath(s.contentsDir, id, file);
    std::vector<ContentFileItem> items;
    if (!path.empty() && GetFileItems(items, path, UPDATE_TEXT) > 0)
      for (ContentFileItem& it : items) list.push_back({std::move(it.id), std::move(it.fileName)});
  };
  auto makeRoom = [&](UpdateKind root, const std::vector<ExceptedItem>& excepted) {
    std::vector<LocalContentInfo> folders;
    MakeDeletingList(folders, root, excepted);
    int64_t need = 0;
    for (const LocalContentInfo& f : folders)
      if (f.deletable) need += f.size;
    return IncreaseAvailableSpace(folders, need < 0 ? 0 : need, root);
  };

  bool room = true;
  if (kind == UPDATE_CONTENTS) {
    // The copy of this layout already on disk may be the one on screen: its files stay,
    // as do those of the layout and the text layout on screen.
    std::vector<ExceptedItem> keep;
    protect(keep, fileId, fileName);
    protect(keep, latestContent, latestContentFile);
    protectText(keep, latestMessage, latestMessageFile);
    room = makeRoom(static_cast<UpdateKind>(3), keep);
  } else if (kind == UPDATE_SCHEDULE) {
    std::vector<ExceptedItem> keep{{fileId, fileName}};
    if (!latestSchedule.empty() && ::strcasecmp(latestSchedule.c_str(), fileId.c_str()) != 0)
      keep.push_back({latestSchedule, {}});
    room = makeRoom(static_cast<UpdateKind>(1), keep);
  }
  if (Stopping()) {
    DL_DBG("Download Canceld... \n");
    return cancelled();
  }
  if (!room) {
    DL_DBG("NOT ENOUGH DISK SPACE\n");
    return DOWNLOAD_NO_SPACE;
  }

  // Launches one job on a slot, waiting for an idle worker; false ends the procedure.
  auto dispatch = [&](DownloadPool& pool, const std::shared_ptr<DownloadRun>& run, size_t slot,
                      DownloadTarget target, bool& wasCancelled) {
    std::unique_ptr<ServiceObject> job = std::make_unique<FileDownloader>(
        run, slot, std::move(target), nodeText, s.serverAddress, s.downloadPort, this);
    uint32_t start = plat::TickCount();
    while (!pool.Pool().RunThread(job)) {
      if (Stopping()) {
        wasCancelled = true;
        return false;
      }
      if (plat::TickCount() - start > s.waitDownThread) {
        DL_DBG("[ERROR] Thread pool overflowed and timeout expired!\n");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  // Waits for slot 0; DOWNLOAD_DONE when its file arrived.
  auto waitNamed = [&](const std::shared_ptr<DownloadRun>& run, int pollMs) {
    Pause(pace.afterDispatch);
    while (run->status[0].load() == kSlotRunning) {
      DL_DBG("Wait downloading finish : [%d]\n", 0);
      if (Stopping()) {
        Pause(kNamedFilePollMs);
        return DOWNLOAD_CANCELLED;
      }
      Pause(pollMs);
    }
    int st = run->status[0].load();
    if (st == kSlotFailed) {
      DL_DBG("Failed to download : [%u] \n", m_lastDownloadError.load());
      plat::SetLastError(m_lastDownloadError.load());
      return DOWNLOAD_FAILED;
    }
    if (st == kSlotCancelled) {
      DL_DBG("Download Canceld... \n");
      return DOWNLOAD_CANCELLED;
    }
    return DOWNLOAD_DONE;
  };

  const std::string namedRoot = kind == UPDATE_SCHEDULE ? s.scheduleDir : s.contentsDir;
  const FileType namedType = kind == UPDATE_SCHEDULE ? FileTypeSchedule
                             : kind == UPDATE_TEXT   ? FileTypeContent8
                                                     : FileTypeContent;
  std::vector<ContentFileItem> media;
  int readerResult = 0;
  {
    auto run = std::make_shared<DownloadRun>(1);
    DownloadPool pool(run);
    if (!pool.Create(1)) {
      DL_DBG("Failed to create thread-pool : [ERRCODE %u]\n", plat::GetLastError());
      return DOWNLOAD_FAILED;
    }
    bool wasCancelled = false;
    if (!dispatch(pool, run, 0, {namedRoot, fileId, fileName, namedType}, wasCancelled)) {
      if (wasCancelled) return cancelled();
      DL_DBG("Failed to start download-thread : [ERRCODE %u]\n", plat::GetLastError());
      return DOWNLOAD_FAILED;
    }
    DownloadResult r = waitNamed(run, kNamedFilePollMs);
    if (r == DOWNLOAD_CANCELLED) return cancelled();
    if (r != DOWNLOAD_DONE) return r;
  }

  if (kind != UPDATE_SCHEDULE) {
    std::string path = ContentPath(s.contentsDir, fileId, fileName);
    DL_DBG("Content File [%s]\n", path.c_str());
    Pause(pace.beforeReader);
    readerResult = GetFileItems(media, path, kind);
  } else {
    std::string path = ContentPath(s.scheduleDir, fileId, fileName);
    std::vector<ContentFileItem> layouts;
    if (GetContentsOfSchedule(layouts, path) == -1) {
      DL_DBG("Failed to get TLL from SCH\n");
      return DOWNLOAD_FAILED;
    }
    std::vector<ExceptedItem> keep;
    for (const ContentFileItem& l : layouts) protect(keep, l.id, l.fileName);
    protect(keep, latestContent, latestContentFile);
    protectText(keep, latestMessage, latestMessageFile);
    if (!makeRoom(static_cast<UpdateKind>(3), keep)) {
      DL_DBG("NOT ENOUGH DISK SPACE\n");
      return DOWNLOAD_NO_SPACE;
    }
    for (const ContentFileItem& l : layouts) {
      if (Stopping()) {
        DL_DBG("Download Canceld... \n");
        return cancelled();
      }
      auto run = std::make_shared<DownloadRun>(1);
      DownloadPool pool(run);
      if (!pool.Create(1)) return DOWNLOAD_FAILED;
      bool wasCancelled = false;
      if (!dispatch(pool, run, 0, {s.contentsDir, l.id, l.fileName, FileTypeContent}, wasCancelled)) {
        if (wasCancelled) return cancelled();
        DL_DBG("Failed to download : [ERRCODE %u]\n", plat::GetLastError());
        return DOWNLOAD_FAILED;
      }
      DownloadResult r = waitNamed(run, kFilePollMs);
      if (r == DOWNLOAD_CANCELLED) return cancelled();
      if (r != DOWNLOAD_DONE) return r;
      Pause(pace.beforeReader);
      std::vector<ContentFileItem> items;
      std::string layoutPath = ContentPath(s.contentsDir, l.id, l.fileName);
      if (GetFileItemsForSchedule(layoutPath, items) == -1) {
        DL_DBG("Failed to get FILEITEM from TLL : [%s]\n", layoutPath.c_str());
        return DOWNLOAD_FAILED;
      }
      for (ContentFileItem& it : items) {
        DL_DBG("pushback to list : [%s][%s]\n", it.id.c_str(), it.fileName.c_str());
        media.push_back(std::move(it));
      }
    }
  }
  DL_DBG("Content has [%zu] media files.\n", media.size());
  if (readerResult == -1) {
    DL_DBG("Failed to get FILEITEM from TLL\n");
    return DOWNLOAD_FAILED;
  }
  if (media.empty()) {
    Pause(pace.beforeMediaWait);
    return DOWNLOAD_DONE;
  }

  // The media files, in parallel; the table has one slot per list entry.
  const FileType mediaType = kind == UPDATE_TEXT ? FileTypeContent9 : FileTypeResume;
  auto fetchAll = [&](const std::vector<ContentFileItem>& files) -> DownloadResult {
    auto run = std::make_shared<DownloadRun>(files.size());
    DownloadPool pool(run);
    if (!pool.Create(kDownloadWorkers)) {
      DL_DBG("Failed to create thread-pool : [ERRCODE %u]\n", plat::GetLastError());
      return DOWNLOAD_FAILED;
    }
    for (size_t i = 0; i < files.size(); ++i) {
      bool repeated = false;
      for (size_t j = 0; j < i && !repeated; ++j)
        repeated = ::strcasecmp(files[j].id.c_str(), files[i].id.c_str()) == 0;
      if (repeated) continue;
      if (Stopping()) {
        DL_DBG("Download Canceld... \n");
        return DOWNLOAD_CANCELLED;
      }
      if (kind == UPDATE_SCHEDULE)
        DL_DBG("Download file : [%s][%s]\n", files[i].id.c_str(), files[i].fileName.c_str());
      bool wasCancelled = false;
      if (!dispatch(pool, run, i, {s.contentsDir, files[i].id, files[i].fileName, mediaType}, wasCancelled)) {
        if (wasCancelled) return DOWNLOAD_CANCELLED;
        DL_DBG("Failed to download : [ERRCODE %u]\n", plat::GetLastError());
        return DOWNLOAD_FAILED;
      }
    }
    Pause(pace.beforeMediaWait);
    for (;;) {
      size_t i = 0;
      for (; i < files.size(); ++i) {
        int st = run->status[i].load();
        if (st == kSlotRunning) break;
        if (st == kSlotFailed) {
          DL_DBG("Failed to download : [%u] \n", m_lastDownloadError.load());
          plat::SetLastError(m_lastDownloadError.load());
          return DOWNLOAD_FAILED;
        }
        if (st == kSlotCancelled) {
          DL_DBG("Download Canceled... \n");
          return DOWNLOAD_CANCELLED;
        }
      }
      if (i == files.size()) return DOWNLOAD_DONE;
      DL_DBG("Wait downloading finish : [%zu]\n", i);
      if (Stopping()) {
        Pause(kNamedFilePollMs);
        return DOWNLOAD_CANCELLED;
      }
      Pause(kFilePollMs);
    }
  };
  DownloadResult r = fetchAll(media);
  if (r == DOWNLOAD_DONE && kind == UPDATE_TEXT) {
    // The message files are on disk only now: the pictures they name come next.
    std::vector<ContentFileItem> pictures, missing;
    GetBackgroundItems(media, pictures);
    for (ContentFileItem& p : pictures) {
      bool listed = false;
      for (const ContentFileItem& m : media) listed = listed || ::strcasecmp(m.id.c_str(), p.id.c_str()) == 0;
      if (!listed) missing.push_back(std::move(p));
    }
    if (!missing.empty()) r = fetchAll(missing);
  }
  return r == DOWNLOAD_CANCELLED ? cancelled() : r;
}
