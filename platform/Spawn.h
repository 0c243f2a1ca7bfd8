#pragma once
// Starting other programs: posix_spawn with an argv, never through a shell.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct SpawnOptions {
  // Standard input, output and error to /dev/null instead of the caller's.
  bool nullStdio = false;
  // Look a path without "/" up in PATH, as a program start does (never through a shell).
  bool searchPath = false;
  // The child's current folder; empty: the caller's.
  std::string workDir;
};

// Starts path with argv (argv[0] included; empty argv gives {path}). The child's pid,
// or -1 with the last error set (a missing program fails here, not in the child).
pid_t SpawnProcess(const std::string& path, const std::vector<std::string>& argv, const SpawnOptions& options = {});

// The executable file that a program start finds for name: name itself when it holds a
// "/", else the first executable regular file of that name in PATH (the system's default
// path when PATH is unset). Empty with the last error set when there is none.
std::string FindProgram(const std::string& name);

// Waits up to timeoutMs (forever when negative) for the child to end. Its exit code
// (128 + signal when killed); nullopt when it still runs or can't be waited for.
std::optional<int> WaitProcess(pid_t pid, long timeoutMs);

// The child is reaped in the background when it ends; the caller forgets it.
void ReleaseProcess(pid_t pid);

// Splits a command line the way the Windows C run-time does: blanks
// separate, double quotes group, backslashes escape quotes only before a quote.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

}  // namespace plat
