/*
 * Builds a set of network namespaces joined by a bridge, mostly by running the ip tool, then
 * starts programs inside them and removes it all again. Wall's constructor sweeps leftovers, picks
 * a name that carries its owner's pid and start time, and runs Build, which Teardown undoes on
 * failure. Pc::Start forks a process that enters the PC's namespaces before exec and hands back a
 * Child, which signals and reaps it. Work needed inside another namespace runs on a short-lived
 * thread, so the caller's own namespace stays as it was. Namespaces and the temp folder share the
 * name's prefix, and the sweep relies on that to find them.
 */
#include "Wall.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "LinkShaper.h"

extern char** environ;

namespace wallsim {
namespace {

constexpr const char* kPrefix = "tlwall-";
constexpr const char* kNetnsDir = "/run/netns";

// Start time of a process in clock ticks since boot, empty when it is gone. With the pid it
// names the owner of a wall, so a reused pid is not mistaken for the harness that died.
std::string StartTimeOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return {};
  // The command name sits in parentheses and may itself hold spaces or ')', so fields are counted
  // from the last ')' only.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  // Skipping ") " makes the first word read field 3, the process state; the loop below therefore
  // counts from 3 up to 22, the start time.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) return field;
  return {};
}

const std::string& OwnerTag() {
  // Worked out once per process, on first use: pid 4321 started at tick 987654 gives
  // "4321.987654".
  static const std::string tag = std::to_string(::getpid()) + "." + StartTimeOf(::getpid());
  return tag;
}

// True when the name belongs to a wall whose harness is no longer running.
bool OwnerGone(const std::string& name) {
  // In "tlwall-4321.987654-0-hub" the rest is "4321.987654-0-hub": the dot is at 4, the first dash
  // at 11, so the six characters from 5 on are the start time.
  if (name.rfind(kPrefix, 0) != 0) return false;
  const std::string rest = name.substr(std::strlen(kPrefix));
  const size_t dot = rest.find('.');
  const size_t dash = rest.find('-');
  // A name that has the prefix but not the <pid>.<start>- shape is left alone, since its owner
  // cannot be told.
  if (dot == std::string::npos || dash == std::string::npos || dot > dash) return false;
  const long pid = std::strtol(rest.c_str(), nullptr, 10);
  if (pid <= 0) return false;
  // A dead pid gives an empty start time and a reused pid a different one; either differs from the
  // recorded text, so both cases count as gone.
  return StartTimeOf(static_cast<pid_t>(pid)) != rest.substr(dot + 1, dash - dot - 1);
}

// Every process whose network namespace is the named one gets SIGKILL.
void KillInside(const std::string& netns) {
  struct stat ns {};
  if (::stat((std::string(kNetnsDir) + "/" + netns).c_str(), &ns) != 0) return;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    const long pid = std::strtol(e->d_name, nullptr, 10);
    // Entries of /proc that are not processes parse as 0 and are passed over, and so is the
    // calling process itself.
    if (pid <= 0 || pid == ::getpid()) continue;
    struct stat st {};
    const std::string p = std::string("/proc/") + e->d_name + "/ns/net";
    // Two paths name the same namespace exactly when device and inode both match.
    if (::stat(p.c_str(), &st) == 0 && st.st_ino == ns.st_ino && st.st_dev == ns.st_dev)
      ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ::closedir(d);
}

// Deleting the name does not end a namespace that processes still live in, so those are killed
// first.
void DeleteNetns(const std::string& netns) {
  KillInside(netns);
  RunProgram({"ip", "netns", "del", netns});
}

bool EnterNetns(const std::string& netns) {
  int fd = ::open((std::string(kNetnsDir) + "/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // For a network namespace setns moves the calling thread only, which is why InNetns calls this
  // on a thread of its own.
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

bool InNetns(const std::string& netns, const std::function<void()>& fn) {
  bool entered = false;
  // The thread ends inside the namespace, so nothing has to switch back. Joining it before
  // returning keeps the captured references valid and makes the call synchronous for the caller.
  std::thread t([&] {
    entered = EnterNetns(netns);
    if (entered) fn();
  });
  t.join();
  return entered;
}

// No IPv6: its neighbour and router chatter would only add frames to what the wall sends.
void QuietNamespace() {
  // "all" covers the interfaces that exist now and "default" those added later, such as the veth
  // ends that Build makes after this call. A file that cannot be opened is skipped, as on a kernel
  // without IPv6.
  for (const char* p : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
    int fd = ::open(p, O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)!::write(fd, "1", 1);
    ::close(fd);
  }
}

bool Running(const std::string& dev) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", dev.c_str());
  // IFF_RUNNING tells of carrier, not just of "set up". The socket belongs to the namespace of the
  // calling thread, so this must run inside the PC; a failed socket or ioctl reads as not running
  // yet.
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING) != 0;
  if (fd >= 0) ::close(fd);
  return up;
}

// Frames read by the link shaper must carry finished checksums: a checksum left to the
// adapter would reach the far PC unfinished and its datagram would be dropped.
bool ChecksumsInSoftware(const std::string& dev) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ethtool_value v{};
  // ETHTOOL_STXCSUM with data 0 switches transmit checksum offload off, so the kernel fills
  // checksums in before a frame leaves the adapter. The socket is only a handle for the ioctl, and
  // it picks the namespace.
  v.cmd = ETHTOOL_STXCSUM;
  v.data = 0;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", dev.c_str());
  ifr.ifr_data = reinterpret_cast<char*>(&v);
  const bool ok = ::ioctl(fd, SIOCETHTOOL, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Start uses execve, which does not search PATH, so the search is done here before the fork. A
// name with a slash is passed through unchecked; an empty result means nothing executable was
// found.
std::string Resolve(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return prog;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string p = (dir.empty() ? "." : dir) + "/" + prog;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

std::string Mac(int pc) {
  char b[32];
  // The last two bytes are the PC's index plus one, like the last part of its address: PC 9 gets
  // 00:0a and <subnet>.10. The leading 02 marks a locally administered unicast address.
  std::snprintf(b, sizeof b, "02:74:6c:00:%02x:%02x", (pc + 1) >> 8, (pc + 1) & 0xff);
  return b;
}

// These keep names distinct within one process: the first numbers walls, the second output files
// across all PCs. They are atomic so that walls and programs may be started from several threads.
std::atomic<int> g_wallSeq{0};
std::atomic<int> g_childSeq{0};

}  // namespace

int RunProgram(const std::vector<std::string>& args, std::string* err) {
  if (args.empty()) return -1;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int p[2];
  // Both ends close on exec, so a program started by another thread meanwhile does not hold the
  // write end open and stall the read below.
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The copy made on descriptor 2 does not carry the close-on-exec flag, so the program keeps its
  // stderr while the pipe's original ends close.
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string text;
  // With the parent's write end closed, the read ends once the program's side is closed too.
  // Draining before waitpid matters: a program that writes more than the pipe holds would
  // otherwise block and never exit.
  if (rc == 0) {
    char buf[512];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  if (rc != 0) {
    if (err != nullptr) *err += args[0] + ": cannot start\n";
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (err != nullptr) *err += text;
  // A program killed by a signal also gives -1, so callers cannot tell that from one that never
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::chrono::nanoseconds OffsetBeforeTickWrap(std::chrono::milliseconds before) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t nowMs = int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
  // 2^32 milliseconds, about 49.7 days: the period of a 32-bit millisecond tick.
  constexpr int64_t kWrap = int64_t{1} << 32;
  // The next wrap above now, less `before`; never a negative offset.
  int64_t target = (nowMs / kWrap + 1) * kWrap - before.count();
  while (target < nowMs) target += kWrap;
  // With now at 1,000,000 ms and 60,000 before, the target is 4,294,907,296 and the offset
  // 4,293,907,296 ms. With now at 4,294,950,000 that target has already passed, so the loop moves
  // it one period on, to 8,589,874,592.
  return std::chrono::milliseconds(target - nowMs);
}

// ---- Child ----

Child::~Child() {
  // Once status_ is set the pid has been reaped and may belong to another process, so it is
  // neither signalled nor waited for again.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Child::Kill(int sig) {
  // Same rule as in the destructor: no signal goes to a pid whose status was already collected.
  if (pid_ <= 0 || status_) return false;
  // The group is tried first so that the program's own children get the signal; the pid alone is
  // the fallback.
  return ::kill(-pid_, sig) == 0 || ::kill(pid_, sig) == 0;
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  // The status can be collected from the kernel only once, so later calls return the stored copy.
  if (status_ || pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // Checked before the deadline, so a time-out of 0 still looks once; Running depends on that.
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // A pidfd turns readable when the process exits, so poll wakes at once instead of at the next
    // tick. The wait is cut into pieces of at most a second, which also keeps the value within
    // int. Without a pidfd the loop looks every 10 ms.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

// Asking also reaps: a program that has ended gets its status_ stored here.
bool Child::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::string Child::Output() const {
  std::ifstream f(out_, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// ---- Pc ----

namespace {

int64_t HostNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The preloaded clock library, ahead of what the environment preloads, and its file.
void AddClockEnv(const std::string& file, std::vector<std::string>& env) {
  std::string preload = WALLSIM_CLOCK_SHIM;
  // AddressSanitizer refuses to start when another library is loaded ahead of its runtime, which
  // the preload causes, so that check is turned off.
  std::string asan = "verify_asan_link_order=0";
  for (auto it = env.begin(); it != env.end();) {
    if (it->rfind("LD_PRELOAD=", 0) == 0) {
      // An existing entry is cut out and its value, after the 11 characters of "LD_PRELOAD=",
      // joined behind the clock library. The environment thus ends up with one merged entry rather
      // than two competing ones.
      preload += ":" + it->substr(11);
      it = env.erase(it);
    } else if (it->rfind("ASAN_OPTIONS=", 0) == 0) {
      asan = it->substr(13) + ":" + asan;
      it = env.erase(it);
    } else {
      ++it;
    }
  }
  env.push_back("LD_PRELOAD=" + preload);
  env.push_back("ASAN_OPTIONS=" + asan);
  env.push_back("TL_WALLSIM_CLOCK_FILE=" + file);
}

}  // namespace

std::string PcClock::Describe(std::chrono::system_clock::time_point start) const {
  char buf[96];
  // Offsets are kept in nanoseconds and printed in milliseconds: 25,000,000 gives "+25 ms". Steps
  // are shown in seconds after start.
  std::snprintf(buf, sizeof buf, "offset %+.0f ms, rate %+.0f ppm", static_cast<double>(offset.count()) / 1e6, ratePpm);
  std::string out = buf;
  for (const auto& [at, by] : steps) {
    std::snprintf(buf, sizeof buf, ", step %+.0f ms at %.0f s", static_cast<double>(by.count()) / 1e6,
                  std::chrono::duration<double>(at - start).count());
    out += buf;
  }
  return out;
}

void Pc::SetClock(const PcClock& clock) {
  opt_.clock = clock;
  // An unset epoch is pinned to now and kept in opt_, so drift begins at this call.
  if (opt_.clock.epoch == std::chrono::system_clock::time_point{}) opt_.clock.epoch = std::chrono::system_clock::now();
  // One line of integers: offset in ns, rate in thousandths of a ppm, epoch in ns, then an instant
  // and an amount for each step. An offset of 25 ms at 12.5 ppm begins "25000000 12500".
  std::string settings = std::to_string(opt_.clock.offset.count()) + " " +
                         std::to_string(std::llround(opt_.clock.ratePpm * 1000)) + " " +
                         std::to_string(HostNs(opt_.clock.epoch));
  for (const auto& [at, by] : opt_.clock.steps)
    settings += " " + std::to_string(HostNs(at)) + " " + std::to_string(by.count());
  // Written aside and moved in place: a program reads the old settings or the new ones.
  const std::filesystem::path file = dataRoot_.parent_path() / ("pc" + std::to_string(index_) + ".clock");
  const std::filesystem::path tmp = file.string() + ".new";
  {
    // The inner block closes the stream, and so flushes it, before the rename puts the file in
    // place.
    std::ofstream out(tmp, std::ios::trunc);
    out << settings << "\n";
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  // Start adds the clock library to a program's environment only when this is not empty.
  clockFile_ = file.string();
}

bool Pc::RunInside(const std::function<void()>& fn) const { return InNetns(netns_, fn); }

bool Pc::Ip(std::vector<std::string> args) const {
  args.insert(args.begin(), {"ip", "-n", netns_});
  return RunProgram(args) == 0;
}

std::unique_ptr<Child> Pc::Start(const std::vector<std::string>& args, const std::vector<std::string>& env) const {
  if (args.empty()) return nullptr;
  const std::string path = Resolve(args[0]);
  if (path.empty()) return nullptr;

  // Everything the child needs is made before fork: after it only system calls run.
  std::vector<std::string> envText;
  // Inherited variables that are set again below are dropped, so each of those names does not
  // appear twice with the old value first.
  auto overridden = [&](const std::string& kv) {
    const std::string name = kv.substr(0, kv.find('='));
    if (name == "TILORA_ROOT" || name == "TILORA_BUS_PREFIX") return true;
    for (const auto& e : env)
      if (e.substr(0, e.find('=')) == name) return true;
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e)
    if (!overridden(*e)) envText.emplace_back(*e);
  envText.push_back("TILORA_ROOT=" + dataRoot_.string());
  envText.push_back("TILORA_BUS_PREFIX=" + busPrefix_);
  for (const auto& e : env) envText.push_back(e);
  // Comes last so that preload and sanitizer settings from the environment and from env are both
  // merged.
  if (!clockFile_.empty()) AddClockEnv(clockFile_, envText);
  // These arrays point into args and envText, so neither may change between here and the exec.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The constructor is private and open to Pc as a friend; make_unique could not reach it.
  auto child = std::unique_ptr<Child>(new Child());
  const std::string base = std::filesystem::path(args[0]).filename().string();
  // The file lies beside the data root, in the wall's folder. The seventh program started by this
  // process, sh on PC 2, writes to "pc2-6-sh.out".
  child->out_ = dataRoot_.parent_path() / ("pc" + std::to_string(index_) + "-" + std::to_string(g_childSeq++) + "-" + base + ".out");
  const int outFd = ::open(child->out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int netFd = ::open((std::string(kNetnsDir) + "/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
  int status[2] = {-1, -1};
  const bool ready = outFd >= 0 && nullFd >= 0 && netFd >= 0 && ::pipe2(status, O_CLOEXEC) == 0;
  const pid_t parent = ::getpid();
  const std::string root = dataRoot_.string();
  // If any descriptor is missing, no fork happens and pid is -1, so the shared clean-up below
  // handles that like a failed fork.
  pid_t pid = ready ? ::fork() : -1;
  if (pid == 0) {
    int err = 0;
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. One that died earlier shows as
    // a changed parent pid, and the child leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    // Blocked signals stay blocked across exec. A harness that blocks SIGTERM, as wallsim's main
    // does, would otherwise pass that on, and Kill(SIGTERM) would have no effect.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(s, SIG_DFL);
    // Joining a time namespace needs a single-threaded process, which a freshly forked child is
    // even when the harness has many threads.
    if (::setns(netFd, CLONE_NEWNET) != 0 || (timeFd_ >= 0 && ::setns(timeFd_, CLONE_NEWTIME) != 0) ||
        ::dup2(nullFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(outFd, 2) < 0 || ::chdir(root.c_str()) != 0) {
      err = errno;
    } else {
      ::execve(path.c_str(), argv.data(), envp.data());
      err = errno;
    }
    (void)!::write(status[1], &err, sizeof err);
    ::_exit(127);
  }
  // The parent's copy of the status pipe's write end must go as well, or the read below would
  // never see the end of the pipe.
  for (int fd : {outFd, nullFd, netFd, status[1]})
    if (fd >= 0) ::close(fd);
  if (pid < 0) {
    if (status[0] >= 0) ::close(status[0]);
    return nullptr;
  }
  child->pid_ = pid;
  // The status pipe closes on exec; an errno in it means the program never ran.
  int err = 0;
  ssize_t n;
  while ((n = ::read(status[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(status[0]);
  // The failed child is reaped here, and pid_ is reset so that ~Child does not signal a pid that
  // is no longer ours.
  if (n > 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    child->pid_ = -1;
    return nullptr;
  }
  // Where the kernel offers no pidfd this is -1, and Wait falls back to short sleeps.
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return child;
}

// ---- Wall ----

std::string Wall::Unavailable() {
  if (::geteuid() != 0) return "a simulated wall needs root for its network namespaces (run as root to include it)";
  return {};
}

void Wall::SweepStale() {
  // Names are gathered first, so the folder is not changed while it is being read.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(kNetnsDir)) {
    while (dirent* e = ::readdir(d))
      if (OwnerGone(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  for (const auto& n : names) DeleteNetns(n);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(ec), ec))
    if (OwnerGone(e.path().filename().string())) std::filesystem::remove_all(e.path(), ec);
}

Wall::Wall(const WallOptions& opt) {
  if (std::string why = Unavailable(); !why.empty()) {
    error_ = why;
    return;
  }
  SweepStale();
  // Gives names like "tlwall-4321.987654-0". The namespaces and the folder start with it, so
  // OwnerGone can parse them.
  name_ = kPrefix + OwnerTag() + "-" + std::to_string(g_wallSeq++);
  if (!Build(opt)) {
    Teardown();
    // A wall that failed has Size() 0, so no caller reaches a half-made PC.
    pcs_.clear();
  }
}

Wall::~Wall() { Teardown(); }

bool Wall::Build(const WallOptions& opt) {
  std::vector<PcOptions> pcOpts = opt.pc;
  // opt.pcs counts only when no PC is described singly; a negative count becomes 0.
  if (pcOpts.empty()) pcOpts.resize(static_cast<size_t>(std::max(0, opt.pcs)));
  if (pcOpts.size() > 250) {
    error_ = "a wall has at most 250 PCs";
    return false;
  }
  std::string err;
  auto ip = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    if (RunProgram(args, &err) == 0) return true;
    std::string cmd;
    for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
    error_ = "failed: " + cmd + (err.empty() ? "" : ": " + err);
    while (!error_.empty() && error_.back() == '\n') error_.pop_back();
    return false;
  };

  std::error_code ec;
  folder_ = std::filesystem::temp_directory_path(ec) / name_;
  std::filesystem::create_directories(folder_, ec);
  if (ec) {
    error_ = "cannot make " + folder_.string() + ": " + ec.message();
    return false;
  }
  broadcast_ = opt.subnet + ".255";
  hub_ = name_ + "-hub";
  if (!ip({"netns", "add", hub_})) return false;
  InNetns(hub_, QuietNamespace);
  // Zero forward delay and no spanning tree let a port pass frames as soon as it is up.
  if (!ip({"-n", hub_, "link", "set", "lo", "up"}) ||
      !ip({"-n", hub_, "link", "add", "name", kBridge, "type", "bridge", "forward_delay", "0", "stp_state", "0"}))
    return false;

  bool anyShaped = false;
  // One shaped link is enough to need finished checksums on every connected PC, because frames
  // from an unshaped PC pass the shaper on their way to the shaped one.
  for (const auto& o : pcOpts) anyShaped = anyShaped || (o.connected && o.link.Active());

  for (size_t i = 0; i < pcOpts.size(); ++i) {
    auto pc = std::make_unique<Pc>();
    pc->index_ = static_cast<int>(i);
    pc->opt_ = pcOpts[i];
    pc->netns_ = name_ + "-pc" + std::to_string(i);
    pc->address_ = opt.subnet + "." + std::to_string(i + 1);
    pc->broadcast_ = broadcast_;
    pc->mac_ = Mac(static_cast<int>(i));
    pc->busPrefix_ = name_ + "-pc" + std::to_string(i) + "-";
    pc->dataRoot_ = folder_ / ("pc" + std::to_string(i));
    std::filesystem::create_directories(pc->dataRoot_, ec);
    Pc& p = *pc;
    // Stored before its namespace is made, so Teardown finds it if a later step fails. The Pc
    // itself stays on the heap, so p remains valid as the vector grows.
    pcs_.push_back(std::move(pc));
    if (p.opt_.clock.Active()) p.SetClock(p.opt_.clock);
    if (!ip({"netns", "add", p.netns_})) return false;
    InNetns(p.netns_, QuietNamespace);
    if (!ip({"-n", p.netns_, "link", "set", "lo", "up"})) return false;
    if (p.opt_.clockOffset.count() != 0 && !MakeTimeNamespace(p)) return false;
    if (!p.opt_.connected) continue;

    const std::string mtu = std::to_string(p.opt_.mtu);
    const std::string port = p.HubPort();
    // The pair is made from the hub with its far end placed directly in the PC's namespace,
    // already carrying its final name and MAC.
    if (!ip({"-n", hub_, "link", "add", "name", port, "mtu", mtu, "type", "veth", "peer", "name", p.opt_.ifname,
             "address", p.mac_, "mtu", mtu, "netns", p.netns_}) ||
        !ip({"-n", p.netns_, "addr", "add", p.address_ + "/24", "broadcast", broadcast_, "dev", p.opt_.ifname}) ||
        !ip({"-n", p.netns_, "link", "set", p.opt_.ifname, "up"}))
      return false;
    if (anyShaped) {
      bool ok = false;
      InNetns(p.netns_, [&] { ok = ChecksumsInSoftware(p.opt_.ifname); });
      if (!ok) {
        error_ = "cannot turn off checksum offload on " + p.opt_.ifname;
        return false;
      }
    }
    if (p.opt_.link.Active()) {
      // PC port -> shaper -> s<i> ==veth== q<i> -> bridge
      const std::string s = "s" + std::to_string(i), q = "q" + std::to_string(i);
      // The port is not attached to the bridge here; only q is, so frames have no way past the
      // shaper.
      if (!ip({"-n", hub_, "link", "add", "name", s, "mtu", mtu, "type", "veth", "peer", "name", q, "mtu", mtu}) ||
          !ip({"-n", hub_, "link", "set", q, "master", kBridge}) || !ip({"-n", hub_, "link", "set", q, "up"}) ||
          !ip({"-n", hub_, "link", "set", s, "up"}) || !ip({"-n", hub_, "link", "set", port, "up"}))
        return false;
      // The last argument depends on the index alone (17, 7936, 15855 and so on), so it differs
      // between PCs and repeats from run to run.
      auto shaper = std::make_unique<LinkShaper>(hub_, port, s, p.opt_.link, static_cast<uint32_t>(i * 7919 + 17));
      if (!shaper->Error().empty()) {
        error_ = "link shaper of pc" + std::to_string(i) + ": " + shaper->Error();
        return false;
      }
      shapers_.push_back(std::move(shaper));
    } else if (!ip({"-n", hub_, "link", "set", port, "master", kBridge}) || !ip({"-n", hub_, "link", "set", port, "up"})) {
      return false;
    }
  }
  if (!ip({"-n", hub_, "link", "set", kBridge, "up"})) return false;

  // A veth end reports carrier a moment after "up"; a wall is ready when every link is.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const auto& pc : pcs_) {
    if (!pc->opt_.connected) continue;
    bool up = false;
    while (!up) {
      // The flag must be read inside the PC, so each try runs on a fresh thread there. The ten
      // seconds are shared by all PCs, not granted to each.
      pc->RunInside([&] { up = Running(pc->opt_.ifname); });
      if (up) break;
      if (std::chrono::steady_clock::now() > end) {
        error_ = pc->netns_ + ": " + pc->opt_.ifname + " has no carrier";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

// A time namespace takes its offsets before any process enters it: a short-lived helper
// makes one for its children, writes the offsets, and the wall keeps it open by its fd.
bool Wall::MakeTimeNamespace(Pc& pc) {
  const int64_t ns = pc.opt_.clockOffset.count();
  int64_t sec = ns / 1000000000, nsec = ns % 1000000000;
  // The kernel wants nanoseconds from 0 to 999,999,999. An offset of -1.5 s divides into -1 and
  // -500,000,000, which becomes -2 and 500,000,000.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  char text[128];
  const int len = std::snprintf(text, sizeof text, "monotonic %lld %lld\nboottime %lld %lld\n", static_cast<long long>(sec),
                                static_cast<long long>(nsec), static_cast<long long>(sec), static_cast<long long>(nsec));
  // One pipe brings the helper's result up; the other holds the helper alive until its namespace
  // has been opened through /proc.
  int up[2], down[2];
  if (::pipe2(up, O_CLOEXEC) != 0) return false;
  if (::pipe2(down, O_CLOEXEC) != 0) {
    ::close(up[0]);
    ::close(up[1]);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    char r = 'e';
    // unshare leaves the helper itself in its old time namespace and prepares the new one for its
    // children, hence time_for_children below.
    if (::unshare(CLONE_NEWTIME) == 0) {
      const int fd = ::open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
      if (fd >= 0 && ::write(fd, text, static_cast<size_t>(len)) == len) r = 'k';
    }
    (void)!::write(up[1], &r, 1);
    char c;
    (void)!::read(down[0], &c, 1);
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  char r = 'e';
  // If the helper dies early the read returns 0 and r stays 'e', so its /proc entry is not opened.
  if (pid > 0 && ::read(up[0], &r, 1) == 1 && r == 'k')
    pc.timeFd_ = ::open(("/proc/" + std::to_string(pid) + "/ns/time_for_children").c_str(), O_RDONLY | O_CLOEXEC);
  ::close(up[0]);
  ::close(down[1]);
  // By now the other pipe is closed, which ends the helper's blocking read, so this wait finishes.
  if (pid > 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (pc.timeFd_ < 0) {
    error_ = pc.netns_ + ": cannot make a time namespace with the clock offset (kernel without time namespaces?)";
    return false;
  }
  return true;
}

void Wall::Teardown() {
  // Shapers go first, while the hub interfaces they were given still exist. The folder goes last,
  // after the programs writing into it were killed along with their namespaces. After a failed
  // Build the destructor runs this again; names already gone are simply passed over.
  shapers_.clear();
  for (auto& pc : pcs_) {
    if (pc->timeFd_ >= 0) ::close(pc->timeFd_);
    pc->timeFd_ = -1;
    DeleteNetns(pc->netns_);
  }
  if (!hub_.empty()) DeleteNetns(hub_);
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

}  // namespace wallsim
