// The package unpacker on arbitrary archives: every entry is read and extracted below a
// private folder, which must hold only regular files and folders afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ZipUnpack.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path base = [] {
    char tmpl[] = "/tmp/rkunzipfuzzXXXXXX";
    return fs::path(::mkdtemp(tmpl));
  }();
  const fs::path zip = base / "in.zip";
  const fs::path root = base / "root";
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  refreshkit::UnpackZip(zip, root);
  if (auto z = refreshkit::OpenZip(zip, root)) {
    refreshkit::ZipEntry e;
    refreshkit::GetZipItem(*z, -1, e);
    for (int i = 0; i < e.index && i < 64; ++i) {
      refreshkit::ZipEntry item;
      refreshkit::GetZipItem(*z, i, item);
    }
  }
  // Nothing escapes: no links, nothing but files and folders below the root, and the
  // base holds only what this harness put there.
  for (auto& p : fs::recursive_directory_iterator(base, ec)) {
    struct stat st {};
    if (::lstat(p.path().c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) std::abort();
    auto rel = p.path().lexically_relative(base);
    if (*rel.begin() != "in.zip" && *rel.begin() != "root") std::abort();
  }
  return 0;
}
