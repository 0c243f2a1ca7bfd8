#pragma once
// The software package's zip reader: entry records with cleaned names, attributes and
// times, and extraction below one root folder. Every entry name is cleaned the way the
// updater always did; what still points outside the root, and symbolic links, are refused.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace refreshkit {

// Extraction results.
constexpr uint32_t kZrOk = 0;
constexpr uint32_t kZrNoFile = 0x200;     // the file can't be created (or the name is refused)
constexpr uint32_t kZrWrite = 0x400;      // a write failed
constexpr uint32_t kZrPassword = 0x1000;  // the entry needs a password
constexpr uint32_t kZrCorrupt = 0x5000000;
constexpr uint32_t kZrArgs = 0x10000;  // index out of range

// Windows attributes the records carry.
constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrHidden = 0x02;
constexpr uint32_t kAttrSystem = 0x04;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;

struct ZipEntry {
  int index = -1;        // for a query of index -1: the number of entries
  std::string name;      // cleaned, "/" between parts
  uint32_t attr = 0;
  uint32_t unixMode = 0; // permission bits to give the file
  bool ownMode = true;    // false: the entry carries no permission bits (DOS or NTFS host)
  bool symlink = false;
  int64_t atime = 0, ctime = 0, mtime = 0;  // UTC seconds since 1970
  int64_t compressedSize = 0, uncompressedSize = 0;
};

using ZipLogFn = std::function<void(const std::string& line)>;

// The cleaning of a stored name (drive prefixes, leading separators, "..\" runs).
std::string CleanEntryName(const std::string& stored);
// Local MS-DOS date and time to UTC seconds.
int64_t DosTimeToUnix(uint16_t date, uint16_t time);

class ZipReader;
struct ZipReaderDeleter {
  void operator()(ZipReader* zip) const;
};
using ZipHandle = std::unique_ptr<ZipReader, ZipReaderDeleter>;
// Null when the file is not a zip archive.
ZipHandle OpenZip(const std::filesystem::path& path, const std::filesystem::path& root,
                                   ZipLogFn log = {});
uint32_t GetZipItem(ZipReader& zip, int index, ZipEntry& entry);
uint32_t UnzipItem(ZipReader& zip, int index);
void CloseZip(ZipHandle& zip);

// Extracts every entry but a top-level "refreshkitN.exe" below root. False when the
// archive can't be read or any entry fails (the log tells which).
// modeless (when given) gets the names of the files that carry no permission bits.
bool UnpackZip(const std::filesystem::path& zipPath, const std::filesystem::path& root, ZipLogFn log = {},
               std::vector<std::string>* modeless = nullptr);

}  // namespace refreshkit
