/*
 * OnSkinInit reads the update status and sets up a timed start: recovery when the status is not 0,
 * otherwise an update. The worker's thread sends its messages through a Bridge, which queues them
 * to the GLib main loop and blocks the thread until OnWorkerMessage has run or the bridge is
 * closed. The status is set to 1 just before an update worker starts, so a run that is cut off
 * leads to recovery at the next start. Dropping a worker means closing its bridge first and
 * joining its thread afterwards.
 */
#include "UpdateDlg.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <platform/FileWrite.h>
#include <platform/Paths.h>
#include <platform/Spawn.h>
#include <platform/Text.h>
#include <platform/WindowBus.h>

#include "IniFile.h"
#include "RecoveryProcess.h"
#include "UpdateProcess.h"
#include <WindowTitles.h>

namespace fs = std::filesystem;

namespace refreshkit {
namespace {

constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
constexpr const char* kWatcherImage = "LoWatcher";
constexpr const char* kUpdaterVersion = "1.0.0";
constexpr int kLineWidth = 250, kLineHeight = 30;
constexpr int kLineOffsets[] = {15, 45, 75, 105, 135, 165, 195};

// The two leading bytes are the UTF-16LE byte-order mark; the converted text follows without a
// terminator.
std::string Utf16File(const std::string& text) {
  std::string out = "\xFF\xFE";
  auto body = plat::Utf8ToUtf16Le(text);
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

}  // namespace

// The worker's side of a message: posted to the main loop, the worker waits until the
// dialog handled it or dropped the worker.
struct CLumetraUpdateDlg::Bridge {
  // Guards closed, dialog and the done flag of the calls that belong to this bridge.
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  CLumetraUpdateDlg* dialog = nullptr;

  struct Call {
    std::shared_ptr<Bridge> bridge;
    uint32_t msg;
    uint64_t wParam;
    bool done = false;
  };

  static void Send(const std::shared_ptr<Bridge>& self, uint32_t msg, uint64_t wParam) {
    // The call is shared by the waiting thread and the queued source, because either may let go of
    // it last. The source owns a heap-allocated shared pointer, which its destroy function
    // deletes.
    auto call = std::make_shared<Call>(Call{self, msg, wParam});
    std::unique_lock<std::mutex> lock(self->mutex);
    if (self->closed) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, &Bridge::Deliver, new std::shared_ptr<Call>(call),
                    [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
    // The lock is held from the closed check until this wait releases it. Deliver needs the same
    // lock to set done, so its wake-up cannot slip in before the wait begins.
    self->cv.wait(lock, [&] { return call->done || self->closed; });
  }

  static gboolean Deliver(gpointer data) {
    Call& call = **static_cast<std::shared_ptr<Call>*>(data);
    Bridge& b = *call.bridge;
    CLumetraUpdateDlg* dialog = nullptr;
    {
      // The lock covers just the reading of dialog. Holding it during OnWorkerMessage would
      // deadlock, since that handler can reach FreeWorker and so Close, which takes the same
      // mutex.
      std::lock_guard<std::mutex> lock(b.mutex);
      if (!b.closed) dialog = b.dialog;
    }
    // The dialog may drop this worker while handling its message; the call and the bridge
    // stay alive through the shared pointers.
    if (dialog) dialog->OnWorkerMessage(call.msg, call.wParam);
    {
      std::lock_guard<std::mutex> lock(b.mutex);
      call.done = true;
    }
    b.cv.notify_all();
    return G_SOURCE_REMOVE;
  }

  // Wakes a worker blocked in Send and turns later sends into no-ops. Calls still queued find
  // dialog null and finish without touching the dialog.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
      dialog = nullptr;
    }
    cv.notify_all();
  }
};

UpdateDlgEnv UpdateDlgEnv::Default() {
  UpdateDlgEnv env;
  env.programFolder = plat::InstallDir();
  env.statusFile = DefaultStatusFile();
  env.makeWorker = [](int kind, WorkerHandler handler) -> std::unique_ptr<CBaseProcess> {
    if (kind == kWorkerRecovery) return std::make_unique<CRecoveryProcess>(std::move(handler));
    return std::make_unique<CUpdateProcess>(std::move(handler));
  };
  // The callback captures its own copy of the folder, so it does not depend on the lifetime of
  // env.
  fs::path folder = env.programFolder;
  env.restartWatcher = [folder] { RestartWatcher(folder); };
  return env;
}

fs::path DefaultStatusFile() {
  std::string root = CBaseProcess::GetConfigRoot();
  // The root must start with a drive, a colon and a backslash, as in "C:\Data". An empty, relative
  // or UNC root is replaced by the default.
  if (root.size() < 3 || root[1] != ':' || root[2] != '\\') root = "D:\\Lumetra";
  return plat::MapWindowsPath(root) / "Status" / "UpdateStatus.dat";
}

// An existing file is left as it is, whatever it holds. A failure to create the folder is not
// returned by itself; it shows up as a failed stream and gives EIO.
int EnsureStatusFile(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(file, ec)) return 0;
  if (ec) return ec.value();
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary);
  out << "\xFF\xFE";
  return out ? 0 : EIO;
}

int ReadUpdateStatus(const fs::path& file) {
  std::string v = GetPrivateProfileString(file, "Update", "UpdateStatus", "0");
  try {
    // Leading digits are enough: "1x" reads as 1. Text without a number, or a number too large for
    // int, throws and gives 0, which means an update run.
    return std::stoi(v);
  } catch (...) {
    return 0;
  }
}

int32_t WriteUpdateStatus(const fs::path& file, int value) {
  // The status must survive a power cut in the middle of the write: a new file, synced,
  // renamed over the old one.
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const fs::path tmp = file.string() + ".new";
  const std::string bytes = Utf16File("[Update]\r\nUpdateStatus=" + std::to_string(value) + "\r\n");
  // O_TRUNC clears what an interrupted write may have left under the temporary name, and
  // O_NOFOLLOW makes the open fail if that name is a symbolic link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return kEFail;
  // The sync has to come before the rename; otherwise a power cut could leave the final name
  // pointing at data that had not reached the disk.
  bool ok = plat::WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return kEFail;
  }
  return 0;
}

void RestartWatcher(const fs::path& programFolder) {
  if (plat::FindWindow(kSignageWatcherTitle)) return;
  const fs::path exe = programFolder / kWatcherImage;
  pid_t pid = plat::SpawnProcess(exe.string(), {exe.string()}, {.nullStdio = true, .searchPath = false,
                                                                 .workDir = programFolder.string()});
  if (pid < 0) {
    RK_LOG("Watcher start fail : {}", exe.string());
    return;
  }
  plat::ReleaseProcess(pid);
}

CLumetraUpdateDlg::CLumetraUpdateDlg(UpdateDlgEnv env) : m_env(std::move(env)) {
  EnsureStatusFile(m_env.statusFile);
  m_lines[kWatcher] = "Ready Process Kill 0";
  m_lines[kFileTransfer] = "Ready Process Kill 1";
  m_lines[kAgent] = "Ready Process Kill 2";
  m_lines[kPlayer] = "Ready Process Kill 3";
  m_font = CSkinFontCache::GetInstance().GetFont("Tahoma", 13, 400);
  SetTitleFont(m_font);
  SetTitleColour(m_colour);
}

CLumetraUpdateDlg::~CLumetraUpdateDlg() {
  // The timer callbacks hold a plain pointer to this dialog, so a pending one must be removed
  // before the dialog goes.
  if (m_timer) g_source_remove(m_timer);
  FreeWorker();
}

void CLumetraUpdateDlg::OnSkinInit() {
  SetStyleFlags(0);
  MoveWindow(0, 0, 540, 370);
  CenterWindow();
  SetStyleFlags(kSkinIcon | kSkinCaption | kSkinCaptionButtons);
  SetCaptionButtonFlags(skinkit::kCaptionClose);
  SetupSkin();
  SetCaptionIcon(CSkinImageCache::GetInstance().GetResourceBitmap());
  SetTopMost(true);
  SetTitle("LumetraUpdate");
  const SkinRect content = GetContentRect();
  m_textTop = content.top + 4;
  m_textLeft = content.left + 39;
  m_textBottom = content.bottom - 4;
  const SkinRect client = GetClientRect();
  // Centres the 62 by 22 button near the bottom edge: a client area 540 wide and 370 high gives x
  // = 239 and y = 334.
  const int x = (client.Width() - 62) / 2, y = client.Height() - 36;
  m_cancel.Create(this, x, y, x + 62, y + 22);
  m_cancel.PresetCancelText(m_font, m_colour, 0, 0, 0, 0);
  RK_LOG("-----------------  SW Update Start  -----------------");
  RK_LOG("Updater Client Version : {}", kUpdaterVersion);
  // Any value but 0 means that an earlier run did not get as far as clearing the status.
  if (ReadUpdateStatus(m_env.statusFile) != 0) {
    RK_LOG("START : Recovery Process");
    StartRecovery();
  } else {
    RK_LOG("START : Update Process");
    StartUpdate();
  }
}

SkinRect CLumetraUpdateDlg::GetLineRect(int line) const {
  // kStatus hangs from the bottom edge and must return here: its index is 7, one past the last
  // entry of kLineOffsets. The other lines count from the top, so kAgent, index 2, spans m_textTop
  // + 75 to m_textTop + 105.
  if (line == kStatus) return SkinRect{m_textLeft, m_textBottom - 95, m_textLeft + kLineWidth, m_textBottom - 65};
  const int top = m_textTop + kLineOffsets[line];
  return SkinRect{m_textLeft, top, m_textLeft + kLineWidth, top + kLineHeight};
}

void CLumetraUpdateDlg::OnPaintLabels(cairo_t* dc, const SkinRect*) {
  for (int i = 0; i < kLineCount; ++i)
    if (!m_lines[i].empty()) skinkit::DrawText(dc, m_font, m_lines[i], GetLineRect(i), DT_VCENTER | DT_SINGLELINE, m_colour);
}

void CLumetraUpdateDlg::SetLine(int line, std::string text) {
  m_lines[line] = std::move(text);
  Invalidate();
}

int CLumetraUpdateDlg::OnSkinButtonClick(void* button, int) {
  if (button == &m_cancel) OnCancel();
  return 0;
}

void CLumetraUpdateDlg::OnCancel() {
  // The run stops before its next file or step; a copy under way is finished first.
  if (m_timer) g_source_remove(m_timer);
  // Zero stands for no pending source; a stale id must not reach g_source_remove again in the
  // destructor.
  m_timer = 0;
  FreeWorker();
  CVeskSkinDialog::OnCancel();
}

void CLumetraUpdateDlg::OnOK() {
  if (m_timer) g_source_remove(m_timer);
  m_timer = 0;
  FreeWorker();
  CVeskSkinDialog::OnOK();
}

void CLumetraUpdateDlg::Close() { OnCancel(); }

// The bridge is closed before the worker is reset. In the opposite order the main loop would wait
// for the thread while the thread waits in Send for the main loop. Calling this without a worker
// does nothing.
void CLumetraUpdateDlg::FreeWorker() {
  if (m_bridge) m_bridge->Close();
  m_bridge.reset();
  m_worker.reset();  // asks the run to stop and waits for its thread
}

bool CLumetraUpdateDlg::StartWorker(int kind) {
  auto bridge = std::make_shared<Bridge>();
  bridge->dialog = this;
  // The handler keeps its own reference to the bridge, so a send that comes after FreeWorker still
  // finds a valid, closed bridge.
  m_worker = m_env.makeWorker(kind, [bridge](uint32_t msg, uint64_t wParam) { Bridge::Send(bridge, msg, wParam); });
  m_bridge = bridge;
  if (!m_worker) return false;
  if (onShown) onShown(0, static_cast<uint64_t>(kind));
  // False covers both a factory that returned no worker and a Start that did not return 1. In the
  // second case m_worker stays set until the caller closes the dialog or frees it.
  return m_worker->Start(m_env.programFolder) == 1;
}

void CLumetraUpdateDlg::StartUpdate() {
  fs::path package;
  // The folder name is matched without regard to case, so "Update" serves as well as "update".
  // Without a match the plain path is used, and the open below reports it as missing.
  if (auto dir = plat::FindNoCase(m_env.programFolder, "update")) package = *dir / "SoftwareDownload.zip";
  else package = m_env.programFolder / "update" / "SoftwareDownload.zip";
  RK_LOG("Update File Path : {}", package.string());
  if (!std::ifstream(package, std::ios::binary)) {
    SetLine(kStatus, "Can't Find Update File... Terminate Application !");
    if (onShown) onShown(0, 0);
    // The delay keeps the message on screen for a moment and lets OnSkinInit return before the
    // dialog closes. The update status is not touched on this path.
    m_timer = g_timeout_add(300, +[](gpointer self) -> gboolean {
      auto* d = static_cast<CLumetraUpdateDlg*>(self);
      // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten before Close could try
      // to remove it.
      d->m_timer = 0;
      if (d->m_env.restartWatcher) d->m_env.restartWatcher();
      d->Close();
      return G_SOURCE_REMOVE;
    }, this);
    return;
  }
  RK_LOG("Lumetra Update Process Start");
  m_timer = g_timeout_add(500, +[](gpointer self) -> gboolean {
    auto* d = static_cast<CLumetraUpdateDlg*>(self);
    d->m_timer = 0;
    d->SetLine(kStatus, "Status : Kill Process Start");
    // Written before the worker exists, so that a power cut at any later point of the update finds
    // the status at 1 and starts a recovery.
    WriteUpdateStatus(d->m_env.statusFile, 1);
    if (!d->StartWorker(kWorkerUpdate)) {
      // The update did not start, so there is nothing to take back and the next start may try the
      // update again.
      WriteUpdateStatus(d->m_env.statusFile, 0);
      d->Close();
    }
    return G_SOURCE_REMOVE;
  }, this);
}

void CLumetraUpdateDlg::StartRecovery() {
  RK_LOG("Lumetra Recovery Process Start");
  m_timer = g_timeout_add(500, +[](gpointer self) -> gboolean {
    auto* d = static_cast<CLumetraUpdateDlg*>(self);
    d->m_timer = 0;
    d->SetLine(kStatus, "Status : Kill Process Start");
    if (!d->StartWorker(kWorkerRecovery)) {
      WriteUpdateStatus(d->m_env.statusFile, 0);
      d->Close();
    }
    return G_SOURCE_REMOVE;
  }, this);
}

void CLumetraUpdateDlg::OnWorkerMessage(uint32_t msg, uint64_t wParam) {
  switch (msg) {
    case UM_UPDATE_STEP: {
      // Indexed by step code minus one: code 7 picks the seventh entry, "Update Copy Process
      // Fail", on the kUpdateResult line. The order must match the codes the workers send.
      static const struct {
        int line;
        const char* text;
      } kSteps[] = {
          {kStatus, "Status : Kill Process End"},
          {kStatus, "Status : Unzip Update Files..."},
          {kUnpack, "Unzip Process Success"},
          {kUnpack, "Unzip Process Fail"},
          {kStatus, "Status : Update Files..."},
          {kUpdateResult, "Update Process Success"},
          {kUpdateResult, "Update Copy Process Fail"},
          {kStatus, "Status : Delete Temporary Files..."},
          {kTempFiles, "Delete Temporary Files Success"},
          {kTempFiles, "Delete Temporary Files Fail"},
          {kStatus, "EWF Commit..."},
          {kStatus, "Reboot..."},
          {kStatus, "EWF Commit Fail..."},
      };
      // Kept because UM_UPDATE_FAILED carries no code of its own; its handling below depends on
      // the step that came before it.
      m_lastStep = static_cast<int>(wParam);
      if (wParam >= 1 && wParam <= 13) {
        SetLine(kSteps[wParam - 1].line, kSteps[wParam - 1].text);
        if (wParam == 12) WriteUpdateStatus(m_env.statusFile, 0);
      }
      break;
    }
    case UM_KILL_PROGRESS: {
      static const char* const kTargets[] = {"Agent", "Player", "File Transfer", "Watcher"};
      static const int kTargetLines[] = {kAgent, kPlayer, kFileTransfer, kWatcher};
      if (wParam < 1 || wParam > 12) break;
      // Three codes belong to a target, in the order not found, killed, failed. For wParam 8, (8 -
      // 1) / 3 = 2 picks File Transfer and (8 - 1) % 3 = 1 picks "Kill Success".
      const int target = static_cast<int>((wParam - 1) / 3), what = static_cast<int>((wParam - 1) % 3);
      const std::string name = std::string("Lumetra ") + kTargets[target] + " Process";
      SetLine(kTargetLines[target], what == 0   ? "Can't Find " + name
                                    : what == 1 ? name + " Kill Success"
                                                : name + " Kill Fail");
      break;
    }
    case UM_UPDATE_DONE:
      // Reported before OnOK, which frees the worker and ends the dialog; the return skips the
      // shared report at the end.
      if (onShown) onShown(msg, wParam);
      OnOK();
      return;
    case UM_UPDATE_FAILED: {
      if (m_lastStep == 13) {
        // Only the write filter could not be read: the run goes on to its reboot.
        RK_LOG("EWF state unreadable; the run goes on");
        break;
      }
      const bool update = m_worker && m_worker->GetKind() == kWorkerUpdate;
      // Step 7 means that copying failed with the installation possibly half replaced, so it is
      // the one failure that leads straight to a recovery. Joining here would deadlock, as the
      // worker is still waiting for this handler.
      if (update && m_lastStep == 7) {
        // The failed run ends right after this message returns; the recovery starts once
        // its thread has ended.
        if (m_timer) g_source_remove(m_timer);
        m_timer = g_idle_add(+[](gpointer self) -> gboolean {
          auto* d = static_cast<CLumetraUpdateDlg*>(self);
          d->m_timer = 0;
          if (!d->m_worker) return G_SOURCE_REMOVE;
          // Closed before the Join, so that a message sent by the ending thread cannot wait for a
          // main loop that is itself waiting in Join.
          d->m_bridge->Close();
          d->m_worker->Join();
          d->FreeWorker();
          RK_LOG("Lumetra Recovery Process Start");
          d->SetLine(kStatus, "Status : Kill Process Start");
          // The status stays 1 until the recovery is through: a recovery that fails or is
          // cut off is tried again at the next start, never overwritten by a new update.
          if (!d->StartWorker(kWorkerRecovery)) {
            RK_LOG("Lumetra Recovery Process Fail");
            d->FreeWorker();
            if (d->m_env.restartWatcher) d->m_env.restartWatcher();
            d->Close();
          }
          return G_SOURCE_REMOVE;
        }, this);
        break;
      }
      // An update that failed at another step, such as 4 for the unpacking, is not followed by a
      // recovery; the next start runs an update again.
      if (update) WriteUpdateStatus(m_env.statusFile, 0);
      if (!update && m_worker && m_worker->FoundNothingToRestore()) {
        // Nothing of an update is left on disk: a status of 1 would only ever start this
        // recovery again and keep every later package out.
        RK_LOG("No update left to take back; update status cleared");
        WriteUpdateStatus(m_env.statusFile, 0);
      }
      if (onShown) onShown(msg, wParam);
      if (m_env.restartWatcher) m_env.restartWatcher();
      // Frees the worker whose message is being handled. That works because closing the bridge
      // releases its thread from Send before the join.
      Close();
      return;
    }
    default:
      break;
  }
  if (onShown) onShown(msg, wParam);
}

}  // namespace refreshkit
