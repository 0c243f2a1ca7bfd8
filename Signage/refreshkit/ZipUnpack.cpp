/*
 * Unpacks a zip archive below a root folder with minizip, refusing entries that would land
 * elsewhere. OpenZip records the position of each entry, GetZipItem turns an entry's header into a
 * cleaned name, attributes, mode and times, and UnzipItem writes it to disk. UnpackZip drives them
 * in archive order and stops at the first failure. The functions share one ZipReader with a single
 * minizip handle, so its current position changes from call to call and must be set before
 * reading.
 */
#include "ZipUnpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <minizip/unzip.h>
#include <platform/FileWrite.h>
#include <platform/Paths.h>
#include <platform/Text.h>

namespace fs = std::filesystem;

namespace refreshkit {
namespace {

constexpr size_t kWriteBuffer = 16384;
constexpr size_t kMaxNameUnits = 259;  // a name field of 260 wide characters
constexpr uint16_t kExtraTimestamp = 0x5455;  // "UT"
constexpr const char* kOwnName = "refreshkitN.exe";

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

}  // namespace

class ZipReader {
 public:
  unzFile uf = nullptr;
  fs::path root;
  ZipLogFn log;
  // Filled once by OpenZip; an entry's index in this vector is the index the other functions take.
  std::vector<unz64_file_pos> positions;
  int current = -1;
  ZipEntry cached;
  std::vector<char> buffer = std::vector<char>(kWriteBuffer);

  ~ZipReader() {
    if (uf) unzClose(uf);
  }
  void Log(const std::string& line) const {
    if (log) log(line);
  }
};

// Cuts a stored name down to a relative one, starting over after each cut because one removal can
// expose another prefix. "C:\a\..\b.txt" loses "C:", then the leading backslash, then everything
// through "\..\", which leaves "b.txt".
std::string CleanEntryName(const std::string& stored) {
  std::u16string n = plat::Utf8ToUtf16(stored);
  static const std::u16string kUp[] = {u"\\..\\", u"\\../", u"/../", u"/..\\"};
  for (;;) {
    if (n.size() >= 2 && n[1] == u':') {
      n.erase(0, 2);
      continue;
    }
    if (!n.empty() && IsSep(n[0])) {
      n.erase(0, 1);
      continue;
    }
    size_t first = std::u16string::npos;
    // npos is the largest value of its type, so a pattern that is not found does not affect the
    // minimum.
    for (const auto& up : kUp) first = std::min(first, n.find(up));
    if (first != std::u16string::npos) {
      n.erase(0, first + 4);
      continue;
    }
    if (n.size() >= 3 && n[0] == u'.' && n[1] == u'.' && IsSep(n[2])) {
      n.erase(0, 3);
      continue;
    }
    break;
  }
  for (auto& c : n)
    if (c == u'\\') c = u'/';
  return plat::Utf16ToUtf8(n);
}

// Unpacks the DOS fields and reads them as local time, with -1 leaving daylight saving to mktime.
// Date 0x5821 gives 44 + 1980 = 2024, month 1 and day 1. Seconds are stored halved, so odd ones
// are lost.
int64_t DosTimeToUnix(uint16_t date, uint16_t time) {
  struct tm t {};
  t.tm_year = date / 512 + 1980 - 1900;
  t.tm_mon = ((date >> 5) & 0x0F) - 1;
  t.tm_mday = date & 0x1F;
  t.tm_hour = (time >> 11) & 0x1F;
  t.tm_min = (time >> 5) & 0x3F;
  t.tm_sec = 2 * (time & 0x1F);
  t.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&t));
}

ZipHandle OpenZip(const fs::path& path, const fs::path& root, ZipLogFn log) {
  ZipHandle zip(new ZipReader);
  zip->log = std::move(log);
  zip->root = root;
  zip->uf = unzOpen64(path.c_str());
  if (!zip->uf) return nullptr;
  int rc = unzGoToFirstFile(zip->uf);
  while (rc == UNZ_OK) {
    unz64_file_pos pos{};
    if (unzGetFilePos64(zip->uf, &pos) != UNZ_OK) return nullptr;
    zip->positions.push_back(pos);
    rc = unzGoToNextFile(zip->uf);
  }
  // The walk must stop at the end of the list; another code means a damaged directory, and the
  // archive is refused before anything is unpacked.
  if (rc != UNZ_END_OF_LIST_OF_FILE) return nullptr;
  return zip;
}

void ZipReaderDeleter::operator()(ZipReader* zip) const { delete zip; }

void CloseZip(ZipHandle& zip) { zip.reset(); }

uint32_t GetZipItem(ZipReader& zip, int index, ZipEntry& entry) {
  // Index -1 asks for the archive itself: entry.index then holds the number of entries.
  if (index == -1) {
    entry = ZipEntry{};
    entry.index = static_cast<int>(zip.positions.size());
    return kZrOk;
  }
  if (index < 0 || static_cast<size_t>(index) >= zip.positions.size()) return kZrArgs;
  if (index == zip.cached.index) {
    // A cached answer leaves the minizip handle where it was, so callers cannot count on this
    // function to select the entry.
    entry = zip.cached;
    return kZrOk;
  }
  if (unzGoToFilePos64(zip.uf, &zip.positions[index]) != UNZ_OK) return kZrCorrupt;
  unz_file_info64 info{};
  char name[1024];
  std::vector<char> extra(65536);
  if (unzGetCurrentFileInfo64(zip.uf, &info, name, sizeof name, extra.data(), extra.size(), nullptr, 0) != UNZ_OK)
    return kZrCorrupt;
  // minizip adds no terminator when the name fills the buffer, so a longer name is cut to 1023
  // bytes here.
  name[sizeof name - 1] = '\0';
  ZipEntry e;
  e.index = index;
  e.name = CleanEntryName(name);
  e.compressedSize = static_cast<int64_t>(info.compressed_size);
  e.uncompressedSize = static_cast<int64_t>(info.uncompressed_size);
  // The upper byte of the version field names the system that made the entry, which decides how
  // the external attributes are read. The hosts listed below are taken as using DOS attribute
  // bits, without a Unix mode.
  unsigned host = (info.version >> 8) & 0xFF;
  uint32_t ext = static_cast<uint32_t>(info.external_fa);
  if (host == 0 || host == 7 || host == 11 || host == 14) {
    e.attr = ext & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive);
    e.unixMode = 0644;
    e.ownMode = false;
  } else {
    e.attr = kAttrArchive;
    // The Unix mode sits in the upper 16 bits, so bit 30 is the 040000 directory bit and bit 23 is
    // the owner's write bit 0200.
    if (ext & (1u << 30)) e.attr |= kAttrDirectory;
    if (!(ext & (1u << 23))) e.attr |= kAttrReadOnly;
    uint32_t mode = ext >> 16;
    e.symlink = host == 3 && (mode & S_IFMT) == S_IFLNK;
    if (host == 3 && (mode & S_IFMT) == S_IFDIR) e.attr |= kAttrDirectory;
    // Group and other never write, and no set-id bits: the package installs programs.
    e.unixMode = (mode & 0777) ? (mode & 0755) : 0644;
    // Mode 0777 is cut to 0755 and 0666 to 0644. With no permission bits at all, 0644 is used and
    // ownMode stays false, which UnpackZip reports through modeless.
    e.ownMode = (mode & 0777) != 0;
  }
  // Clears the write bits for everyone, so 0644 becomes 0444.
  if (e.attr & kAttrReadOnly) e.unixMode &= ~0222u;
  if (!e.name.empty() && e.name.back() == '/') e.attr |= kAttrDirectory;
  int64_t t = DosTimeToUnix(static_cast<uint16_t>(info.dosDate >> 16), static_cast<uint16_t>(info.dosDate & 0xFFFF));
  e.atime = e.ctime = e.mtime = t;
  // The extended timestamp gives exact UTC times.
  size_t len = std::min<size_t>(info.size_file_extra, extra.size());
  const auto* x = reinterpret_cast<const uint8_t*>(extra.data());
  // Walks records made of a two-byte id, a two-byte size, both little-endian, and the data. A size
  // that runs past the remaining bytes ends the walk.
  for (size_t off = 0; off + 4 <= len;) {
    uint16_t id = x[off] | (x[off + 1] << 8);
    size_t size = x[off + 2] | (x[off + 3] << 8);
    off += 4;
    if (size > len - off) break;
    if (id == kExtraTimestamp && size >= 1) {
      uint8_t flags = x[off];
      size_t p = 1;
      int64_t* fields[] = {&e.mtime, &e.atime, &e.ctime};
      for (int bit = 0; bit < 3; ++bit) {
        if (!(flags & (1 << bit))) continue;
        // A flag may be set without its time being present. With flags 3 and size 5, the
        // modification time is read from bytes 1 to 4; the access time would need bytes up to 8,
        // so it keeps the DOS value.
        if (p + 4 > size) break;
        int32_t v = static_cast<int32_t>(uint32_t(x[off + p]) | uint32_t(x[off + p + 1]) << 8 |
                                         uint32_t(x[off + p + 2]) << 16 | uint32_t(x[off + p + 3]) << 24);
        *fields[bit] = v;
        p += 4;
      }
    }
    off += size;
  }
  zip.cached = e;
  entry = e;
  return kZrOk;
}

namespace {

// Creates each missing level of dir below root, parents first.
bool MakeLevels(const fs::path& root, const fs::path& rel) {
  fs::path p = root;
  for (const auto& part : rel) {
    p /= part;
    struct stat st {};
    // lstat does not follow links, so a symbolic link standing where a folder should be is
    // refused, not entered.
    if (::lstat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

// Checks type, name and target before it writes anything, then streams the data to the file. When
// a later step fails, the partly written file stays in place, and the caller must treat the whole
// tree as unusable.
uint32_t UnzipItem(ZipReader& zip, int index) {
  ZipEntry e;
  uint32_t rc = GetZipItem(zip, index, e);
  if (rc != kZrOk) return rc;
  if (e.symlink) {
    zip.Log(fmt::format("Unzip refuses {}: a symbolic link", e.name));
    return kZrNoFile;
  }
  if (plat::Utf16Units(e.name) > kMaxNameUnits) {
    zip.Log(fmt::format("Unzip refuses {}: name too long", e.name));
    return kZrNoFile;
  }
  bool folder = (e.attr & kAttrDirectory) != 0;
  std::string trimmed = e.name;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty()) {
    if (folder) return kZrOk;  // the root itself
    zip.Log("Unzip refuses an entry without a name");
    return kZrNoFile;
  }
  // A second barrier behind CleanEntryName: the joined path must still lie below the root.
  auto target = plat::ConfineName(zip.root, trimmed);
  if (!target) {
    zip.Log(fmt::format("Unzip refuses {}: outside the folder", e.name));
    return kZrNoFile;
  }
  fs::path rel = target->lexically_relative(zip.root);
  if (folder) return MakeLevels(zip.root, rel) ? kZrOk : kZrNoFile;
  if (!MakeLevels(zip.root, rel.parent_path())) return kZrNoFile;

  // Selects the entry again, because GetZipItem may have answered from its cache.
  if (unzGoToFilePos64(zip.uf, &zip.positions[index]) != UNZ_OK) return kZrCorrupt;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip.uf, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return kZrCorrupt;
  // Bit 0 of the flags marks an encrypted entry, for which no password is supported here.
  if (info.flag & 1) return kZrPassword;
  if (unzOpenCurrentFile(zip.uf) != UNZ_OK) return kZrCorrupt;
  zip.current = index;
  // The file stays private to its owner until the data is complete; the entry's mode is applied
  // afterwards.
  int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    unzCloseCurrentFile(zip.uf);
    zip.current = -1;
    return kZrNoFile;
  }
  rc = kZrOk;
  for (;;) {
    int n = unzReadCurrentFile(zip.uf, zip.buffer.data(), static_cast<unsigned>(zip.buffer.size()));
    if (n < 0) {
      rc = kZrCorrupt;
      break;
    }
    if (n == 0) break;
    if (!plat::WriteAll(fd, zip.buffer.data(), static_cast<size_t>(n))) {
      rc = kZrWrite;
      break;
    }
  }
  if (unzCloseCurrentFile(zip.uf) != UNZ_OK && rc == kZrOk) rc = kZrCorrupt;  // CRC mismatch
  zip.current = -1;
  if (rc == kZrOk) {
    ::fchmod(fd, e.unixMode);
    // The times are set after the last write, since writing would change the modification time
    // again. Both go through the open descriptor, which also works when the new mode is read-only.
    struct timespec times[2] = {{static_cast<time_t>(e.atime), 0}, {static_cast<time_t>(e.mtime), 0}};
    ::futimens(fd, times);
    if (::fsync(fd) != 0) rc = kZrWrite;
  }
  // The first error is kept: a failed close counts when nothing went wrong before it.
  if (::close(fd) != 0 && rc == kZrOk) rc = kZrWrite;
  return rc;
}

bool UnpackZip(const fs::path& zipPath, const fs::path& root, ZipLogFn log, std::vector<std::string>* modeless) {
  auto zip = OpenZip(zipPath, root, log);
  if (!zip) {
    if (log) log(fmt::format("Not a valid zip file : {}", zipPath.string()));
    return false;
  }
  ZipEntry count;
  GetZipItem(*zip, -1, count);
  bool ok = true;
  for (int i = 0; i < count.index; ++i) {
    ZipEntry e;
    uint32_t rc = GetZipItem(*zip, i, e);
    // The comparison covers the whole cleaned name and ignores case, so this entry is skipped at
    // the top level but not inside a folder.
    if (rc == kZrOk && plat::EqualsNoCase(e.name, kOwnName)) continue;
    if (rc == kZrOk) rc = UnzipItem(*zip, i);
    if (rc == kZrOk && modeless && !e.ownMode && !(e.attr & kAttrDirectory)) modeless->push_back(e.name);
    if (rc != kZrOk) {
      // A package that did not unpack whole is never installed.
      if (log) log(fmt::format("Unzip entry {} ({}) failed : 0x{:X}", i, e.name, rc));
      // Entries written before the failure are left below root; false tells the caller not to use
      // them.
      ok = false;
      break;
    }
  }
  CloseZip(zip);
  return ok;
}

}  // namespace refreshkit
