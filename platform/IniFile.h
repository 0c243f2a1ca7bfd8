#pragma once
// The signage player's settings file ("Configuration.ini"): [section] and key=value lines,
// read as Windows profile readers read them (names matched without regard to
// case, values trimmed and unquoted, the first of a repeated key kept). UTF-8, or UTF-16LE
// with its byte-order mark.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

class IniFile {
 public:
  bool Load(const std::filesystem::path& path);
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::string Get(std::string_view section, std::string_view key, std::string_view def) const {
    return Get(section, key).value_or(std::string(def));
  }

 private:
  std::map<std::string, std::string> m_values;  // "section\nkey" in lower case -> value
};

}  // namespace plat
