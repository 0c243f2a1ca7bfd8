/*
 * Finds, starts and waits for child programs, and splits Windows-style command lines into
 * arguments. SpawnProcess resolves the program, through FindProgram if asked, and returns a pid
 * that the caller then owns. Each such pid should end in either a WaitProcess that returns an exit
 * code or one ReleaseProcess, since an ended child stays a zombie until it is reaped. Failures to
 * find or start a program are reported through the last error.
 */
#include "platform/Spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/LastError.h"

extern char** environ;

namespace plat {

std::string FindProgram(const std::string& name) {
  if (name.empty()) {
    SetLastError(kErrorInvalidParameter);
    return {};
  }
  // Returned without a look at the disk, so a wrong path shows up only when the start fails.
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  if (const char* env = std::getenv("PATH")) {
    path = env;
  } else {
    // The first call only asks for the size, which includes the closing NUL; the second resize
    // cuts that off again.
    const size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      path.resize(n);
      ::confstr(_CS_PATH, path.data(), n);
      path.resize(n - 1);
    }
  }
  // Turns to EACCES once a file of that name is found but may not be executed, so the caller can
  // tell this from a missing program.
  int error = ENOENT;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry is the current folder.
    std::string dir = end > start ? path.substr(start, end - start) : ".";
    start = end + 1;
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) != 0) {
      error = EACCES;
      continue;
    }
    // Relative entries mean the caller's folder, also for a child that starts elsewhere.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(candidate, ec);
    return ec ? candidate : absolute.string();
  }
  SetLastErrorFromErrno(error);
  return {};
}

pid_t SpawnProcess(const std::string& path, const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (path.empty()) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  std::vector<std::string> args = argv.empty() ? std::vector<std::string>{path} : argv;
  std::vector<char*> cargv;
  // cargv points into the strings of args, so args must stay alive and unchanged until posix_spawn
  // returns.
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  // The program is found here, so the start never falls back on a shell and a missing
  // program fails in the caller.
  const std::string program = options.searchPath ? FindProgram(path) : path;
  if (program.empty()) return -1;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // This runs in the child before the program is started, so a relative program path with a slash
  // is looked up from workDir.
  if (!options.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.workDir.c_str());
  if (options.nullStdio) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling, whatever the caller ignores.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec, so signals blocked in the calling thread would otherwise stay
  // blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) {
    SetLastErrorFromErrno(rc);
    return -1;
  }
  return pid;
}

// A child killed by signal 9 gives 128 + 9 = 137, which can't be told from a plain exit with 137.
static int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// An exit code is handed out once: success reaps the child, and the system may reuse its pid.
// After a timeout the child still runs and remains the caller's to wait for or release.
std::optional<int> WaitProcess(pid_t pid, long timeoutMs) {
  // waitpid takes 0 and negative ids to mean a group or any child, and could reap one that belongs
  // to another caller.
  if (pid <= 0) return std::nullopt;
  int status = 0;
  if (timeoutMs < 0) {
    for (;;) {
      pid_t r = waitpid(pid, &status, 0);
      if (r == pid) return ExitCodeOf(status);
      if (r < 0 && errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return std::nullopt;
    }
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The child is looked at before the clock, so a timeout of 0 polls exactly once.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return ExitCodeOf(status);
    if (r < 0 && errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= end) {
      SetLastError(kWaitTimeout);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ReleaseProcess(pid_t pid) {
  if (pid <= 0) return;
  try {
    // One thread per released child blocks until that child ends. Nobody else may wait for the pid
    // from here on, as only one wait can get the status.
    std::thread([pid] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the child stays a zombie until this process ends.
  }
}

std::vector<std::string> SplitCommandLine(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0, n = s.size();
  while (i < n) {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      if (s[i] == '\\') {
        size_t bs = 0;
        while (i < n && s[i] == '\\') {
          ++bs;
          ++i;
        }
        // Each pair of backslashes before a quote gives one, and an odd one left over makes the
        // quote literal. Three and a quote give \"; two and a quote give \, and the quote is left
        // for the next turn to open or close a group.
        if (i < n && s[i] == '"') {
          arg.append(bs / 2, '\\');
          if (bs % 2) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(bs, '\\');
        }
        continue;
      }
      if (s[i] == '"') {
        // A doubled quote inside quotes stands for one quote.
        if (quoted && i + 1 < n && s[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(s[i++]);
    }
    // A bare pair of quotes also gets here and gives an empty argument. A quote that is never
    // closed runs to the end of the line.
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace plat
