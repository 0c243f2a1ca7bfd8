/*
 * Reads an INI-style settings file into a map and answers lookups by section and key. Load brings
 * the bytes to UTF-8, then walks the lines, keeping track of the section it is in, and stores each
 * value under the lower-case section, a newline and the key. Get builds the same lookup name, so
 * both sides must go through Lower.
 */
#include "PlayerSettingsFile.h"

#include <fstream>
#include <iterator>

#include <platform/Text.h>

namespace {

// Changes ASCII letters only, so the bytes of other UTF-8 characters pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

bool PlayerSettingsFile::Load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string bytes;
  // One byte over the limit is asked for: 1048576 bytes read are accepted, 1048577 show that the
  // file is too large.
  bytes.resize(kMaxFileBytes + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kMaxFileBytes) return false;
  std::string text;
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
    std::u16string wide;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      wide += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
    text = plat::Utf16ToUtf8(wide);
  } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = bytes.substr(3);
  } else {
    text = bytes;
  }
  // Cleared only here, so a failed load keeps the values of the one before.
  m_values.clear();
  std::string section;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close != std::string::npos) section = Lower(Trim(line.substr(1, close - 1)));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Lower(Trim(line.substr(0, eq)));
    std::string id = section + "\n" + key;
    // The first of repeated keys wins. The cut is at the first '=', so "a=b=c" gives key a with
    // the value b=c.
    if (!m_values.count(id)) m_values[id] = Trim(line.substr(eq + 1));
  }
  return true;
}

std::optional<std::string> PlayerSettingsFile::Get(std::string_view section, std::string_view key) const {
  auto it = m_values.find(Lower(section) + "\n" + Lower(key));
  if (it == m_values.end()) return std::nullopt;
  return it->second;
}
