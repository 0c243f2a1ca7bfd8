#pragma once
// Programs the window tests start: a tool run to its end, and a program whose output is
// read line by line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace skintest {

// Runs a program to its end; its exit code, -1 when it could not start or was killed.
inline int RunTool(std::vector<std::string> args, bool quiet = true) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program with one of its outputs (stdout by default) on a pipe, read line by line.
// Safe to use from several threads at once, one Child each.
class Child {
 public:
  // env: the program's whole environment; empty: this process's.
  bool Start(std::vector<std::string> args, int outputFd = 1, std::vector<std::string> env = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], outputFd);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), env.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    fd_ = fds[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // The next line starting with prefix; empty when the program ends first or the time is up.
  std::string WaitLine(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (next_ < seen.size()) {
        const std::string& l = seen[next_++];
        if (l.rfind(prefix, 0) == 0) return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[1024];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return {};
      partial_.append(buf, static_cast<size_t>(n));
      for (size_t pos; (pos = partial_.find('\n')) != std::string::npos;) {
        seen.push_back(partial_.substr(0, pos));
        partial_.erase(0, pos + 1);
      }
    }
  }
  // Every line until the program closes its output.
  std::string All() {
    WaitLine("\x01");
    std::string out;
    for (auto& l : seen) out += l + "\n";
    return out;
  }
  // Its exit code, -1 when killed.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Ends it at once, as a power failure would.
  void Kill() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGKILL);
    Wait();
  }
  // Whether it ended (reaped here when it did).
  bool Ended() {
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  pid_t Pid() const { return pid_; }
  std::vector<std::string> seen;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  size_t next_ = 0;
  std::string partial_;
};

}  // namespace skintest
