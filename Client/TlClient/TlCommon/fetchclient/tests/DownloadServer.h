#pragma once
// Runs the reference download server as a child process for one test.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tltest {

class DownloadServer {
 public:
  // Starts the server on 127.0.0.1 with extra arguments (faults); port 0 picks a free one.
  DownloadServer(const std::filesystem::path& root, const std::filesystem::path& events,
                 std::vector<std::string> extra = {}, int port = 0)
      : events_(events) {
    std::vector<std::string> args = {"python3", TL_DOWNLOAD_SERVER, "--root", root.string(), "--events",
                                     events.string(), "--port", std::to_string(port), "--timeout", "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The first line is "PORT <n>".
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }
  ~DownloadServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  int Port() const { return port_; }
  // The protocol steps the server saw, one per line.
  std::vector<std::string> Events() const {
    std::ifstream in(events_);
    std::vector<std::string> out;
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
  }
  bool Saw(const std::string& line) const {
    for (auto& e : Events())
      if (e == line) return true;
    return false;
  }
  bool SawPrefix(const std::string& prefix) const {
    for (auto& e : Events())
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Waits until the server logged the line (its steps trail the client's).
  bool WaitFor(const std::string& line, int ms = 5000) const { return WaitForCount(line, 1, ms); }
  // Waits until the server logged the line at least n times.
  bool WaitForCount(const std::string& line, size_t n, int ms = 5000) const {
    auto count = [&] {
      size_t c = 0;
      for (auto& e : Events()) c += e == line ? 1 : 0;
      return c;
    };
    for (int i = 0; i < ms / 20; ++i) {
      if (count() >= n) return true;
      ::usleep(20000);
    }
    return count() >= n;
  }

 private:
  std::filesystem::path events_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tltest
