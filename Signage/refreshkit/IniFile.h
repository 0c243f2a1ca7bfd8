#pragma once
// Reading one value of a private-profile (INI) file: UTF-16LE with its byte-order mark,
// or 8-bit text. Sections and keys match without regard to ASCII case; the first match wins.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace refreshkit {

// The value of key in [section] of the file's text, at most maxChars UTF-16 units;
// def when the file, the section or the key is missing.
std::string IniValueFromBytes(std::string_view bytes, std::string_view section, std::string_view key,
                              std::string_view def, size_t maxChars = 255);
std::string GetPrivateProfileString(const std::filesystem::path& file, std::string_view section,
                                    std::string_view key, std::string_view def, size_t maxChars = 255);

}  // namespace refreshkit
