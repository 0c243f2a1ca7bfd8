/*
 * Carries out the steps of a software update: ending the running programs, copying files with a
 * backup, taking a copy back, and renewing the shortcuts. Start prepares the client folder and
 * launches Run on a worker thread; RequestStop sets m_stop, which wakes Wait and is also the
 * cancel flag of the copy and delete steps. CopyWithBackup leaves a record of what it created
 * beside the backup, in the format RemoveAdded reads to undo it. Process lookup, reboot and
 * waiting go through m_env, so they can be replaced.
 */
#include "BaseProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include <hostkit/EwfMgr.h>
#include <hostkit/ProcessInfo.h>
#include <platform/DebugOut.h>
#include <platform/FileWrite.h>
#include <platform/LastError.h>
#include <platform/Paths.h>
#include <platform/Registry.h>
#include <platform/Spawn.h>
#include <platform/Text.h>
#include <platform/Time.h>
#include <platform/WindowBus.h>

#include "DsFileFolControl.h"
#include "IniFile.h"

namespace fs = std::filesystem;

namespace refreshkit {
namespace {

constexpr const char* kPlayerKey = "SoftWare\\dravik\\Lumetra-e_Ostrel\\Player";
constexpr const char* kConfigMainPath = "ConfigMainPath";
constexpr const char* kDefaultRoot = "D:\\Lumetra";
// Counted in bytes of UTF-16, so at most 127 whole code units of the registry value are used.
constexpr size_t kMaxConfigRootBytes = 255;
constexpr int kKillWaitMs = 1000;
// Shared by DeleteBackup, which creates folders with this prefix, and ClearTempFolders, which
// finds those that an interrupted delete left behind.
constexpr const char* kTempPrefix = "rmtemp.";
constexpr int32_t kSOk = 0;
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
constexpr const char* kShortcutName = "Lumetra Player E";
constexpr const char* kWatcherImage = "LoWatcher";

// Zero means systemctl accepted the reboot. Otherwise the result is the spawn error, kErrorTimeout
// when the wait gives no exit status, or that exit status itself.
uint32_t DefaultReboot() {
  pid_t pid = plat::SpawnProcess("systemctl", {"systemctl", "reboot"}, {.nullStdio = true, .searchPath = true, .workDir = {}});
  if (pid < 0) return plat::GetLastError();
  auto rc = plat::WaitProcess(pid, 30000);
  if (!rc) return plat::kErrorTimeout;
  return *rc == 0 ? 0 : static_cast<uint32_t>(*rc);
}

// This process's own id is left out, so a matching image name can't make the updater kill itself.
std::vector<pid_t> DefaultFind(const std::string& image) {
  ProcessInfo info;
  std::vector<unsigned long> ids;
  info.GetProcessIDs(image, ids);
  std::vector<pid_t> out;
  for (auto id : ids)
    if (static_cast<pid_t>(id) != ::getpid()) out.push_back(static_cast<pid_t>(id));
  return out;
}

// Gone, or ended and waiting for its parent.
bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the anchor and the state letter follows one space later. In "42 (a) b) Z 1" the last ')' is at
  // index 8 and the state is read at index 10.
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// Program image names lose the ".exe" they have on Windows.
std::string Image(std::string_view name) {
  std::string s(name);
  if (s.size() > 4 && plat::EqualsNoCase(s.substr(s.size() - 4), ".exe")) s.resize(s.size() - 4);
  return s;
}

// Quotes a path for the Exec line of a desktop entry: the four characters that keep a meaning
// inside double quotes get a backslash, so a$b becomes "a\$b" with the quotes included.
std::string DesktopQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The wait hook isn't assigned here; while it is empty, Wait sleeps on the condition variable and
// can be woken by a stop.
RefreshEnv RefreshEnv::Default() {
  RefreshEnv env;
  env.tempParent = plat::MapWindowsPath("c:\\");
  env.backupRoot = plat::MapWindowsPath("c:\\Lumetra_Backup\\");
  env.desktopDir = "/usr/local/share/applications";
  env.startupDir = "/etc/xdg/autostart";
  env.programDir = plat::InstallDir();
  env.publicKey = plat::InstallDir() / "refreshkit-package.pub";
  env.reboot = DefaultReboot;
  env.findProcesses = DefaultFind;
  return env;
}

CBaseProcess::CBaseProcess(int kind, WorkerHandler handler, RefreshEnv env)
    : m_nKind(kind), m_env(std::move(env)), m_handler(std::move(handler)) {}

CBaseProcess::~CBaseProcess() {
  // The run stops at its next file or step; it is never cut off in the middle of one.
  RequestStop();
  // The worker uses this object's members, and destroying a std::thread that is still joinable
  // would end the program through std::terminate.
  Join();
}

void CBaseProcess::RequestStop() {
  {
    // The flag is set under the mutex Wait uses. Without the lock, a stop could fall between
    // Wait's test of the flag and its sleep, and the wake-up would be lost.
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_stop = true;
  }
  m_waitCv.notify_all();
}

// Harmless before Start and when repeated, since the thread isn't joinable then. The worker must
// not call it, because a thread can't join itself.
void CBaseProcess::Join() {
  if (m_thread.joinable()) m_thread.join();
}

// An empty folder means the program folder. A trailing slash is dropped, so "/opt/x/" is kept as
// "/opt/x", while "/" stays as it is.
int CBaseProcess::Start(const fs::path& folder) {
  m_strClientFolder = folder.empty() ? m_env.programDir : folder;
  m_strClientFolder = m_strClientFolder.lexically_normal();
  if (!m_strClientFolder.has_filename() && m_strClientFolder.has_parent_path())
    m_strClientFolder = m_strClientFolder.parent_path();
  ClearReadOnly(m_strClientFolder);
  // The live-mode strategy belongs to one old embedded system; here it is never used.
  m_bIsUsingEWF = 0;
  // The members above are set before the thread exists, so Run sees them without a lock. A second
  // Start needs a Join first: assigning over a joinable std::thread calls std::terminate.
  m_thread = std::thread([this] { Run(); });
  return 1;
}

// The handler runs on the calling thread, so a slow one holds up the step that reports.
void CBaseProcess::Send(uint32_t msg, uint64_t wParam) {
  if (m_handler) m_handler(msg, wParam);
}

// Returns early on a stop, and at once if one was already requested. The caller isn't told which
// it was and has to look at m_stop itself. A wait hook from the environment replaces all of this.
void CBaseProcess::Wait(int ms) {
  if (m_env.wait) {
    m_env.wait(ms);
    return;
  }
  std::unique_lock<std::mutex> lock(m_waitMutex);
  m_waitCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
}

// A missing value or one that isn't text gives the default root. The text is returned unchecked
// and may be empty; LogFolder tests its form before using it.
std::string CBaseProcess::GetConfigRoot() {
  plat::RegValue v;
  if (plat::RegQueryValue(plat::RegRoot::kLocalMachine, kPlayerKey, kConfigMainPath, v) != 0 ||
      (v.type != plat::kRegSz && v.type != plat::kRegExpandSz))
    return kDefaultRoot;
  std::string s = plat::Utf16LeToUtf8(v.data.data(), std::min(v.data.size(), kMaxConfigRootBytes));
  return s;
}

// Works out the folder from the registry and the ini file on each call. WriteLog calls this, so
// logging through WriteLog from in here would recurse.
fs::path CBaseProcess::LogFolder() {
  std::string root = GetConfigRoot();
  if (root.size() < 3 || root[1] != ':' || root[2] != '\\') {
    root = "D:\\Lumetra\\";
  } else if (root.back() != '\\') {
    root += '\\';
  }
  fs::path rootDir = plat::MapWindowsPath(root);
  std::string logPath = GetPrivateProfileString(rootDir / "config" / "Configuration.ini", "Admin", "LogPath", "");
  if (logPath.empty()) logPath = "Log";
  auto folder = plat::ConfineName(rootDir, logPath);
  if (!folder) {
    // The log stays below the configuration root whatever the file says.
    TL_DBG("LogPath %s leaves the configuration root; Log is used", logPath.c_str());
    folder = rootDir / "Log";
  }
  return *folder;
}

void CBaseProcess::WriteLog(const char* sourceFile, int line, const std::string& message) {
  // One reading of the clock serves both the line's stamp and the file name, so a line written
  // around midnight lands in the file of its own day.
  auto now = plat::GetLocalTime();
  std::string file = sourceFile ? sourceFile : "";
  size_t cut = file.find_last_of("/\\");
  if (cut != std::string::npos) file = file.substr(cut + 1);
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}|Update|{}|{}-#{}\r\n", now.wYear,
                                 now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                                 message, file, line);
  fs::path folder = LogFolder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path path = folder / fmt::format("{:04}-{:02}-{:02}_SWUpdate.mlg", now.wYear, now.wMonth, now.wDay);
  // O_APPEND puts each write at the current end of the file, also when another process logs to it.
  // O_NOFOLLOW makes the open fail if the log's name is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;  // a log line that can't be written is lost
  auto bytes = plat::Utf8ToUtf16Le(text);
  plat::WriteAll(fd, bytes.data(), bytes.size());
  ::close(fd);
}

// Returns 0 when no such process is found, 1 when the signal was sent and 2 when kill failed.
// KillPrograms adds this number to its progress codes, so the values must stay 0 to 2. Only the
// first process found is killed.
int CBaseProcess::KillByImageName(const std::string& imageName) {
  auto ids = m_env.findProcesses ? m_env.findProcesses(Image(imageName)) : std::vector<pid_t>{};
  if (ids.empty()) return 0;
  pid_t pid = ids.front();
  if (::kill(pid, SIGKILL) != 0) return 2;
  // Checks every 10 ms, up to 100 times, so that the program's files are no longer in use when the
  // next step starts. The result is 1 even if this time runs out.
  for (int waited = 0; waited < kKillWaitMs && !ProcessEnded(pid); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return 1;
}

void CBaseProcess::KillPrograms() {
  struct Program {
    std::vector<const char*> titles;
    const char* found;
    const char* missing;
    int progress;  // first of its three codes, 0 none
  };
  // Older releases used other window titles, so each known one is tried in turn; 0 means none of
  // them is open.
  auto findAny = [](const std::vector<const char*>& titles) -> plat::Hwnd {
    for (const char* t : titles)
      if (plat::Hwnd h = plat::FindWindow(t)) return h;
    return 0;
  };
  auto killOne = [&](const Program& p, const char* image) {
    bool found = findAny(p.titles) != 0;
    if (found && p.found) RK_LOG("{}", p.found);
    if (!found && p.missing) RK_LOG("{}", p.missing);
    int rc = KillByImageName(image);
    // The bases 1, 4, 7 and 10 lie three apart, so the codes never overlap. For the agent, base 1,
    // an open window gives 1 for no process, 2 for killed and 3 for a failed kill. Without a
    // window the bare base is sent, whatever the kill returned.
    if (p.progress) Send(UM_KILL_PROGRESS, found ? p.progress + rc : p.progress);
  };
  killOne({{"Lumetra Player E - Watcher", "Lumetra-e Watcher Ostrel", "Lumetra Ostrel e Player - Watcher"},
           "LoWatcher Process Kill", "Can't Find Watcher", 10},
          "LoWatcher.exe");
  killOne({{"Lumetra Player E - FileTransfer", "Lumetra-e FileTransfer Ostrel", "Lumetra Ostrel e Player - FileTransfer"},
           "Downloader Process Kill", "Can't Find FileTransfer", 7},
          "LoFileTransfer.exe");
  killOne({{"Lumetra Player E - Agent", "Lumetra-e Agent Ostrel", "Lumetra Ostrel e Player - Agent",
            "Lumetra Ostrel e Player - Agent - Not Connected Server!",
            "Lumetra Ostrel e Player - Agent - Not Registered Server!", "Lumetra Ostrel e Player - Agent - Connect Server!"},
           "Agent Process Kill", "Can't Find Agent", 1},
          "LoAgent.exe");
  {
    // The player doesn't go through killOne because its window is sent a stop message before the
    // process is killed, and the ticker is ended ahead of both.
    Program player{{"Lumetra Player E - Player", "Lumetra-e Player Ostrel", "Lumetra Ostrel e Player - Player"},
                   "Player Process Kill", "Can't Find Player", 4};
    plat::Hwnd h = findAny(player.titles);
    if (h) {
      RK_LOG("{}", player.found);
      KillByImageName("LoTicker.exe");
      plat::SendMessage(h, kPlayerStopMessage, 0, 1);
    } else {
      RK_LOG("{}", player.missing);
      KillByImageName("LoTicker.exe");
    }
    int rc = KillByImageName("LoPlayer.exe");
    Send(UM_KILL_PROGRESS, h ? 4 + rc : 4);
  }
  killOne({{"Lumetra Player E - DLAgent", "Lumetra-e DLAgent Ostrel", "Lumetra Ostrel e Player - DLAgent"},
           "DLAgent Process Kill", nullptr, 0},
          "LoDLAgent.exe");
  killOne({{"Lumetra Player E - DLFileTransfer", "Lumetra-e DLFileTransfer Ostrel",
            "Lumetra Ostrel e Player - DLFileTransfer"},
           "DLFileTransfer Process Kill", nullptr, 0},
          "LoDLFileTransfer.exe");
  killOne({{"Lumetra Player E - AMAgent", "Lumetra Ostrel e Player - FaceRecognizer"}, "FaceRecognizer Process Kill",
           nullptr, 0},
          "crowdgauge.exe");
  killOne({{"Lumetra Player E - Touch"}, "LoTouch Process Kill", nullptr, 0}, "LoTouch.exe");
  killOne({{"Lumetra Tilora Agent"}, "NODEWARDEN Process Kill", nullptr, 0}, "nodewarden.exe");
  killOne({{"Lumetra Tilora Player"}, "SCREENRUNNER Process Kill", nullptr, 0}, "screenrunner.exe");
  // Unlike the programs above, which are killed by image name with or without a window, this one
  // is left alone unless its tray window exists.
  if (plat::FindWindow("WinVNC Tray Icon")) KillByImageName("winvnc.exe");
  RK_LOG("KPX Processes Kill");
  KillByImageName("RunKPX.exe");
  KillByImageName("Vantrel.exe");
}

// Writes the entry under a ".tmp" name and renames it into place, so a reader finds either the old
// shortcut or the complete new one. A link without the .desktop extension counts as success and
// nothing is written.
int32_t CBaseProcess::CreateShortcut(const fs::path& target, const fs::path& link, const fs::path& workDir) {
  if (link.extension() != ".desktop") return kSOk;
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nPath={}\nTerminal=false\n", link.stem().string(),
      DesktopQuote(target.string()), workDir.string());
  fs::path tmp = link;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return kEFail;
  // The contents are flushed before the rename; otherwise a power cut could leave the final name
  // on an empty or partial file.
  bool ok = plat::WriteAll(fd, text) && ::fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is closed even when the write has
  // already failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), link.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return kEFail;
  }
  plat::SyncFolder(link.parent_path());
  return kSOk;
}

int CBaseProcess::MakeShortcuts() {
  const fs::path& desktop = m_env.desktopDir;
  const fs::path& startup = m_env.startupDir;
  // Entries under earlier names go first, or the desktop and the autostart folder would keep
  // starting the program through them as well. Most systems lack them, so the result of unlink
  // isn't looked at.
  for (const fs::path& old : {desktop / "Lumetra-e Client Ostrel.desktop", startup / "Launch Lumetra-e Client.desktop",
                              desktop / "Lumetra Ostrel e Player.desktop",
                              startup / "Launch Lumetra Ostrel e Player.desktop"})
    ::unlink(old.c_str());
  fs::path deskLink = desktop / fmt::format("{}.desktop", kShortcutName);
  fs::path startLink = startup / fmt::format("Launch {}.desktop", kShortcutName);
  for (const fs::path& link : {deskLink, startLink}) {
    if (::unlink(link.c_str()) != 0) RK_LOG("{} Not Exist", link.string());
  }
  // Both shortcuts start the watcher, not the player.
  fs::path target = m_env.programDir / kWatcherImage;
  RK_LOG("{}", target.string());
  CreateShortcut(target, deskLink, m_env.programDir);
  CreateShortcut(target, startLink, m_env.programDir);
  return 1;
}

uint32_t CBaseProcess::Reboot() { return m_env.reboot ? m_env.reboot() : plat::kErrorNotSupported; }

// Shares m_stop with the copy steps, so a stop request can end a deletion partway and leave part
// of the tree behind.
bool CBaseProcess::DeleteTree(const fs::path& path) {
  DsFileFolControl ops([](const std::string& l) { RK_LOG("{}", l); });
  ops.SetCancelFlag(&m_stop);
  return ops.DeletePath(path);
}

bool CBaseProcess::DeleteBackup() {
  // Moved into a private temporary folder before it is deleted: a run cut off while
  // deleting must leave the whole backup or none of it, never a part for a recovery to
  // put back over the new files.
  const fs::path& backup = m_env.backupRoot;
  // The temporary parent is created if needed. If it can't be, or the backup isn't a folder, the
  // plain delete at the end takes over.
  if (DsFileFolControl::GetPathKind(backup) == kPathFolder && DsFileFolControl(nullptr).MakeFolderPath(m_env.tempParent)) {
    std::string trash = (m_env.tempParent / (std::string(kTempPrefix) + "XXXXXX")).string();
    // mkdtemp replaces the X characters inside the string itself, so from here on trash holds the
    // real name of a new folder open only to this user.
    if (::mkdtemp(trash.data())) {
      const fs::path moved = fs::path(trash) / "backup";
      // A rename is a single step but works only within one file system; across two it fails, the
      // reason is logged, and the backup is deleted where it stands.
      if (::rename(backup.c_str(), moved.c_str()) == 0) {
        plat::SyncFolder(backup.parent_path());
        return DeleteTree(trash);
      }
      RK_LOG("Backup move {} : {}", backup.string(), std::strerror(errno));
      ::rmdir(trash.c_str());
    }
  }
  return DeleteTree(backup);
}

// True only if at least one leftover folder was found and every one was deleted. Finding none, or
// being unable to read the parent, gives false.
bool CBaseProcess::ClearTempFolders() {
  std::error_code ec;
  bool ok = true;
  bool any = false;
  for (const auto& e : fs::directory_iterator(m_env.tempParent, ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind(kTempPrefix, 0) != 0) continue;
    any = true;
    // DeleteTree comes before "&& ok" so that one failure doesn't keep the remaining folders from
    // being deleted.
    ok = DeleteTree(e.path()) && ok;
  }
  return ok && any;
}

// Returns 1 at the first file or link, so a tree of nothing but empty folders counts as 0. So does
// a folder that is missing or can't be read, because an error ends the loop.
int CBaseProcess::HasFiles(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (DsFileFolControl::IsPartialName(it->path().filename().string())) continue;
    // The link test comes first because is_regular_file follows links: a link whose target is gone
    // still counts as content.
    if (it->is_symlink(ec) || it->is_regular_file(ec)) return 1;
  }
  return 0;
}

// The record lies beside the backup, not in it, so deleting or moving the backup leaves the record
// in place. "/b/old/" and "/b/old" both give "/b/old.added".
fs::path CBaseProcess::AddedRecordOf(const fs::path& backup) {
  fs::path b = backup.lexically_normal();
  if (!b.has_filename()) b = b.parent_path();
  return b.parent_path() / (b.filename().string() + ".added");
}

// An empty backup path means a plain copy with neither backup nor record. Otherwise an earlier
// backup is cleared first, so that files of two runs don't mix, and nothing is copied unless the
// record can be opened.
bool CBaseProcess::CopyWithBackup(const fs::path& source, const fs::path& destination, const fs::path& backup,
                                  std::set<fs::path> keepExec) {
  DsFileFolControl ops([](const std::string& l) { RK_LOG("{}", l); });
  ops.SetCancelFlag(&m_stop);
  ops.SetKeepExecOf(std::move(keepExec));
  int recordFd = -1;
  if (!backup.empty()) {
    if (DsFileFolControl::GetPathKind(backup) != kPathAbsent) DeleteTree(backup);
    if (!ops.MakeFolderPath(backup)) return false;
    // Every file and folder the copy creates is written down before it exists, so a
    // failed update can be taken back to exactly what was there.
    fs::path record = AddedRecordOf(backup);
    recordFd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (recordFd < 0) {
      RK_LOG("Can't write {}: {}", record.string(), std::strerror(errno));
      return false;
    }
    plat::SyncFolder(record.parent_path());
    // The hook holds only the descriptor's number, so the record must stay open until CopyPath
    // returns. Its result says whether the line is on disk, which is what lets the record be
    // relied on after a power cut.
    ops.SetCreatedHook([recordFd](const fs::path& p, bool folder) {
      std::string line = fmt::format("{} {}\n", folder ? 'D' : 'F', p.string());
      return plat::WriteAll(recordFd, line) && ::fdatasync(recordFd) == 0;
    });
  }
  bool ok = ops.CopyPath(source, destination, backup);
  if (recordFd >= 0) ::close(recordFd);
  return ok;
}

// Undoes the creations listed in a record, and a missing record means there is nothing to undo.
// Entries already gone are passed over, so an interrupted recovery can be run again.
bool CBaseProcess::RemoveAdded(const fs::path& record, const fs::path& folder) {
  std::ifstream in(record);
  if (!in) return true;
  std::vector<std::pair<char, fs::path>> items;
  std::string line;
  while (std::getline(in, line)) {
    // The shortest valid line is a letter, a space and one character; anything else, such as a
    // last line cut off after its letter, is skipped.
    if (line.size() < 3 || (line[0] != 'F' && line[0] != 'D') || line[1] != ' ') continue;
    fs::path p = fs::path(line.substr(2)).lexically_normal();
    // Normalising first resolves any ".." inside the path. With the folder "/opt/p", "/opt/p/a/b"
    // gives "a/b" and is kept, while "/opt/p/../q" becomes "/opt/q", gives "../q" and is skipped.
    fs::path rel = p.lexically_relative(folder);
    // Only what lies inside the client folder is ever removed.
    if (rel.empty() || *rel.begin() == "..") {
      RK_LOG("Recovery skips {}: outside {}", p.string(), folder.string());
      continue;
    }
    items.emplace_back(line[0], p);
  }
  bool ok = true;
  // Backward, because a folder is recorded before its contents: with "D a" then "F a/b", a/b has
  // to go before rmdir can remove a.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->second.c_str(), &st) != 0) continue;
    // The entry must still be of the recorded kind, so a folder now standing where a file was
    // created is left alone. lstat and unlink act on a link itself, not on its target.
    if (it->first == 'F' && !S_ISDIR(st.st_mode)) {
      if (::unlink(it->second.c_str()) != 0) ok = false;
    } else if (it->first == 'D' && S_ISDIR(st.st_mode)) {
      ::rmdir(it->second.c_str());  // a folder that holds other files stays
    }
  }
  return ok;
}

// Gives the owner write permission throughout the tree. Returns 0 only for a path that contains
// the download package's name, which is left untouched; a missing path gives 1, and results from
// deeper levels are not passed up.
int CBaseProcess::ClearReadOnly(const fs::path& folder) {
  std::string s = folder.string();
  if (s.size() > 1 && s.find("SoftwareDownload.zip", 1) != std::string::npos) return 0;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return 1;
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(folder.c_str());
    if (d) {
      // Names are collected and the folder closed before going deeper, so only one folder is open
      // at a time, however deep the tree.
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
      ::closedir(d);
      for (const auto& n : names) ClearReadOnly(folder / n);
    }
  }
  // Links are excluded because chmod would change their target. The other mode bits are kept: 0444
  // becomes 0644 and 0555 becomes 0755.
  if ((S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && !(st.st_mode & S_IWUSR))
    ::chmod(folder.c_str(), (st.st_mode & 07777) | S_IWUSR);
  return 1;
}

// Write filter. Linux has none: without the filter library there is no protected volume,
// so nothing is committed and nothing fails.
namespace {
// Each value less one picks the row of messages in ApplyToFirstVolume, so the numbers and the rows
// must keep the same order.
constexpr int kActionDisableLive = 1;
constexpr int kActionEnable = 2;
constexpr int kActionCommit = 3;

// A failed open may show as null or as -1, the invalid handle value on Windows.
bool ValidDevice(void* h) { return h != nullptr && h != reinterpret_cast<void*>(-1); }
}  // namespace

// Runs one action on the first protected volume; further entries in the list are not touched. The
// result is 0 on success, without the library, or for an empty list, and otherwise the last error.
uint32_t CBaseProcess::ApplyToFirstVolume(int action) {
  static const char* kTexts[][3] = {
      {"EWF DoDisableLive() EwfMgrGetProtectedVolumeList failed LE = {}", "EWF DoDisableLive() EwfMgrOpenProtected failed LE = {}",
       "EWF DoDisableLive() EwfMgrCommitAndDisableLive failed LE = {}\n"},
      {"EWF DoEnable() EwfMgrGetProtectedVolumeList failed LE = {}", "EWF DoEnable() EwfMgrOpenProtected failed LE = {}",
       "EWF DoEnable() EwfMgrEnable failed LE = {}\n"},
      {"EWF Commit() EwfMgrGetProtectedVolumeList failed LE = {}", "EWF OnCommit() EwfMgrOpenProtected failed LE = {}",
       "EWF OnCommit() EwfMgrCommit failed LE = {}\n"}};
  const auto& t = kTexts[action - 1];
  if (!CEwfAPIDllMgr::GetInstance()->GetEwfApiModule()) return 0;
  _EWF_VOLUME_NAME_ENTRY* list = EwfMgrGetProtectedVolumeList();
  if (!list) {
    // Read before logging, because the calls made while logging can change the last error.
    uint32_t le = plat::GetLastError();
    RK_LOG(fmt::runtime(t[0]), le);
    return le;
  }
  uint32_t rc = 0;
  if (!EwfMgrVolumeNameListIsEmpty(list)) {
    EwfMgrGetDriveLetterFromVolumeName(list->Name);
    void* h = EwfMgrOpenProtected(list->Name);
    if (!ValidDevice(h)) {
      rc = plat::GetLastError();
      RK_LOG(fmt::runtime(t[1]), rc);
    } else {
      int ok = action == kActionDisableLive ? EwfMgrCommitAndDisableLive(h)
               : action == kActionEnable    ? EwfMgrEnable(h)
                                            : EwfMgrCommit(h);
      if (!ok) {
        rc = plat::GetLastError();
        RK_LOG(fmt::runtime(t[2]), rc);
      }
      EwfMgrClose(h);
    }
  }
  EwfMgrVolumeNameListDelete(list);
  return rc;
}

// Start sets m_bIsUsingEWF to 0, and while it is 0 this only logs and reports success; the same
// goes for DoEnable.
uint32_t CBaseProcess::DoCommitAndDisableLive() {
  RK_LOG("EWF DoCommitAndDisableLive() Start");
  if (!m_bIsUsingEWF) {
    RK_LOG("EWF DoCommitAndDisableLive() bIsUsingEWF false");
    return 0;
  }
  return ApplyToFirstVolume(kActionDisableLive);
}

uint32_t CBaseProcess::DoEnable() {
  RK_LOG("EWF DoEnable() Start");
  if (!m_bIsUsingEWF) {
    RK_LOG("EWF DoEnable() bIsUsingEWF false");
    return 0;
  }
  return ApplyToFirstVolume(kActionEnable);
}

// Unlike the two above, this doesn't look at m_bIsUsingEWF; only a missing library makes it do
// nothing.
uint32_t CBaseProcess::Commit() { return ApplyToFirstVolume(kActionCommit); }

// Tests whether the first protected volume can be opened, its configuration read and its handle
// closed. The configuration itself isn't evaluated: 0 means that no step failed, not that the
// filter is on or off.
uint32_t CBaseProcess::GetEwfState() {
  if (!CEwfAPIDllMgr::GetInstance()->GetEwfApiModule()) return 0;
  _EWF_VOLUME_NAME_ENTRY* list = EwfMgrGetProtectedVolumeList();
  if (!list) {
    uint32_t le = plat::GetLastError();
    RK_LOG("EWF GetEwfState EwfMgrGetProtectedVolumeList failed LE = {}", le);
    return le;
  }
  uint32_t rc = 0;
  if (!EwfMgrVolumeNameListIsEmpty(list)) {
    EwfMgrGetDriveLetterFromVolumeName(list->Name);
    void* h = EwfMgrOpenProtected(list->Name);
    if (!ValidDevice(h)) {
      rc = plat::GetLastError();
      RK_LOG("EWF GetEwfState EwfMgrOpenProtected failed LE = {}", rc);
    } else {
      _EWF_VOLUME_CONFIG* cfg = EwfMgrGetProtectedVolumeConfig(h);
      if (!cfg) {
        // The error is taken before the handle is closed, so that closing can't replace it.
        rc = plat::GetLastError();
        RK_LOG("EWF GetEwfState EwfMgrGetProtectedVolumeConfig failed LE = {}", rc);
        EwfMgrClose(h);
      } else {
        std::free(cfg);
        if (!EwfMgrClose(h)) {
          rc = plat::GetLastError();
          RK_LOG("EWF GetEwfState EwfMgrClose failed LE = {}", rc);
        } else {
          // Takes the address of list because the pop changes its head; the delete below then gets
          // what remains.
          EwfMgrVolumeNameEntryPop(&list);
        }
      }
    }
  }
  EwfMgrVolumeNameListDelete(list);
  return rc;
}

}  // namespace refreshkit
