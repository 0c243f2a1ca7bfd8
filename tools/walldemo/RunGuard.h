#pragma once
// What keeps a run of the demonstration honest about its output: its hold on the output
// folder (a second run in the same folder is refused while the first one lives), the files
// it failed to write, and whether the folder's disk ran full.
#include <filesystem>
#include <string>

namespace walldemo {

class RunLock {
 public:
  RunLock() = default;
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  // Takes `dir` (created when missing) for this run; false with a message in *err when
  // another run holds it or the folder cannot be used.
  bool Take(const std::filesystem::path& dir, std::string* err);

 private:
  int fd_ = -1;
};

// Name of the lock file a run holds in its output folder.
inline constexpr const char* kRunLockName = ".walldemo.lock";

// Notes a file the run wrote: when !ok, the first such file is kept with the system's reason.
// Returns ok.
bool NoteWrite(bool ok, const std::filesystem::path& file);
// "cannot write <file>: <reason>" for the first write that failed; empty when none did.
std::string WriteFailure();
// "the disk of <dir> is full (<n> KiB free)" when less than `minFree` bytes are left for the
// run there; empty otherwise.
std::string DiskFull(const std::filesystem::path& dir, unsigned long long minFree = 16ull << 20);

}  // namespace walldemo
