/*
 * Keeps registry keys and values on disk and answers the open, create, query, set, delete and list
 * calls. Each call that takes a subkey goes through WalkKey, which splits the path, encodes the
 * parts and checks every folder from the registry folder down before handing out the key's folder.
 * FindValue then picks the value's file inside it. No lock or cache is held between calls: each
 * one looks at the disk again, and writers rely on a rename to replace a value in one step.
 */
#include "platform/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "platform/Bytes.h"
#include "platform/DebugOut.h"
#include "platform/FileWrite.h"
#include "platform/LastError.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace plat {
namespace {

// A value file: magic, type, then the value's bytes.
constexpr char kValueMagic[4] = {'T', 'L', 'R', 'V'};
// The 4 magic bytes plus the 32-bit type; a file of exactly this size holds an empty value.
constexpr size_t kValueHeader = 8;
// Value files start with '=', which no encoded key name does; temp files with '.'.
constexpr char kValuePrefix = '=';

// Names become file names: '/', '\', '%', '=', control bytes and a leading '.' are
// written as %XX; everything else (UTF-8 included) stays as it is.
std::string Encode(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    // Escaping a leading dot keeps key folders apart from temp files, and escaping '%' itself
    // keeps Decode unambiguous. "a=b" becomes "a%3Db".
    bool escape = c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '%' || c == '=' || (i == 0 && c == '.');
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes Encode. A '%' without two hex digits after it is copied as it stands, so a file name that
// Encode did not make still decodes to something.
std::string Decode(std::string_view enc) {
  std::string out;
  out.reserve(enc.size());
  for (size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%' && i + 2 < enc.size()) {
      int h = HexDigit(enc[i + 1]), l = HexDigit(enc[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += enc[i];
  }
  return out;
}

// A folder or file of the store may be changed only by us (or root).
bool Trusted(const struct stat& st) {
  // The effective user counts, so a program running as root accepts only what root owns.
  uid_t me = geteuid();
  if (st.st_uid != me && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// 0, kErrorFileNotFound, or kErrorAccessDenied for a folder someone else could change.
uint32_t CheckDir(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow a link, so a link in the place of a folder fails the S_ISDIR test and
  // counts as missing.
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? kErrorFileNotFound : ErrnoToWindows(errno);
  if (!S_ISDIR(st.st_mode)) return kErrorFileNotFound;
  if (!Trusted(st)) {
    DebugPrintf("registry: refusing %s: writable by others or not ours", dir.c_str());
    return kErrorAccessDenied;
  }
  return 0;
}

uint32_t MakeDir(const fs::path& dir) {
  // EEXIST is success because another process may have made the folder first. It also covers a
  // plain file of that name, which WalkKey turns down when it runs CheckDir afterwards.
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return 0;
  return ErrnoToWindows(errno);
}

// Creates the missing folders of dir, each for its owner only to write.
uint32_t MakeDirs(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (cur == cur.root_path()) continue;
    struct stat st {};
    // stat follows links here, so a folder above the registry may be a link. CheckDir looks only
    // at the registry folder and what lies below it.
    if (::stat(cur.c_str(), &st) == 0) continue;
    if (uint32_t e = MakeDir(cur); e != 0) return e;
  }
  return 0;
}

// Cuts at each backslash and drops empty parts: "\A\\B\" gives A and B, and an empty path gives no
// parts, which means the root itself. A bad part only clears ok, so the caller must test it before
// using the list.
std::vector<std::string> SplitKey(std::string_view subKey, bool& ok) {
  std::vector<std::string> parts;
  ok = true;
  size_t start = 0;
  while (start <= subKey.size()) {
    size_t end = subKey.find('\\', start);
    if (end == std::string_view::npos) end = subKey.size();
    std::string_view part = subKey.substr(start, end - start);
    if (part == "." || part == ".." || part.find('\0') != std::string_view::npos) ok = false;
    if (!part.empty()) parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// The entry of dir named enc, an exact match first, else one equal without case that
// passes want.
std::optional<fs::path> FindEntry(const fs::path& dir, const std::string& enc,
                                  const std::function<bool(const std::string&)>& want) {
  // The exact name costs one lstat; only a miss leads to reading the whole folder.
  fs::path exact = dir / enc;
  struct stat st {};
  if (::lstat(exact.c_str(), &st) == 0) return exact;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::optional<fs::path> found;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Names that differ only in ASCII case encode to the same length, since no letter is escaped.
    // The length test thus spares decoding most misfits. When several entries match, the first one
    // readdir returns wins.
    if (n.size() == enc.size() && EqualsNoCase(Decode(n), Decode(enc)) && want(n)) {
      found = dir / n;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Subkeys and values share one folder, and the first character alone tells them apart.
bool IsKeyName(const std::string& n) { return !n.empty() && n[0] != kValuePrefix && n[0] != '.'; }
bool IsValueName(const std::string& n) { return !n.empty() && n[0] == kValuePrefix; }

// The folder of a root inside the registry folder.
fs::path RootDirIn(const fs::path& registry, RegRoot root) {
  return registry / (root == RegRoot::kLocalMachine ? "HKLM" : "HKCU");
}

// Finds (or creates) the key's folder, checking every folder on the way.
uint32_t WalkKey(RegRoot root, std::string_view subKey, bool create, fs::path& out) {
  bool ok = true;
  std::vector<std::string> parts = SplitKey(subKey, ok);
  if (!ok) return kErrorInvalidParameter;
  // The data root is looked up once: a reader asks for a value again and again.
  const fs::path registry = RegistryDir();
  fs::path dir;
  // Creation has to come before the checks, because CheckDir reports a missing registry folder as
  // not found.
  if (create) {
    dir = RootDirIn(registry, root);
    if (uint32_t e = MakeDirs(dir); e != 0) return e;
  }
  // The checks run from the top down: whoever can write to a folder can swap what lies in it, so a
  // child's check means little until its parent's has passed.
  if (uint32_t e = CheckDir(registry); e != 0) return e;
  if (!create) dir = RootDirIn(registry, root);
  if (uint32_t e = CheckDir(dir); e != 0) return e;
  for (const std::string& part : parts) {
    std::string enc = Encode(part);
    // Linux file systems commonly limit a name to 255 bytes. The encoded length counts, and an
    // escaped byte takes three.
    if (enc.size() > 255) return kErrorInvalidParameter;
    // An existing spelling wins: creating "software" where "SOFTWARE" exists walks into the
    // existing folder instead of making a second one.
    std::optional<fs::path> next = FindEntry(dir, enc, IsKeyName);
    if (!next) {
      if (!create) return kErrorFileNotFound;
      if (uint32_t e = MakeDir(dir / enc); e != 0) return e;
      next = dir / enc;
    }
    if (uint32_t e = CheckDir(*next); e != 0) return e;
    dir = *next;
  }
  out = dir;
  return 0;
}

// An empty value name gives the file name "=", so a key can hold one unnamed value.
std::string ValueFileName(std::string_view valueName) { return std::string(1, kValuePrefix) + Encode(valueName); }

std::optional<fs::path> FindValue(const fs::path& keyDir, std::string_view valueName) {
  return FindEntry(keyDir, ValueFileName(valueName), IsValueName);
}

struct ScopedFd {
  int fd = -1;
  explicit ScopedFd(int f) : fd(f) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Process, thread and counter keep the names of concurrent writers apart. The leading dot hides
// the file from IsKeyName and IsValueName, so one left behind by a crash is not taken for a key or
// a value.
std::string TempName() {
  static std::atomic<unsigned> counter{0};
  return ".tmp." + std::to_string(::getpid()) + "." +
         std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0xFFFFFF) + "." +
         std::to_string(counter.fetch_add(1));
}

}  // namespace

fs::path RegistryDir() { return DataRoot() / "registry"; }

fs::path RegistryRootDir(RegRoot root) { return RootDirIn(RegistryDir(), root); }

// Success also means that every folder on the way passed CheckDir, so a key can exist and still
// give kErrorAccessDenied.
uint32_t RegOpenKey(RegRoot root, std::string_view subKey) {
  fs::path dir;
  return WalkKey(root, subKey, false, dir);
}

uint32_t RegCreateKey(RegRoot root, std::string_view subKey) {
  fs::path dir;
  return WalkKey(root, subKey, true, dir);
}

// Opens the file first and judges the open descriptor, so the file that was checked is the one
// that is read, even if a writer renames a new one over it meanwhile. On failure out keeps its old
// content.
uint32_t RegQueryValue(RegRoot root, std::string_view subKey, std::string_view valueName, RegValue& out) {
  fs::path dir;
  if (uint32_t e = WalkKey(root, subKey, false, dir); e != 0) return e;
  std::optional<fs::path> file = FindValue(dir, valueName);
  if (!file) return kErrorFileNotFound;
  ScopedFd f(::open(file->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return errno == ENOENT ? kErrorFileNotFound : ErrnoToWindows(errno);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return ErrnoToWindows(errno);
  if (!S_ISREG(st.st_mode)) return kRegErrorBadDb;
  if (!Trusted(st)) {
    DebugPrintf("registry: refusing %s: writable by others or not ours", file->c_str());
    return kErrorAccessDenied;
  }
  // The size is tested before the buffer is allocated. Valid files run from 8 bytes to 8 + 1048575
  // = 1048583.
  if (st.st_size < static_cast<off_t>(kValueHeader) ||
      st.st_size > static_cast<off_t>(kValueHeader + kRegMaxValueBytes)) {
    DebugPrintf("registry: %s is not a value file (%lld bytes)", file->c_str(), static_cast<long long>(st.st_size));
    return kRegErrorBadDb;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // read may return less than asked or be interrupted. A file that shrank after fstat ends the
  // loop early and fails the length test below.
  while (got < bytes.size()) {
    ssize_t r = ::read(f.fd, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got != bytes.size() || std::memcmp(bytes.data(), kValueMagic, 4) != 0) {
    DebugPrintf("registry: %s is not a value file", file->c_str());
    return kRegErrorBadDb;
  }
  ByteReader r(bytes);
  r.skip(4);
  out.type = r.u32();
  out.data.assign(bytes.begin() + kValueHeader, bytes.end());
  return 0;
}

uint32_t RegSetValue(RegRoot root, std::string_view subKey, std::string_view valueName, uint32_t type,
                     const uint8_t* data, size_t size) {
  // A null pointer is accepted for an empty value only.
  if (size > kRegMaxValueBytes || (size > 0 && data == nullptr)) return kErrorInvalidParameter;
  fs::path dir;
  if (uint32_t e = WalkKey(root, subKey, false, dir); e != 0) return e;
  std::string name = ValueFileName(valueName);
  // The '=' prefix counts too, which leaves 254 bytes for a name without escapes.
  if (name.size() > 255) return kErrorInvalidParameter;
  // An existing value keeps the spelling of its name.
  fs::path target = FindValue(dir, valueName).value_or(dir / name);

  ByteWriter w(kValueHeader + size);
  w.bytes(kValueMagic, 4);
  w.u32(type);
  if (size > 0) w.bytes(data, size);

  // The temp file lies in the key's own folder because rename works only within one file system.
  fs::path temp = dir / TempName();
  // With mode 0644 group and others get no write bit under any umask, which Trusted demands when
  // the value is read back.
  ScopedFd f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (f.fd < 0) return ErrnoToWindows(errno);
  // The bytes must reach the disk before the rename; otherwise a power cut could leave the value's
  // name on an incomplete file.
  bool ok = WriteAll(f.fd, w.data().data(), w.size()) && ::fsync(f.fd) == 0;
  // Saved at once, because the calls during cleanup may change errno.
  int err = errno;
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    DebugPrintf("registry: can't store %s: %s", target.c_str(), std::strerror(err));
    return err == ENOSPC ? kErrorDiskFull : kRegErrorWriteFault;
  }
  // The rename lasts a power cut only once the folder is on disk too.
  SyncFolder(dir);
  return 0;
}

// A reader that already has the file open still gets the whole old value, since unlink removes
// only the name.
uint32_t RegDeleteValue(RegRoot root, std::string_view subKey, std::string_view valueName) {
  fs::path dir;
  if (uint32_t e = WalkKey(root, subKey, false, dir); e != 0) return e;
  std::optional<fs::path> file = FindValue(dir, valueName);
  if (!file) return kErrorFileNotFound;
  if (::unlink(file->c_str()) != 0) return errno == ENOENT ? kErrorFileNotFound : ErrnoToWindows(errno);
  return 0;
}

// Appends to names without clearing it. Only file names are looked at, so a listed value may still
// be refused by RegQueryValue.
uint32_t RegEnumValues(RegRoot root, std::string_view subKey, std::vector<std::string>& names) {
  fs::path dir;
  if (uint32_t e = WalkKey(root, subKey, false, dir); e != 0) return e;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ErrnoToWindows(errno);
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (IsValueName(n)) names.push_back(Decode(std::string_view(n).substr(1)));
  }
  ::closedir(d);
  return 0;
}

}  // namespace plat
