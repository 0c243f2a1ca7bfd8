#pragma once
// Starts the test peer program beside the test binary, with pipes on its standard
// input and output; closing its input ends it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class PeerProcess {
 public:
  // asUser: run the peer under that user and group id (needs root); -1 for our own.
  // wrapper: a program (full path) that runs the peer in place of itself, with its
  // own arguments first.
  explicit PeerProcess(std::vector<std::string> args, int asUser = -1, std::vector<std::string> wrapper = {}) {
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    std::string peer = (self.parent_path() / "pipepost_peer").string();
    // Another user may not reach the build folder (a checkout below /root): run a copy
    // of the peer and its libraries from a folder anyone can read.
    if (asUser >= 0) peer = CopyForOthers(self.parent_path()).value_or(peer);
    std::string exe = wrapper.empty() ? peer : wrapper[0];
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    for (auto& w : wrapper) argv.push_back(w.data());
    argv.push_back(peer.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (asUser < 0) {
      if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    } else {
      // Only async-signal-safe calls between fork and exec.
      pid_ = fork();
      if (pid_ == 0) {
        if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || setgroups(0, nullptr) != 0 || setgid(asUser) != 0 ||
            setuid(asUser) != 0)
          _exit(126);
        execve(exe.c_str(), argv.data(), environ);
        _exit(127);
      }
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~PeerProcess() {
    Stop();
    if (!copyDir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(copyDir_, ec);
    }
  }

  // True once the peer printed READY within the limit.
  bool WaitReady(int ms = 10000) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(stdout_, &c, 1) != 1) return false;
      if (c == '\n') {
        if (line == "READY") return true;
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    return false;
  }

  // Ends the peer: its input closes; after 5 s it is killed. Returns its exit status.
  int Stop() {
    if (pid_ <= 0) return -1;
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        Cleanup();
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    Cleanup();
    return status;
  }

 private:
  std::optional<std::string> CopyForOthers(const std::filesystem::path& bin) {
    namespace fs = std::filesystem;
    char t[] = "/tmp/tl-peer-XXXXXX";
    if (::mkdtemp(t) == nullptr) return std::nullopt;
    copyDir_ = t;
    std::error_code ec;
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(copyDir_, readable, ec);
    for (const char* name : {"pipepost_peer", "libpipepost.so", "libplatform.so"}) {
      fs::copy_file(bin / name, copyDir_ / name, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::nullopt;
      fs::permissions(copyDir_ / name, readable, ec);
    }
    return (copyDir_ / "pipepost_peer").string();
  }
  void Cleanup() {
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::filesystem::path copyDir_;
};
