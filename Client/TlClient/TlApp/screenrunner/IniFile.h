#pragma once
// The signage player's settings file: [section] and key=value lines, read as the
// profile readers of the original read them (case-insensitive names, values trimmed).
// UTF-8 or UTF-16LE with its byte-order mark.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

class IniFile {
 public:
  bool Load(const std::filesystem::path& path);
  std::string Get(std::string_view section, std::string_view key, std::string_view def) const;

 private:
  std::map<std::string, std::string> m_values;  // "section\nkey" in lower case -> value
};
