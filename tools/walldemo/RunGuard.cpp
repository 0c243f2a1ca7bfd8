/*
 * Guards a run's output folder with a file lock and gathers the reasons why output could not be
 * written. Take holds the lock through an open descriptor that the destructor closes. NoteWrite
 * and WriteFailure share one message under a mutex, while DiskFull asks the file system afresh on
 * each call.
 */
#include "RunGuard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace walldemo {

namespace fs = std::filesystem;

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool RunLock::Take(const fs::path& dir, std::string* err) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path file = dir / kRunLockName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (err) *err = "cannot use the output folder " + dir.string() + ": " + std::strerror(errno);
    return false;
  }
  // LOCK_NB makes a second run fail at once with EWOULDBLOCK instead of waiting for the first to
  // end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before pread and close, which may overwrite errno.
    const int e = errno;
    char pid[32] = {};
    const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
    ::close(fd);
    if (e == EWOULDBLOCK) {
      if (err)
        *err = "another run is using " + dir.string() + (n > 0 ? " (process " + std::string(pid, strcspn(pid, "\n")) + ")" : "") +
               "; wait for it to end, or give this one another folder with --out";
    } else if (err) {
      *err = "cannot lock the output folder " + dir.string() + ": " + std::strerror(e);
    }
    return false;
  }
  const std::string me = std::to_string(::getpid()) + "\n";
  // Emptied before the write, so a shorter pid leaves no digits of a longer one behind it.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, me.data(), me.size(), 0) != static_cast<ssize_t>(me.size())) {
    // The pid is only for the message of a run refused; the lock holds without it.
  }
  // The descriptor stays open because closing it would give up the lock.
  fd_ = fd;
  return true;
}

namespace {
std::mutex g_writeMu;
std::string g_writeFailure;
}  // namespace

bool NoteWrite(bool ok, const fs::path& file) {
  if (ok) return true;
  // Read before anything else here can change errno, so call this straight after the write that
  // failed.
  const int e = errno;
  std::lock_guard<std::mutex> lock(g_writeMu);
  if (g_writeFailure.empty())
    g_writeFailure = "cannot write " + file.string() + (e != 0 ? std::string(": ") + std::strerror(e) : std::string());
  return false;
}

std::string WriteFailure() {
  std::lock_guard<std::mutex> lock(g_writeMu);
  return g_writeFailure;
}

std::string DiskFull(const fs::path& dir, unsigned long long minFree) {
  struct statvfs st{};
  if (::statvfs(dir.c_str(), &st) != 0) return {};
  // f_bavail counts what unprivileged users may still take, in units of f_frsize: 4095 blocks of
  // 4096 bytes are 16380 KiB, just under the default limit of 16 MiB.
  const unsigned long long free = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  if (free >= minFree) return {};
  return "the disk of " + dir.string() + " is full (" + std::to_string(free / 1024) + " KiB free)";
}

}  // namespace walldemo
