#include "PopCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <system_error>
#include <thread>

#include "platform/DebugOut.h"
#include "platform/FileWrite.h"
#include "platform/Paths.h"

namespace bridge {

namespace fs = std::filesystem;

namespace {

bool IsCsv(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  std::string lower;
  for (char c : ext) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "csv";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One file, opened without following a link and checked to be regular once open, written
// beside its destination and renamed over it, so a link planted there is replaced, never
// followed.
bool CopyOne(int dirFd, const std::string& name, const fs::path& target) {
  Fd in(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  fs::path temp = target;
  temp += ".part";
  std::error_code ec;
  fs::remove(temp, ec);
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !plat::WriteAll(out.get(), buf, static_cast<size_t>(n)))) {
      fs::remove(temp, ec);
      return false;
    }
    if (n == 0) break;
  }
  fs::rename(temp, target, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

}  // namespace

int CopyPopFiles(std::string_view folder, const fs::path& dest) {
  if (folder.empty()) return 0;
  const bool windowsForm = folder.find('\\') != std::string_view::npos ||
                           (folder.size() >= 2 && folder[1] == ':' && std::isalpha(static_cast<unsigned char>(folder[0])));
  const fs::path src = windowsForm ? plat::MapWindowsPath(folder) : fs::path(std::string(folder));
  Fd dir(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    plat::DebugPrintf("bridge: proof-of-play folder %s cannot be read\n", src.c_str());
    return 0;
  }
  int copied = 0;
  std::error_code ec;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only what the entry itself is counts: a link to a csv file is not copied.
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && IsCsv(name)) {
      // The name from its last '\' on, as the peer's own system would take it.
      const std::string destName = name.substr(name.rfind('\\') + 1);
      std::optional<fs::path> target = plat::ConfineName(dest, destName);
      if (target && target->filename() == destName && CopyOne(dir.get(), name, *target)) {
        ++copied;
      } else {
        plat::DebugPrintf("bridge: proof-of-play file %s not copied\n", name.c_str());
      }
    }
    std::this_thread::yield();
  }
  return copied;
}

}  // namespace bridge
