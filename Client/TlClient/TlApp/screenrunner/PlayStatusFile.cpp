/*
 * Sets one key of an INI profile by reading the whole file, changing its lines in memory and
 * putting a new file in its place. WriteProfileValue takes the process mutex and then the folder
 * lock, and holds both from the read to the rename; ReadLines and SetValue do the steps between.
 * WriteKey finds the status file's path and stops when the file does not exist. A failure before
 * the rename leaves the old file as it was.
 */
#include "PlayStatusFile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <platform/FileWrite.h>
#include <platform/Paths.h>

namespace fs = std::filesystem;

namespace {

// Threads of this process; the folder's flock keeps other processes out.
std::mutex g_writeLock;

// Locks the folder and not the file, because each write renames a new file into place and a lock
// on the replaced one would no longer keep the next writer out. The constructor blocks until the
// lock is granted; the caller must check Locked(), as opening or locking can fail.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& dir) {
    m_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) return;
    int rc;
    do {
      rc = ::flock(m_fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    m_locked = rc == 0;
  }
  ~FolderLock() {
    if (m_fd >= 0) ::close(m_fd);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool Locked() const { return m_locked; }

 private:
  int m_fd = -1;
  bool m_locked = false;
};

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Splits at line feeds and drops one trailing carriage return, so "a\r\nb\r\n" gives "a" and "b"
// with no empty last line. mode keeps the caller's default when fstat fails.
bool ReadLines(const std::string& path, std::vector<std::string>* lines, mode_t* mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) == 0) *mode = st.st_mode & 07777;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string l = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines->push_back(std::move(l));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return true;
}

// Replaces the key's line in the first section of that name, comparing names without regard to
// case. A missing key is inserted at the section's end: with [A], x=1, [B], a new y for A goes in
// at index 2, before [B]. A missing section is appended first. Other lines stay untouched.
void SetValue(std::vector<std::string>* lines, const std::string& section, const std::string& key,
              const std::string& value) {
  bool inSection = false;
  size_t sectionEnd = std::string::npos;
  for (size_t i = 0; i < lines->size(); ++i) {
    std::string t = Trim((*lines)[i]);
    if (!t.empty() && t.front() == '[') {
      if (inSection) {
        sectionEnd = i;
        break;
      }
      inSection = t.size() > 2 && strcasecmp(Trim(t.substr(1, t.find(']') - 1)).c_str(), section.c_str()) == 0;
      if (inSection) sectionEnd = lines->size();
      continue;
    }
    size_t eq = t.find('=');
    if (inSection && eq != std::string::npos && strcasecmp(Trim(t.substr(0, eq)).c_str(), key.c_str()) == 0) {
      (*lines)[i] = key + "=" + value;
      return;
    }
  }
  if (sectionEnd == std::string::npos) {
    lines->push_back("[" + section + "]");
    sectionEnd = lines->size();
  }
  lines->insert(lines->begin() + static_cast<long>(sectionEnd), key + "=" + value);
}

}  // namespace

bool WriteProfileValue(const std::string& path, const std::string& section, const std::string& key,
                       const std::string& value) {
  const fs::path dir = fs::path(path).parent_path();
  std::lock_guard<std::mutex> g(g_writeLock);
  FolderLock folder(dir);
  if (!folder.Locked()) return false;
  std::vector<std::string> lines;
  mode_t mode = 0644;
  if (!ReadLines(path, &lines, &mode)) return false;
  SetValue(&lines, section, key, value);
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  // A temporary of its own per write: a crash leaves the old file or the new one, never a
  // file another writer is still filling.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  // mkstemp creates the file with owner-only access, so the old mode is set again. The data is
  // synced before the rename, so the name never points to unwritten content.
  bool ok = ::fchmod(fd, mode) == 0 && plat::WriteAll(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  plat::SyncFolder(dir);
  return true;
}

namespace playstatus {

WriteResult WriteKey(const std::string& statusFolder, const std::string& section, const std::string& key,
                     const std::string& value) {
  std::optional<fs::path> file = plat::ConfineName(plat::MapWindowsPath(statusFolder), kFileName);
  std::error_code ec;
  if (!file || !fs::exists(*file, ec)) return WriteResult::kNoFile;
  return WriteProfileValue(file->string(), section, key, value) ? WriteResult::kWritten : WriteResult::kFailed;
}

}  // namespace playstatus
