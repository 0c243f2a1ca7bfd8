#pragma once
// The signage player's settings file ("Configuration.ini"): [section] and key=value
// lines, names matched without regard to case, values trimmed. UTF-8, or UTF-16LE with
// its byte-order mark.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

class PlayerSettingsFile {
 public:
  static constexpr size_t kMaxFileBytes = 1024 * 1024;  // a settings file is never larger

  bool Load(const std::filesystem::path& path);
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

 private:
  std::map<std::string, std::string> m_values;  // "section\nkey" in lower case -> value
};
