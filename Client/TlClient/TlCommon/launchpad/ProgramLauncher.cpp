/*
 * Starts programs and opens documents as child processes, then either waits for the child or
 * releases its pid. ShellExecuteW decides between running a file and passing it to the desktop
 * opener; CreateProcessW runs a given path with its own argument list and retries failed starts.
 * Both ignore `show`, and their result tells nothing about the child's exit code.
 */
#include "ProgramLauncher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <platform/DebugOut.h>
#include <platform/LastError.h>
#include <platform/Spawn.h>

namespace {
constexpr int kCreateAttempts = 3;
constexpr int kShellWaitStepMs = 500;
// Opens documents by their type, as the desktop does.
constexpr const char* kOpener = "xdg-open";

// A name without a slash counts as a program with no look at the disk. With a slash it must be a
// regular file, since directories can pass the execute check too.
bool IsProgram(const std::string& file) {
  if (file.find('/') == std::string::npos) return true;  // looked up in PATH
  struct stat st{};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}
}  // namespace

bool ProgramLauncher::ShellExecuteW(std::string_view fileView, std::string_view parameters, bool wait, int show) {
  (void)show;
  std::string file(fileView);
  if (file.empty()) return false;
  std::vector<std::string> argv;
  pid_t pid;
  plat::SpawnOptions opts;
  opts.searchPath = true;
  if (IsProgram(file)) {
    argv.push_back(file);
    for (auto& a : plat::SplitCommandLine(parameters)) argv.push_back(std::move(a));
    pid = plat::SpawnProcess(file, argv, opts);
  } else if (!std::filesystem::exists(file)) {
    plat::SetLastError(plat::kErrorFileNotFound);
    return false;
  } else {
    // A document: its parameters mean nothing to the opener.
    pid = plat::SpawnProcess(kOpener, {kOpener, file}, opts);
  }
  if (pid < 0) return false;
  if (!wait) {
    plat::ReleaseProcess(pid);
    return true;
  }
  // Polls with a zero timeout, where a timeout means the child still runs and any other error ends
  // the loop. The error is read before the sleep, next to the call that set it. Because the sleep
  // precedes both returns, even a child that has already ended costs one 500 ms step.
  for (;;) {
    auto code = plat::WaitProcess(pid, 0);
    bool failed = !code && plat::GetLastError() != plat::kWaitTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(kShellWaitStepMs));
    if (code) return true;
    if (failed) return false;
  }
}

bool ProgramLauncher::CreateProcessW(std::string_view applicationPath, std::string_view commandLine,
                                     unsigned short show, bool wait) {
  (void)show;
  if (applicationPath.empty() || commandLine.empty()) return false;
  std::string path(applicationPath);
  // The command line supplies the whole argv, program name included; `path` alone picks the file
  // to run.
  std::vector<std::string> argv = plat::SplitCommandLine(commandLine);
  if (argv.empty()) return false;
  plat::SpawnOptions opts;
  opts.nullStdio = true;
  pid_t pid = -1;
  // Stops at the first success; failed attempts follow each other without a pause.
  for (int attempt = 1; attempt <= kCreateAttempts && pid < 0; ++attempt) {
    pid = plat::SpawnProcess(path, argv, opts);
    if (pid < 0)
      plat::DebugPrintf("CreateProcessW: attempt %d to start %s failed (%u)\n", attempt, path.c_str(),
                        plat::GetLastError());
  }
  if (pid < 0) return false;
  if (wait)
    plat::WaitProcess(pid, -1);
  else
    plat::ReleaseProcess(pid);
  return true;
}
