// The programs of the demonstration (player, agent, wall server) as child processes, the
// virtual displays of the windowed players and the resource use of a process.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Demo.h"

// Last: its macros (None, Status, ...) must not meet the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace walldemo {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each quote inside closes the string, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'.
std::string ShellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// ---- Program ----

std::unique_ptr<Program> Program::Start(const std::string& netns, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env, const fs::path& dir,
                                        const fs::path& outFile, bool withStdin) {
  if (args.empty()) return nullptr;
  std::vector<std::string> all;
  // ip netns exec replaces itself with the command, so the pid from fork is still the program's
  // own.
  if (!netns.empty()) all = {"ip", "netns", "exec", netns};
  all.insert(all.end(), args.begin(), args.end());
  // Everything the child needs is made before fork.
  std::vector<std::string> envText;
  // An inherited variable is dropped when env names it too, so the child sees one value:
  // DISPLAY=:70 in env removes an inherited DISPLAY=:0. Names repeated within env itself are not
  // merged.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e, name = kv.substr(0, kv.find('='));
    bool over = false;
    for (const auto& x : env) over = over || x.substr(0, x.find('=')) == name;
    if (!over) envText.push_back(kv);
  }
  envText.insert(envText.end(), env.begin(), env.end());
  // These arrays point into the strings of all and envText, so neither vector may change from here
  // until the exec.
  std::vector<char*> argv, envp;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Close-on-exec keeps the original descriptors out of the program; the copies dup2 makes as 0, 1
  // and 2 lose that flag and survive. A child holding the pipe's write end would never see end of
  // file on its stdin.
  const int outFd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in[2] = {-1, -1};
  const int inFd = withStdin ? (::pipe2(in, O_CLOEXEC) == 0 ? in[0] : -1) : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (outFd < 0 || inFd < 0) {
    for (int fd : {outFd, inFd, in[1]})
      if (fd >= 0) ::close(fd);
    return nullptr;
  }
  const std::string cwd = dir.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a demonstration that dies takes its programs along
    // If the parent died before prctl took effect, no death signal will come, so the child notices
    // its changed parent and leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    // A blocked mask and ignored signals both survive exec; without this reset the program could
    // be deaf to SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
    if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(outFd, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(inFd);
  if (pid < 0) {
    if (in[1] >= 0) ::close(in[1]);
    return nullptr;
  }
  auto p = std::unique_ptr<Program>(new Program());
  p->pid_ = pid;
  p->in_ = in[1];
  p->out_ = outFile;
  return p;
}

// With child_ set, ending the process is left to that object. Otherwise the program is killed and
// reaped here, so no zombie remains.
Program::~Program() {
  if (in_ >= 0) ::close(in_);
  if (child_ || pid_ <= 0 || reaped_) return;
  Kill(SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

pid_t Program::Pid() const { return child_ ? child_->Pid() : pid_; }

bool Program::Kill(int sig) {
  if (child_) return child_->Kill(sig);
  if (pid_ <= 0 || reaped_) return false;
  // The negative pid reaches the whole process group, including helpers the program started. The
  // single pid is the fallback for the moment before the child has run setpgid. Once reaped, the
  // pid may belong to another process, hence the check above.
  return ::kill(-pid_, sig) == 0 || ::kill(pid_, sig) == 0;
}

bool Program::Wait(std::chrono::milliseconds limit) {
  if (child_) return child_->Wait(limit).has_value();
  for (auto end = Clock::now() + limit; !reaped_;) {
    // Polls every 10 ms without blocking, so a limit of zero makes exactly one check. ECHILD means
    // there is nothing left to reap and counts as ended; the exit status is not kept.
    const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    if (reaped_ || Clock::now() >= end) break;
    std::this_thread::sleep_for(10ms);
  }
  return reaped_;
}

bool Program::Running() { return !Wait(0ms); }

std::string Program::Output() const {
  if (child_) return child_->Output();
  std::ifstream f(out_, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Loops because write may take only part of the line; false can therefore mean that a part was
// sent. It needs a Program started with withStdin, and it blocks while the pipe is full.
bool Program::Send(const std::string& line) {
  if (in_ < 0) return false;
  const std::string l = line + "\n";
  for (size_t done = 0; done < l.size();) {
    const ssize_t n = ::write(in_, l.data() + done, l.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Searches everything written since the start, so text from before the call matches as well. A
// limit of zero returns false without looking.
bool Program::WaitOutput(const std::string& text, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    if (Output().find(text) != std::string::npos) return true;
    if (!Running()) return false;
  }
  return false;
}

VirtualDisplay::VirtualDisplay(int width, int height) {
  for (int n = 70; n < 200 && number_ < 0; ++n) {
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock", sock = "/tmp/.X11-unix/X" + std::to_string(n);
    if (fs::exists(lock) || fs::exists(sock)) continue;
    const std::string display = ":" + std::to_string(n), screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      const char* argv[] = {"Xvfb", display.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", nullptr};
      ::execvp("Xvfb", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    if (pid < 0) return;
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      // The socket's appearance is the sign that the server is up; number_ is set only then, which
      // also ends the search.
      if (fs::exists(sock)) {
        number_ = n, pid_ = pid;
        return;
      }
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) break;  // taken meanwhile, or no Xvfb
    }
    if (number_ < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      // Without the binary every further number would fail alike, so the search ends here;
      // otherwise the next number is tried.
      if (!fs::exists("/usr/bin/Xvfb")) return;
    }
  }
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<Image> VirtualDisplay::Shot(const fs::path& scratch) const {
  if (!Ok()) return std::nullopt;
  // Straight from the X server: shots of several displays taken together land within
  // milliseconds of each other, which a program started per shot cannot promise.
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  if (Display* d = XOpenDisplay(Name().c_str())) {
    std::optional<Image> out;
    const Window root = DefaultRootWindow(d);
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, root, &a) && a.width > 0 && a.height > 0) {
      if (XImage* x = XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                                ZPixmap)) {
        // Counts the zero bits below a colour mask: 0xff0000 gives 16, so pixel 0x123456 yields
        // red 0x12. The zero test keeps an empty mask from looping forever.
        auto shift = [](unsigned long mask) {
          int n = 0;
          while (mask != 0 && (mask & 1) == 0) mask >>= 1, ++n;
          return n;
        };
        const int rs = shift(x->red_mask), gs = shift(x->green_mask), bs = shift(x->blue_mask);
        Image img{a.width, a.height, std::vector<uint8_t>(static_cast<size_t>(a.width) * a.height * 3)};
        for (int y = 0; y < a.height; ++y)
          for (int xx = 0; xx < a.width; ++xx) {
            const unsigned long p = XGetPixel(x, xx, y);
            uint8_t* o = img.At(xx, y);
            o[0] = static_cast<uint8_t>((p & x->red_mask) >> rs);
            o[1] = static_cast<uint8_t>((p & x->green_mask) >> gs);
            o[2] = static_cast<uint8_t>((p & x->blue_mask) >> bs);
          }
        XDestroyImage(x);
        out = std::move(img);
      }
    }
    XCloseDisplay(d);
    if (out) return out;
  }
  // Reached when the direct way gave no picture. The display number in the name keeps shots of
  // different displays in one scratch folder apart.
  const fs::path file = scratch / ("shot" + std::to_string(number_) + ".ppm");
  const std::string cmd = "gst-launch-1.0 -q ximagesrc display-name=" + Name() +
                          " num-buffers=1 use-damage=false show-pointer=false ! videoconvert ! video/x-raw,format=RGB ! "
                          "pnmenc ! filesink location=" + ShellQuoted(file.string()) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return ReadPpm(file);
}

std::optional<Usage> ProcessUsage(pid_t pid) {
  Usage u;
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(st, line);)
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::atol(line.c_str() + 6);
  // A status file that could not be opened never reaches end of file, so a vanished process gives
  // nullopt rather than zeros.
  if (!st.eof()) return std::nullopt;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return std::nullopt;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++u.files;
  ::closedir(d);
  return u;
}

}  // namespace walldemo
