#pragma once
// One Xvfb display for the whole test binary, started on first use and ended at exit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

namespace skintest {

inline pid_t& XvfbPid() {
  static pid_t pid = -1;
  return pid;
}

// The display name, or empty when Xvfb is missing or does not come up. Sets DISPLAY.
inline const std::string& VirtualDisplay() {
  static const std::string display = [] {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return std::string();
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int n = 300 + (::getpid() * 7 + attempt * 13) % 600;
      const std::string name = ":" + std::to_string(n);
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists(socket)) continue;
      const char* argv[] = {"/usr/bin/Xvfb", name.c_str(), "-screen", "0", "1280x720x24", "-nolisten", "tcp", nullptr};
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      pid_t pid = -1;
      const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) return std::string();
      // Up when its socket exists; gone when it exited (display taken meanwhile).
      bool up = false;
      for (int i = 0; i < 200 && !up; ++i) {
        if (std::filesystem::exists(socket)) up = true;
        else if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!up) continue;
      XvfbPid() = pid;
      std::atexit([] {
        if (XvfbPid() > 0) {
          ::kill(XvfbPid(), SIGTERM);
          ::waitpid(XvfbPid(), nullptr, 0);
        }
      });
      ::setenv("DISPLAY", name.c_str(), 1);
      return name;
    }
    return std::string();
  }();
  return display;
}

}  // namespace skintest
