#pragma once
// Reading the UTF-16LE log files back in the tests.
#include <platform/Text.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace logtest {

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file's text after its byte-order mark, as UTF-8; "!BOM" when the mark is missing.
inline std::string ReadLogText(const std::filesystem::path& p) {
  std::vector<uint8_t> b = ReadBytes(p);
  if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xFE) return "!BOM";
  std::u16string units;
  for (size_t i = 2; i + 1 < b.size(); i += 2) units.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
  return plat::Utf16ToUtf8(units);
}

// Lines split at CR LF; a trailing part without CR LF is returned as "!" + the part.
inline std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back("!" + text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace logtest
