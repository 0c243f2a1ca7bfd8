/*
 * Answers questions about the host PC and acts on it: ends processes, measures, searches and
 * deletes folders, controls services and runs command lines. Host facts, services, processor load
 * and the time and name settings are passed on to SysInfo, ServiceControl, UsageCounter and
 * TimeSettings; the process, folder, video adapter and command work is done here. The methods that
 * end processes list ids by image name through ProcessInfo, filter them, and hand the rest one by
 * one to EndProcess. Folder size and deletion walk the tree with lstat, so a link met on the way
 * is not followed.
 */
#include "hostkit/SystemMgr.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <platform/DebugOut.h>
#include <platform/LastError.h>
#include <platform/Paths.h>
#include <platform/Spawn.h>
#include <platform/Text.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "hostkit/ProcessInfo.h"
#include "hostkit/TimeSettings.h"
#include "hostkit/UsageCounter.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

// An owned pidfd: a handle on one process that a reused pid can't redirect.
struct PidFd {
  int fd = -1;
  // A failed open leaves fd at -1 and the reason in errno, which EndProcess reads. Test fd before
  // using the handle: poll ignores a negative descriptor, so WaitEnd would just sit out its time.
  explicit PidFd(unsigned long pid) { fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }
  ~PidFd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor a second time, perhaps after its number was given to
  // something else.
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  bool Signal(int sig) const { return ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0; }
  // True once the process ended (also when it waits to be reaped).
  bool WaitEnd(int ms) const {
    // A pidfd turns readable when its process ends, so poll works as a wait with a time limit,
    // even for a process that is not a child of this one, where waitpid would fail. A timeout
    // gives 0 and so false.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
};

// A search pattern split into its folder and its name pattern; "*.*" matches every name.
bool SplitPattern(std::string_view pattern, fs::path& dir, std::string& mask) {
  fs::path p = plat::MapWindowsPath(pattern);
  dir = p.parent_path();
  mask = p.filename().string();
  if (mask.empty() || dir.empty()) return false;
  // fnmatch takes the dot literally, so without this a name such as "README" would not match
  // "*.*".
  if (mask == "*.*") mask = "*";
  return true;
}

// Names of a folder matching mask, sorted, without "." and "..".
bool ListMatches(const fs::path& dir, const std::string& mask, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // With flags 0 a "*" also matches names that begin with a dot. DeleteTree depends on that: a
    // hidden file left behind would make its rmdir fail. Upper and lower case are kept apart.
    if (::fnmatch(mask.c_str(), n.c_str(), 0) == 0) names.push_back(n);
  }
  ::closedir(d);
  // readdir gives no useful order; FindFirstFileNameWithExtension relies on this sort for its
  // "first". The order is by bytes, so "B.txt" comes before "a.txt".
  std::sort(names.begin(), names.end());
  return true;
}

// Adds up st_size of regular files, so a sparse file counts with its full length and a file with
// two hard links below the folder counts twice. A folder that can't be opened adds 0 without any
// sign of it. The names are read completely and the handle closed before going deeper, so deep
// trees don't hold many descriptors open.
int64_t FolderSize(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  int64_t sum = 0;
  for (const std::string& n : names) {
    if (n == "." || n == "..") continue;
    fs::path p = dir / n;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      sum += FolderSize(p);
    else if (S_ISREG(st.st_mode))
      sum += st.st_size;
  }
  return sum;
}

// The mask applies to this level only; a matching subfolder is emptied with "*". The closing rmdir
// succeeds only on an empty folder: for "*.tmp" in a folder with a.tmp and b.txt, a.tmp is
// deleted, b.txt stays, rmdir fails and the result is false.
bool DeleteTree(const fs::path& dir, const std::string& mask) {
  std::vector<std::string> names;
  if (!ListMatches(dir, mask, names)) return false;
  bool ok = true;
  for (const std::string& n : names) {
    fs::path p = dir / n;
    struct stat st {};
    // An entry that vanished since the listing is no failure. If it is in fact still there, the
    // rmdir at the end fails and reports it.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      TL_DBG("Directory found... [%s]\n", p.c_str());
      // The recursive call stands first so that it runs even when ok is already false; swapped,
      // the && would skip all later subfolders after one failure.
      ok = DeleteTree(p, "*") && ok;
    } else {
      TL_DBG("File found... [%s]\n", p.c_str());
      if (::unlink(p.c_str()) != 0) ok = false;
    }
  }
  if (::rmdir(dir.c_str()) != 0) ok = false;
  return ok;
}

}  // namespace

SystemMgr::SystemMgr(std::shared_ptr<IServiceBackend> services) : m_service(std::move(services)) {}

SystemMgr::~SystemMgr() = default;

bool SystemMgr::GetHostname(std::string* name, int* length, bool netbios) {
  return m_sysInfo.GetHostname(name, length, netbios);
}
bool SystemMgr::GetDisplayInformation(int& width, int& height, int& bitsPerPixel) {
  return m_sysInfo.GetDisplayInformation(width, height, bitsPerPixel);
}
int SystemMgr::GetMemoryStatus(uint64_t& total, uint64_t& available) {
  return m_sysInfo.GetMemoryStatus(total, available);
}
int SystemMgr::GetMemoryUsage() {
  uint64_t total = 0, available = 0;
  return m_sysInfo.GetMemoryStatus(total, available);
}
bool SystemMgr::GetProductName(std::string* text, int* length) { return m_sysInfo.GetProductName(text, length); }
bool SystemMgr::GetProductVersion(std::string* text, int* length) {
  return m_sysInfo.GetProductVersion(text, length);
}
bool SystemMgr::GetProcessorInfo(int& count, std::string* type, int* length) {
  return m_sysInfo.GetProcessorInfo(count, type, length);
}

// Takes the first "model name" line of /proc/cpuinfo, which repeats it for each processor. "model
// name\t: ABC 3000" has its colon at index 11, and cutting the blanks after it leaves "ABC 3000",
// length 8. No terminator is counted, unlike in most SysInfo methods. Without such a line the
// result is false, length is 0 and name stays untouched.
bool SystemMgr::GetProcessorName(std::string* name, int* length) {
  if (length) *length = 0;
  if (name == nullptr || length == nullptr) return false;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    *name = v;
    *length = static_cast<int>(plat::Utf16Units(v));
    return true;
  }
  return false;
}

bool SystemMgr::StartSvc(std::string_view displayName) { return m_service.StartSvcByDispName(displayName); }
bool SystemMgr::StopSvc(std::string_view displayName) { return m_service.StopSvcByDispName(displayName); }
bool SystemMgr::RestartSvc(std::string_view displayName) {
  // The result of the stop is dropped on purpose of the flow: the start is tried either way, and
  // it alone decides the answer.
  m_service.StopSvcByDispName(displayName);
  return m_service.StartSvcByDispName(displayName);
}

// Works in two stages, SIGTERM and then SIGKILL, each followed by a wait of up to kTermGraceMs, so
// a stubborn process costs about 6 s. The handle is opened before the owner is checked and the
// signals go through it, so they can't reach a later process with the same pid. ESRCH at any stage
// means the process has ended, which counts as success.
bool SystemMgr::EndProcess(unsigned long pid) {
  PidFd p(pid);
  if (p.fd < 0) return errno == ESRCH;  // already gone
  // Checked again on the handle: the pid may have been reused since the listing.
  if (ProcessInfo::OwnerUid(pid) != static_cast<long>(::geteuid())) return false;
  if (!p.Signal(SIGTERM)) return errno == ESRCH;
  if (p.WaitEnd(kTermGraceMs)) return true;
  if (!p.Signal(SIGKILL)) return errno == ESRCH;
  return p.WaitEnd(kTermGraceMs);
}

bool SystemMgr::KillProcesses(std::string_view imageName) {
  ProcessInfo info;
  std::vector<unsigned long> ids;
  info.GetProcessIDs(imageName, ids);
  // Only the caller's own processes: another user's program is none of ours to end.
  long me = static_cast<long>(::geteuid());
  std::erase_if(ids, [&](unsigned long pid) { return ProcessInfo::OwnerUid(pid) != me; });
  if (ids.empty()) {
    TL_DBG("Invalid Process ID : %d\n", 0);
    return false;
  }
  bool all = true;
  for (unsigned long pid : ids) {
    // A failure doesn't stop the loop: with three processes of which the second survives, the
    // third is still ended and the result is false. The waits add up, since the processes are
    // ended one after the other.
    if (!EndProcess(pid)) {
      TL_DBG("OpenProcess Failed : %d\n", static_cast<int>(ids.size()));
      all = false;
    }
  }
  return all;
}

bool SystemMgr::KillProcesseByCmdLine(std::string_view imageName, std::string_view commandLine) {
  if (imageName.empty() || commandLine.empty()) return false;
  ProcessInfo info;
  std::vector<unsigned long> ids;
  info.GetProcessIDs(imageName, ids);
  long me = static_cast<long>(::geteuid());
  int matched = 0;
  bool all = true;
  for (unsigned long pid : ids) {
    std::string line;
    // A command line that can't be read (0) counts as no match, so a process is never ended on its
    // image name alone.
    if (info.GetCommandLineString(pid, &line) == 0 || !plat::EqualsNoCase(line, commandLine)) continue;
    if (ProcessInfo::OwnerUid(pid) != me) continue;
    ++matched;
    if (!EndProcess(pid)) all = false;
  }
  return matched > 0 && all;
}

bool SystemMgr::IsProcessesAlive(std::string_view imageName, std::string_view commandLine) {
  if (imageName.empty() || commandLine.empty()) return false;
  ProcessInfo info;
  std::vector<unsigned long> ids;
  info.GetProcessIDs(imageName, ids);
  // There is no owner check here, unlike in the methods that end processes: another user's
  // matching process also counts as alive.
  for (unsigned long pid : ids) {
    std::string line;
    if (info.GetCommandLineString(pid, &line) != 0 && plat::EqualsNoCase(line, commandLine)) return true;
  }
  return false;
}

int64_t SystemMgr::GetFolderSize(std::string_view folder) {
  if (folder.empty()) {
    TL_DBG("Empty folder path \n");
    return 0;
  }
  return FolderSize(plat::MapWindowsPath(folder));
}

bool SystemMgr::DeleteDirectoryR(std::string_view pattern) {
  if (pattern.data() == nullptr || pattern.empty()) {
    TL_DBG("Empty file path");
    return false;
  }
  fs::path dir;
  std::string mask;
  std::vector<std::string> names;
  // The listing only proves here that the folder can be opened; DeleteTree lists again. No match
  // is not an error, so an empty folder passes and is simply removed.
  if (!SplitPattern(pattern, dir, mask) || !ListMatches(dir, mask, names)) {
    TL_DBG("Failed to find path : [%.*s]", static_cast<int>(pattern.size()), pattern.data());
    return false;
  }
  // The folder itself is never a link followed into somewhere else.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    TL_DBG("Failed to find path : [%.*s]", static_cast<int>(pattern.size()), pattern.data());
    return false;
  }
  return DeleteTree(dir, mask);
}

bool SystemMgr::FindFirstFileNameWithExtension(std::string_view pattern, std::string_view text,
                                               std::string* fileName) {
  if (pattern.data() == nullptr || text.data() == nullptr || fileName == nullptr) {
    TL_DBG("Empty file path or extension");
    return false;
  }
  fs::path dir;
  std::string mask;
  std::vector<std::string> names;
  if (!SplitPattern(pattern, dir, mask) || !ListMatches(dir, mask, names) || names.empty()) {
    TL_DBG("Failed to find path : [%.*s]", static_cast<int>(pattern.size()), pattern.data());
    return false;
  }
  for (const std::string& n : names) {
    struct stat st {};
    // stat follows links, so a link to a file can be the result, while a link to a folder or a
    // dangling one is passed over. An empty but non-null text is contained in every name and
    // accepts the first file.
    if (::stat((dir / n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (n.find(text) == std::string::npos) continue;
    *fileName = n;
    TL_DBG("File found... [%s]\n", n.c_str());
    return true;
  }
  return false;
}

int SystemMgr::RegisterProgramFirewallException(std::string_view imagePath, std::string_view name) {
  if (imagePath.empty() || name.empty()) return 0;
  // The last error is set only when both arguments are given; an empty one returns the same 0 and
  // leaves the old error in place.
  plat::SetLastError(plat::kErrorNotSupported);
  return 0;
}

bool SystemMgr::SetFirewallExcetion(std::string_view name, std::string_view programPath) {
  if (name.empty()) return false;
  // Incoming traffic is the system firewall's business here: nothing to register.
  TL_DBG("no program firewall exception on this system [%.*s]\n", static_cast<int>(name.size()), name.data());
  plat::SetLastError(plat::kErrorNotSupported);
  return false;
}

unsigned long SystemMgr::GetAppVersion(std::string_view modulePath, std::string* version) {
  if (modulePath.empty()) {
    TL_DBG("Empty module path \n");
    return 0;
  }
  if (version) version->clear();
  return 0;
}

bool SystemMgr::GetVideoAdapterInfo(std::string& name, unsigned long& memory) {
  memory = 0;
  name = "Unknown Video Device";
  std::error_code ec;
  // Tries card0 to card7 and stops at the first one with a driver link, since numbering may have
  // gaps. If none has one, name keeps the placeholder text and memory stays 0.
  for (int i = 0; i < 8; ++i) {
    fs::path dev = fs::path("/sys/class/drm") / ("card" + std::to_string(i)) / "device";
    fs::path driver = fs::read_symlink(dev / "driver", ec);
    if (ec) continue;
    name = driver.filename().string();
    std::ifstream vram(dev / "mem_info_vram_total");
    uint64_t bytes = 0;
    // Shifting by 20 divides by 1048576: 8589934592 bytes become 8192 megabytes. A driver without
    // this file leaves memory at 0, and the result is still true.
    if (vram >> bytes) memory = static_cast<unsigned long>(bytes >> 20);
    return true;
  }
  return false;
}

std::string SystemMgr::GetVideoDriverVersion(std::string_view) { return "0.0"; }
std::string SystemMgr::GetClassDriverVersion(std::string_view, std::string_view) { return "0.0"; }
std::string SystemMgr::GetClassDriverVersion(std::string_view, std::string_view, std::string_view) { return "0.0"; }

bool SystemMgr::ExecuteCommand(std::string_view commandLine, std::string_view folder) {
  if (commandLine.empty()) return false;
  std::vector<std::string> argv = plat::SplitCommandLine(commandLine);
  if (argv.empty()) return false;
  plat::SpawnOptions options;
  fs::path program = plat::MapWindowsPath(argv[0]);
  if (!folder.empty()) {
    options.workDir = plat::MapWindowsPath(folder).string();
    // The program lies in the folder; the child's start there must not move it again.
    if (program.is_relative()) {
      std::error_code ec;
      // With folder "/opt/app" and command "tool -x" the program becomes "/opt/app/tool", while
      // argv[0] stays "tool". A relative folder is resolved against the caller's current
      // directory, before the child changes into it.
      program = fs::absolute(fs::path(options.workDir) / program, ec);
      if (ec) return false;
    }
  }
  // A bare program name is looked up in PATH, as a command line typed at a prompt.
  options.searchPath = true;
  const pid_t pid = plat::SpawnProcess(program.string(), argv, options);
  if (pid < 0) {
    TL_DBG("Failed to start [%s] (%u)\n", program.c_str(), plat::GetLastError());
    return false;
  }
  // The program's exit status is not looked at: once it started, the result is true, whether it
  // ended in time or was let go after kExecuteWaitMs.
  if (!plat::WaitProcess(pid, kExecuteWaitMs)) plat::ReleaseProcess(pid);
  return true;
}

bool SystemMgr::ShutdownSystem(int reboot, unsigned long timeout, std::string_view message) {
  return m_sysInfo.Shutdown(reboot != 0, timeout, message);
}

int SystemMgr::GetProcessorUsage(std::string_view instance) { return UsageCounter::GetProcessorUsage(instance); }
bool SystemMgr::GetTimezoneInfo(std::string& zone, bool& daylight, int& version) {
  // A TimeSettings object is made for each call here and below, so SystemMgr keeps no time or name
  // state between calls.
  return TimeSettings().GetTimezoneInfo(zone, daylight, version);
}
bool SystemMgr::UpdateDate(std::string_view date, std::string_view zone, int daylight, std::string_view display) {
  return TimeSettings().UpdateDate(date, zone, daylight, display);
}
bool SystemMgr::UpdateTime(std::string_view time, std::string_view ntpServer, unsigned long pollInterval) {
  return TimeSettings().UpdateTime(time, ntpServer, pollInterval);
}
bool SystemMgr::GetLocalTime(std::string& text) { return TimeSettings().GetLocalTime(text); }
bool SystemMgr::ChangeNamingServiceInfo(std::string_view mac, std::string_view dns1, std::string_view dns2,
                                        std::string_view wins1, std::string_view wins2) {
  return TimeSettings().ChangeNamingServiceInfo(mac, dns1, dns2, wins1, wins2);
}
bool SystemMgr::ChangeHostName(std::string_view name) { return TimeSettings().ChangeHostName(name); }
