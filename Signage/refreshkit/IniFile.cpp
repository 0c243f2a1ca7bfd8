/*
 * Looks up one value in INI text by a single pass over its lines, without building a table.
 * GetPrivateProfileString reads the file's bytes and IniValueFromBytes decodes them to UTF-8,
 * follows the section headers and returns at the first matching key. Failures are not reported
 * apart: the caller just gets def.
 */
#include "IniFile.h"

#include <fstream>
#include <iterator>

#include <platform/Text.h>

namespace refreshkit {
namespace {

constexpr size_t kMaxIniBytes = 1024 * 1024;  // a configuration file is far smaller

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string IniValueFromBytes(std::string_view bytes, std::string_view section, std::string_view key,
                              std::string_view def, size_t maxChars) {
  std::string text;
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
    std::u16string wide;
    // Each pair is low byte first, so 41 00 gives "A"; an odd last byte is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      wide.push_back(static_cast<char16_t>(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
    text = plat::Utf16ToUtf8(wide);
  } else {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    text = plat::Utf16ToUtf8(plat::Utf8ToUtf16(bytes));
  }
  std::string_view rest(text);
  bool inSection = false;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // Each header sets this anew, so a section that appears twice is searched in both places. A
      // header without "]" ends the current section.
      inSection = close != std::string_view::npos && plat::EqualsNoCase(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || !plat::EqualsNoCase(Trim(line.substr(0, eq)), key)) continue;
    // The split is at the first "=", so "k=a=b" gives "a=b", and "k=" gives an empty string, not
    // def.
    std::string_view value = Trim(line.substr(eq + 1));
    // Quotes go after trimming, so blanks inside them survive. A lone quote is kept.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return plat::TruncateUtf16Units(value, maxChars);
  }
  return std::string(def);
}

std::string GetPrivateProfileString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                                    std::string_view def, size_t maxChars) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::string(def);
  std::string bytes;
  // The extra byte tells a file of exactly the limit from a longer one, which yields def instead
  // of a cut text.
  bytes.resize(kMaxIniBytes + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kMaxIniBytes) return std::string(def);
  return IniValueFromBytes(bytes, section, key, def, maxChars);
}

}  // namespace refreshkit
