#include "fetchclient/DownloadTemp.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fetchclient/FileReceiver.h"
#include "platform/DebugOut.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = ".dl-";
constexpr std::string_view kTempSuffix = ".part";

std::mutex g_hookMutex;
DownloadFileOpFn g_hook;

// Held while this process makes a temporary (until it is locked) and while it sweeps: its
// own sweep never finds one of its temporaries not yet locked.
std::mutex& TempMutex() {
  static std::mutex m;
  return m;
}

bool ReadNumber(std::string_view text, long long& out) {
  if (text.empty() || text.size() > 18) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc();
}

// Whether pid is a running process of this user: another user's process with that number
// cannot have written a file this user owns.
bool LiveProcessOfOurs(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno != ESRCH && errno != EPERM;
  struct stat st {};
  const std::string proc = "/proc/" + std::to_string(pid);
  if (::stat(proc.c_str(), &st) != 0) return true;  // cannot tell: keep its file
  return st.st_uid == ::geteuid();
}

// The names of a folder's entries that `keep` takes (the folder's descriptor stays open).
template <typename Keep>
std::vector<std::string> NamesIn(int dir, Keep keep) {
  std::vector<std::string> names;
  int it = ::dup(dir);
  if (it < 0) return names;
  DIR* d = ::fdopendir(it);
  if (d == nullptr) {
    ::close(it);
    return names;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d))
    if (keep(*e)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

std::vector<std::string> TempNamesIn(int dir) {
  return NamesIn(dir, [](const dirent& e) {
    pid_t pid = 0;
    return DownloadTemp::ParseName(e.d_name, pid);
  });
}

std::vector<std::string> SubfolderNames(int dir) {
  return NamesIn(dir, [](const dirent& e) {
    std::string_view n = e.d_name;
    return n != "." && n != ".." && (e.d_type == DT_DIR || e.d_type == DT_UNKNOWN);
  });
}

int RemoveStaleIn(int dir, const fs::path& shown) {
  int removed = 0;
  for (const std::string& name : TempNamesIn(dir)) {
    pid_t pid = 0;
    DownloadTemp::ParseName(name, pid);
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != ::geteuid()) {
      TL_DBG("keep %s: owned by user %u, not ours\n", (shown / name).c_str(), static_cast<unsigned>(st.st_uid));
      continue;
    }
    if (pid != ::getpid() && LiveProcessOfOurs(pid)) {
      TL_DBG("keep %s: process %d still runs\n", (shown / name).c_str(), static_cast<int>(pid));
      continue;
    }
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat now {};
    // A writer holds its lock until the file is renamed or removed.
    if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      TL_DBG("keep %s: still being written\n", (shown / name).c_str());
      ::close(fd);
      continue;
    }
    if (DownloadFileStep("remove", shown / name) == 0 && ::unlinkat(dir, name.c_str(), 0) == 0) {
      ++removed;
      TL_DBG("removed %s: left by a download that was cut off (%lld bytes)\n", (shown / name).c_str(),
             static_cast<long long>(st.st_size));
    }
    ::close(fd);
  }
  if (removed > 0 && DownloadFileStep("syncfolder", shown) == 0) ::fsync(dir);
  return removed;
}

}  // namespace

void SetDownloadFileOpHook(DownloadFileOpFn fn) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_hook = std::move(fn);
}

int DownloadFileStep(std::string_view op, const fs::path& path) {
  DownloadFileOpFn hook;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    hook = g_hook;
  }
  return hook ? hook(op, path) : 0;
}

bool SyncDownloadFolder(const fs::path& folder) {
  if (int err = DownloadFileStep("syncfolder", folder)) {
    errno = err;
    return false;
  }
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

bool DownloadTemp::ParseName(std::string_view name, pid_t& pid) {
  if (name.size() <= kTempPrefix.size() + kTempSuffix.size() || name.substr(0, kTempPrefix.size()) != kTempPrefix ||
      name.substr(name.size() - kTempSuffix.size()) != kTempSuffix)
    return false;
  std::string_view middle = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  size_t dash = middle.find('-');
  long long p = 0, n = 0;
  if (dash == std::string_view::npos || !ReadNumber(middle.substr(0, dash), p) ||
      !ReadNumber(middle.substr(dash + 1), n) || p <= 0 || p > INT32_MAX)
    return false;
  pid = static_cast<pid_t>(p);
  return true;
}

bool DownloadTemp::Create(const fs::path& localPath) {
  Discard();
  // Fixed length whatever the file's name; unique per process and download.
  static std::atomic<unsigned> counter{0};
  path_ = localPath.parent_path() /
          (std::string(kTempPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) +
           std::string(kTempSuffix));
  if (int err = DownloadFileStep("create", path_)) {
    errno = err;
    return false;
  }
  std::lock_guard<std::mutex> lock(TempMutex());
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    Discard();
    errno = err;
    return false;
  }
  return true;
}

void DownloadTemp::Discard() {
  if (fd_ < 0) return;
  int err = errno;
  // Removed while still locked, so no sweep takes it for a stale one in between.
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  errno = err;
}

namespace {

// Same length and bytes.
bool SameContent(int fd, const fs::path& other) {
  struct stat a {}, b {};
  int o = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
  if (o < 0) return false;
  bool same = ::fstat(fd, &a) == 0 && ::fstat(o, &b) == 0 && S_ISREG(b.st_mode) && a.st_size == b.st_size;
  std::vector<char> x(64 * 1024), y(64 * 1024);
  for (off_t pos = 0; same && pos < a.st_size;) {
    ssize_t n = ::pread(fd, x.data(), x.size(), pos);
    same = n > 0 && ::pread(o, y.data(), static_cast<size_t>(n), pos) == n &&
           std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) == 0;
    pos += n;
  }
  ::close(o);
  return same;
}

}  // namespace

bool DownloadTemp::Commit(const fs::path& localPath) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  // The same bytes already in place stay as they are (a reader keeps its file).
  if (SameContent(fd_, localPath)) {
    Discard();
    return true;
  }
  // The complete copy reaches the disk before it takes the name, and the name before
  // success is told. The lock is held until the rename, so no sweep takes it meanwhile.
  int err = DownloadFileStep("fsync", path_);
  if (err == 0 && ::fsync(fd_) != 0) err = errno;
  if (err == 0 && (err = DownloadFileStep("rename", localPath)) == 0 && ::rename(path_.c_str(), localPath.c_str()) != 0)
    err = errno;
  if (err != 0) {
    Discard();
    errno = err;
    return false;
  }
  ::close(fd_);
  fd_ = -1;
  if (!SyncDownloadFolder(localPath.parent_path())) {
    err = errno;
    TL_DBG("folder of %s not synced: %s\n", localPath.c_str(), std::strerror(err));
    errno = err;
    return false;
  }
  return true;
}

int DownloadTemp::RemoveStale(const fs::path& folder) {
  std::lock_guard<std::mutex> lock(TempMutex());
  int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return 0;
  int removed = RemoveStaleIn(top, folder);
  for (const std::string& name : SubfolderNames(top)) {
    // A link to a folder is not entered: only the folder's own subfolders are ours.
    int sub = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    removed += RemoveStaleIn(sub, folder / name);
    ::close(sub);
  }
  ::close(top);
  return removed;
}

void DownloadTemp::RemoveStaleOnce(const fs::path& folder) {
  static std::mutex m;
  static std::set<fs::path> done;
  fs::path key = folder.lexically_normal();
  {
    std::lock_guard<std::mutex> lock(m);
    if (!done.insert(key).second) return;
  }
  RemoveStale(folder);
}
