// The downloads of one update: room on the disk, the named file fetched beside the one in
// play, the files it needs, on a pool of download workers, watching the cancel flag
// throughout; only then does the new file take the name the player reads.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

namespace fs = std::filesystem;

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

// Where a named file, or a layout of a schedule, lies below its root folder until every
// file it needs has arrived: a name the player never reads and no content folder has
// (content folders have 36 characters), in the same file system as its place.
constexpr const char* kIncomingFolder = ".incoming";

// Flushes a folder so that a rename in it outlasts a power cut. False with errno set.
bool SyncFolderChecked(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  errno = err;
  return err == 0;
}

// Whether two files hold the same bytes; false when either cannot be read.
bool SameBytes(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  auto na = fs::file_size(a, ec1), nb = fs::file_size(b, ec2);
  if (ec1 || ec2 || na != nb) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(64 * 1024), bb(64 * 1024);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
      return false;
  }
  return fa.eof() && fb.eof();
}

}  // namespace

// The downloads of one update, in the order they run (Run). What it fetched beside the
// files in play and did not put in play goes when it ends.
class ContentsUpdater::Downloads {
 public:
  Downloads(ContentsUpdater& u, const std::string& fileName, const std::string& fileId, UpdateKind kind)
      : m_u(u), m_s(u.GetSettings()), m_pace(u.GetPacing()), m_fileName(fileName), m_fileId(fileId), m_kind(kind) {
    char text[13];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", m_s.nodeId[0], m_s.nodeId[1], m_s.nodeId[2],
                  m_s.nodeId[3], m_s.nodeId[4], m_s.nodeId[5]);
    m_nodeText = text;
  }
  ~Downloads() { ClearIncoming(); }

  DownloadResult Run() {
    ClearIncoming();  // what an agent that was ended part way left
    ReadWhatPlays();
    DownloadResult r = MakeRoomForNamedFile();
    if (r == DOWNLOAD_DONE) r = FetchNamedFile();
    if (r == DOWNLOAD_DONE) r = m_kind == UPDATE_SCHEDULE ? FetchScheduleLayouts() : ListLayoutFiles();
    if (r == DOWNLOAD_DONE) r = FetchMedia(m_media);
    if (r == DOWNLOAD_DONE && m_kind == UPDATE_TEXT) r = FetchBackgrounds();
    if (r == DOWNLOAD_DONE) r = PutInPlace();
    return r;
  }

 private:
  // A file fetched into the incoming folder of a root, and the place it goes to.
  struct Incoming {
    std::string root, id, name;
  };

  std::string RootOf(UpdateKind kind) const { return kind == UPDATE_SCHEDULE ? m_s.scheduleDir : m_s.contentsDir; }
  static std::string IncomingRoot(const std::string& root) { return (fs::path(root) / kIncomingFolder).string(); }
  void ClearIncoming() {
    std::error_code ec;
    for (const std::string& root : {m_s.contentsDir, m_s.scheduleDir})
      if (!root.empty()) fs::remove_all(IncomingRoot(root), ec);
  }

  // The latest... keys of tilora.cfg: what plays now.
  void ReadWhatPlays() {
    m_u.Pause(m_pace.beforeConfigRead);
    std::lock_guard<std::mutex> g(AgentConfigFileLock());
    CConfigManager cm;
    if (!OpenAgentConfigFile(cm)) return;
    cm.Read("latestschedule", "id", m_latestSchedule);
    cm.Read("latestcontent", "id", m_latestContent);
    cm.Read("latestcontent", "filename", m_latestContentFile);
    cm.Read("latestmessage", "id", m_latestMessage);
    cm.Read("latestmessage", "filename", m_latestMessageFile);
    cm.Close();
  }

  // The layout of a content folder on disk, protected with every file it lists.
  void Protect(std::vector<ExceptedItem>& list, const std::string& id, const std::string& file) {
    if (id.empty()) return;
    list.push_back({id, file});
    std::string path = ContentPath(m_s.contentsDir, id, file);
    if (!path.empty()) m_u.GetExceptedFileList(path, list);
  }
  // The text layout on disk, protected with its message files and their backgrounds.
  void ProtectText(std::vector<ExceptedItem>& list, const std::string& id, const std::string& file) {
    if (id.empty()) return;
    list.push_back({id, file});
    std::string path = ContentPath(m_s.contentsDir, id, file);
    std::vector<ContentFileItem> items;
    if (!path.empty() && m_u.GetFileItems(items, path, UPDATE_TEXT) > 0)
      for (ContentFileItem& it : items) list.push_back({std::move(it.id), std::move(it.fileName)});
  }
  // Deletes old folders of the root until there is room. Temporaries a killed download
  // left go first: they are no content, and the room they hold is free room.
  bool MakeRoom(UpdateKind root, const std::vector<ExceptedItem>& excepted) {
    FileReceiver::RemoveStaleTemporaries(m_u.RootFolder(root));
    std::vector<LocalContentInfo> folders;
    m_u.MakeDeletingList(folders, root, excepted);
    int64_t need = 0;
    for (const LocalContentInfo& f : folders)
      if (f.deletable) need += f.size;
    return m_u.IncreaseAvailableSpace(folders, need < 0 ? 0 : need, root);
  }

  DownloadResult MakeRoomForNamedFile() {
    bool room = true;
    if (m_kind == UPDATE_CONTENTS) {
      // The copy of this layout already on disk may be the one on screen: its files stay,
      // as do those of the layout and the text layout on screen.
      std::vector<ExceptedItem> keep;
      Protect(keep, m_fileId, m_fileName);
      Protect(keep, m_latestContent, m_latestContentFile);
      ProtectText(keep, m_latestMessage, m_latestMessageFile);
      room = MakeRoom(static_cast<UpdateKind>(3), keep);
    } else if (m_kind == UPDATE_SCHEDULE) {
      std::vector<ExceptedItem> keep{{m_fileId, m_fileName}};
      if (!m_latestSchedule.empty() && ::strcasecmp(m_latestSchedule.c_str(), m_fileId.c_str()) != 0)
        keep.push_back({m_latestSchedule, {}});
      room = MakeRoom(static_cast<UpdateKind>(1), keep);
    }
    if (m_u.Stopping()) {
      DL_DBG("Download Canceld... \n");
      return DOWNLOAD_CANCELLED;
    }
    if (!room) {
      DL_DBG("NOT ENOUGH DISK SPACE\n");
      return DOWNLOAD_NO_SPACE;
    }
    return DOWNLOAD_DONE;
  }

  // Launches one job on a slot, waiting for an idle worker; false ends the procedure.
  bool Dispatch(DownloadPool& pool, const std::shared_ptr<DownloadRun>& run, size_t slot, DownloadTarget target,
                bool& wasCancelled) {
    std::unique_ptr<ServiceObject> job = std::make_unique<FileDownloader>(
        run, slot, std::move(target), m_nodeText, m_s.serverAddress, m_s.downloadPort, &m_u);
    uint32_t start = plat::TickCount();
    while (!pool.Pool().RunThread(job)) {
      if (m_u.Stopping()) {
        wasCancelled = true;
        return false;
      }
      if (plat::TickCount() - start > m_s.waitDownThread) {
        DL_DBG("[ERROR] Thread pool overflowed and timeout expired!\n");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // One file into the incoming folder of its root, waited for; DOWNLOAD_DONE once it is
  // there.
  DownloadResult FetchIncoming(const std::string& root, const std::string& id, const std::string& name, FileType type,
                               int pollMs, const char* startFailure) {
    if (Refused(id)) return DOWNLOAD_FAILED;
    auto run = std::make_shared<DownloadRun>(1);
    DownloadPool pool(run);
    if (!pool.Create(1)) {
      DL_DBG("Failed to create thread-pool : [ERRCODE %u]\n", plat::GetLastError());
      return DOWNLOAD_FAILED;
    }
    Remember({root, id, name});
    bool wasCancelled = false;
    if (!Dispatch(pool, run, 0, {IncomingRoot(root), id, name, type}, wasCancelled)) {
      if (wasCancelled) return DOWNLOAD_CANCELLED;
      DL_DBG("%s : [ERRCODE %u]\n", startFailure, plat::GetLastError());
      return DOWNLOAD_FAILED;
    }
    m_u.Pause(m_pace.afterDispatch);
    while (run->status[0].load() == kSlotRunning) {
      DL_DBG("Wait downloading finish : [%d]\n", 0);
      if (m_u.Stopping()) {
        m_u.Pause(kNamedFilePollMs);
        return DOWNLOAD_CANCELLED;
      }
      m_u.Pause(pollMs);
    }
    int st = run->status[0].load();
    if (st == kSlotFailed) {
      DL_DBG("Failed to download : [%u] \n", m_u.m_lastDownloadError.load());
      plat::SetLastError(m_u.m_lastDownloadError.load());
      return DOWNLOAD_FAILED;
    }
    if (st == kSlotCancelled) {
      DL_DBG("Download Canceld... \n");
      return DOWNLOAD_CANCELLED;
    }
    return DOWNLOAD_DONE;
  }
  // The folder of files on their way is no content folder a server may name.
  bool Refused(const std::string& id) {
    if (::strcasecmp(id.c_str(), kIncomingFolder) != 0) return false;
    DL_DBG("refuse id [%s]: not a content folder\n", id.c_str());
    m_u.SetLastDownloadError(plat::kErrorInvalidParameter);
    return true;
  }
  void Remember(const Incoming& f) {
    for (const Incoming& i : m_incoming)
      if (i.root == f.root && i.id == f.id && i.name == f.name) return;
    m_incoming.push_back(f);
  }
  std::string IncomingPath(const std::string& root, const std::string& id, const std::string& name) const {
    return ContentPath(IncomingRoot(root), id, name);
  }

  DownloadResult FetchNamedFile() {
    const FileType type = m_kind == UPDATE_SCHEDULE ? FileTypeSchedule
                          : m_kind == UPDATE_TEXT   ? FileTypeContent8
                                                    : FileTypeContent;
    return FetchIncoming(RootOf(m_kind), m_fileId, m_fileName, type, kNamedFilePollMs,
                         "Failed to start download-thread");
  }

  // Kinds 1 and 3: the files the new layout or text layout lists.
  DownloadResult ListLayoutFiles() {
    std::string path = IncomingPath(m_s.contentsDir, m_fileId, m_fileName);
    DL_DBG("Content File [%s]\n", path.c_str());
    m_u.Pause(m_pace.beforeReader);
    if (m_u.GetFileItems(m_media, path, m_kind) == -1) {
      DL_DBG("Content has [%zu] media files.\n", m_media.size());
      DL_DBG("Failed to get FILEITEM from TLL\n");
      return DOWNLOAD_FAILED;
    }
    return DOWNLOAD_DONE;
  }

  // Kind 2: room in the contents folder for the new schedule's layouts, then each layout
  // and the files of it this PC shows.
  DownloadResult FetchScheduleLayouts() {
    std::vector<ContentFileItem> layouts;
    if (m_u.GetContentsOfSchedule(layouts, IncomingPath(m_s.scheduleDir, m_fileId, m_fileName)) == -1) {
      DL_DBG("Failed to get TLL from SCH\n");
      return DOWNLOAD_FAILED;
    }
    std::vector<ExceptedItem> keep;
    for (const ContentFileItem& l : layouts) Protect(keep, l.id, l.fileName);
    Protect(keep, m_latestContent, m_latestContentFile);
    ProtectText(keep, m_latestMessage, m_latestMessageFile);
    if (!MakeRoom(static_cast<UpdateKind>(3), keep)) {
      DL_DBG("NOT ENOUGH DISK SPACE\n");
      return DOWNLOAD_NO_SPACE;
    }
    for (const ContentFileItem& l : layouts) {
      if (m_u.Stopping()) {
        DL_DBG("Download Canceld... \n");
        return DOWNLOAD_CANCELLED;
      }
      DownloadResult r =
          FetchIncoming(m_s.contentsDir, l.id, l.fileName, FileTypeContent, kFilePollMs, "Failed to download");
      if (r != DOWNLOAD_DONE) return r;
      m_u.Pause(m_pace.beforeReader);
      std::vector<ContentFileItem> items;
      std::string layoutPath = IncomingPath(m_s.contentsDir, l.id, l.fileName);
      if (m_u.GetFileItemsForSchedule(layoutPath, items) == -1) {
        DL_DBG("Failed to get FILEITEM from TLL : [%s]\n", layoutPath.c_str());
        return DOWNLOAD_FAILED;
      }
      for (ContentFileItem& it : items) {
        DL_DBG("pushback to list : [%s][%s]\n", it.id.c_str(), it.fileName.c_str());
        m_media.push_back(std::move(it));
      }
    }
    return DOWNLOAD_DONE;
  }

  // The files in parallel, one slot per list entry, straight to their places: nothing in
  // play names a file that is not complete there yet.
  DownloadResult FetchMedia(const std::vector<ContentFileItem>& files) {
    DL_DBG("Content has [%zu] media files.\n", files.size());
    if (files.empty()) {
      m_u.Pause(m_pace.beforeMediaWait);
      return DOWNLOAD_DONE;
    }
    const FileType type = m_kind == UPDATE_TEXT ? FileTypeContent9 : FileTypeResume;
    auto run = std::make_shared<DownloadRun>(files.size());
    DownloadPool pool(run);
    if (!pool.Create(kDownloadWorkers)) {
      DL_DBG("Failed to create thread-pool : [ERRCODE %u]\n", plat::GetLastError());
      return DOWNLOAD_FAILED;
    }
    for (const ContentFileItem& f : files)
      if (Refused(f.id)) return DOWNLOAD_FAILED;
    for (size_t i = 0; i < files.size(); ++i) {
      bool repeated = false;
      for (size_t j = 0; j < i && !repeated; ++j)
        repeated = ::strcasecmp(files[j].id.c_str(), files[i].id.c_str()) == 0;
      if (repeated) continue;
      if (m_u.Stopping()) {
        DL_DBG("Download Canceld... \n");
        return DOWNLOAD_CANCELLED;
      }
      if (m_kind == UPDATE_SCHEDULE)
        DL_DBG("Download file : [%s][%s]\n", files[i].id.c_str(), files[i].fileName.c_str());
      bool wasCancelled = false;
      if (!Dispatch(pool, run, i, {m_s.contentsDir, files[i].id, files[i].fileName, type}, wasCancelled)) {
        if (wasCancelled) return DOWNLOAD_CANCELLED;
        DL_DBG("Failed to download : [ERRCODE %u]\n", plat::GetLastError());
        return DOWNLOAD_FAILED;
      }
    }
    m_u.Pause(m_pace.beforeMediaWait);
    for (;;) {
      size_t i = 0;
      for (; i < files.size(); ++i) {
        int st = run->status[i].load();
        if (st == kSlotRunning) break;
        if (st == kSlotFailed) {
          DL_DBG("Failed to download : [%u] \n", m_u.m_lastDownloadError.load());
          plat::SetLastError(m_u.m_lastDownloadError.load());
          return DOWNLOAD_FAILED;
        }
        if (st == kSlotCancelled) {
          DL_DBG("Download Canceled... \n");
          return DOWNLOAD_CANCELLED;
        }
      }
      if (i == files.size()) return DOWNLOAD_DONE;
      DL_DBG("Wait downloading finish : [%zu]\n", i);
      if (m_u.Stopping()) {
        m_u.Pause(kNamedFilePollMs);
        return DOWNLOAD_CANCELLED;
      }
      m_u.Pause(kFilePollMs);
    }
  }

  // Kind 3: the message files are on disk only now; the pictures they name come next.
  DownloadResult FetchBackgrounds() {
    std::vector<ContentFileItem> pictures, missing;
    m_u.GetBackgroundItems(m_media, pictures);
    for (ContentFileItem& p : pictures) {
      bool listed = false;
      for (const ContentFileItem& m : m_media) listed = listed || ::strcasecmp(m.id.c_str(), p.id.c_str()) == 0;
      if (!listed) missing.push_back(std::move(p));
    }
    return missing.empty() ? DOWNLOAD_DONE : FetchMedia(missing);
  }

  // Every file is on disk: the fetched layouts, then the named file, take the names the
  // player reads.
  DownloadResult PutInPlace() {
    for (auto it = m_incoming.rbegin(); it != m_incoming.rend(); ++it) {
      const std::string to = ContentPath(it->root, it->id, it->name);
      const int err = PutOneInPlace(IncomingPath(it->root, it->id, it->name), to);
      if (err == 0) continue;
      uint32_t code = err == ENOSPC || err == EDQUOT ? plat::kErrorDiskFull : plat::SetLastErrorFromErrno(err);
      m_u.SetLastDownloadError(code);
      plat::SetLastError(code);
      DL_DBG("Failed to put in place : [%s] : [%s]\n", to.c_str(), std::strerror(err));
      return DOWNLOAD_FAILED;
    }
    return DOWNLOAD_DONE;
  }
  // 0, or the errno that kept the file from its place. A copy already there with the same
  // bytes is left as it is; a new one is renamed over it, and its folder (and that
  // folder's name in the root) synced so the switch outlasts a power cut.
  static int PutOneInPlace(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return EINVAL;
    if (SameBytes(from, to)) return 0;
    const fs::path dir = fs::path(to).parent_path();
    std::error_code ec;
    if (!fs::is_directory(dir, ec) && (fs::create_directories(dir, ec), ec)) return ec.value();
    if (::rename(from.c_str(), to.c_str()) != 0 || !SyncFolderChecked(dir) || !SyncFolderChecked(dir.parent_path()))
      return errno;
    return 0;
  }

  ContentsUpdater& m_u;
  const Settings m_s;
  const Pacing m_pace;
  const std::string m_fileName, m_fileId;
  const UpdateKind m_kind;
  std::string m_nodeText;
  std::string m_latestSchedule, m_latestContent, m_latestContentFile, m_latestMessage, m_latestMessageFile;
  std::vector<Incoming> m_incoming;  // in the order they were fetched
  std::vector<ContentFileItem> m_media;
};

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
  DownloadResult r = Downloads(*this, fileName, fileId, kind).Run();
  // A cancel this update stopped for is acknowledged once it has stopped.
  if (r == DOWNLOAD_CANCELLED) m_cancel.store(false);
  return r;
}
