/*
 * Loads a settings file into a flat map and answers lookups from it. Load reads the whole file,
 * turns it into UTF-8 text, then walks it line by line, carrying the current section along. Names
 * are lower-cased both when stored and when looked up, so Load and Get must build their keys in
 * the same way.
 */
#include "IniFile.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include "Text.h"

namespace plat {

namespace {

constexpr size_t kMaxIniBytes = 4 * 1024 * 1024;  // a settings file is small; refuse anything huge

std::string IniLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view IniTrim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IniFile::Load(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  // On error file_size returns the largest possible value, so a failed size query is refused here
  // too.
  if (std::filesystem::file_size(path, ec) > kMaxIniBytes) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  std::string text;
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE) {
    std::u16string u;
    // Low byte first; an odd byte at the end is ignored.
    for (size_t i = 2; i + 1 < raw.size(); i += 2)
      u.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) | (static_cast<unsigned char>(raw[i + 1]) << 8)));
    text = Utf16ToUtf8(u);
  } else if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = raw.substr(3);
  } else {
    text = raw;
  }
  // Cleared only once the file has been read, so a load refused above keeps the earlier values.
  m_values.clear();
  std::string section;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = IniTrim(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // "[ Main ]" gives "main"; a header without its closing bracket leaves the previous section
      // in force.
      if (close != std::string_view::npos) section = IniLower(IniTrim(line.substr(1, close - 1)));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // A line holds no newline, so it separates section and key unambiguously; keys before the
    // first header get an empty section.
    std::string key = section + "\n" + IniLower(IniTrim(line.substr(0, eq)));
    std::string_view value = IniTrim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    m_values.emplace(key, std::string(value));
  }
  return true;
}

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  auto it = m_values.find(IniLower(section) + "\n" + IniLower(key));
  if (it == m_values.end()) return std::nullopt;
  return it->second;
}

}  // namespace plat
