#pragma once
// Registry helper: each call opens one key below a predefined root, reads, writes or
// deletes one value (or lists the key's value names) and reports success. No state is
// kept between calls; after a failed read or key creation the thread's last error
// (plat::GetLastError) holds the registry's error number.
//
// Names and keys are UTF-8; strings are stored as UTF-16 (REG_SZ) as the other
// programs of the PC expect. A "null" name is a default-constructed string_view
// (data() == nullptr): every call that takes it fails at once.
#include <platform/Registry.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using HKEY = plat::RegRoot;
inline constexpr HKEY HKEY_LOCAL_MACHINE = plat::RegRoot::kLocalMachine;
inline constexpr HKEY HKEY_CURRENT_USER = plat::RegRoot::kCurrentUser;

inline constexpr unsigned long REG_SZ = plat::kRegSz;
inline constexpr unsigned long REG_BINARY = plat::kRegBinary;
inline constexpr unsigned long REG_DWORD = plat::kRegDword;
inline constexpr unsigned long REG_MULTI_SZ = plat::kRegMultiSz;

class RegHandler {
 public:
  // Characters of the string writers' copy, terminator included.
  static constexpr unsigned long kStringChars = 260;

  RegHandler() = default;
  RegHandler(const RegHandler&) {}
  RegHandler& operator=(const RegHandler&) { return *this; }
  virtual ~RegHandler();

  // Appends the name of every value of the key to names (not cleared first).
  bool GetEnumerateKeyValue(HKEY root, std::string_view subKey, std::vector<std::string>* names);
  bool DeletValue(HKEY root, std::string_view subKey, std::string_view valueName);

  // The value's bytes, whatever its kind. On failure data and size stay as they were.
  bool GetBinaryValue(HKEY root, std::string_view subKey, std::string_view valueName, std::vector<uint8_t>* data,
                      unsigned long* size);
  // Copies the value's bytes to the start of buffer; only when its size is strictly
  // smaller than bufferSize.
  bool GetBinaryValue(HKEY root, std::string_view subKey, std::string_view valueName, uint8_t* const buffer,
                      unsigned long bufferSize);
  // The value's first four bytes, little-endian; a value shorter than that is refused.
  bool GetDWORDValue(HKEY root, std::string_view subKey, std::string_view valueName, unsigned long* value);
  // The string up to its first terminator; length = its UTF-16 units.
  bool GetStringValue(HKEY root, std::string_view subKey, std::string_view valueName, std::string* text,
                      unsigned long* length);
  // The string as a caller's buffer of bufferBytes bytes would hold it: only when the
  // value's byte size is strictly smaller than bufferBytes; else text is unchanged.
  bool GetStringValue(HKEY root, std::string_view subKey, std::string_view valueName, std::string& text,
                      unsigned long bufferBytes);

  bool SetDWORDValue(HKEY root, std::string_view subKey, std::string_view valueName, unsigned long value);
  // length: the byte size of the UTF-16 string with its terminator (2 x units + 2).
  // Refused: an empty length, a string of more than 259 units, a length beyond the
  // 520-byte copy.
  bool SetStringValue(HKEY root, std::string_view subKey, std::string_view valueName, std::string_view value,
                      unsigned long length);
  // The one string as a REG_MULTI_SZ list (string, terminator, closing terminator).
  bool SetMultiStringValue(HKEY root, std::string_view subKey, std::string_view valueName, std::string_view value,
                           unsigned long length);

 private:
  bool Read(HKEY root, std::string_view subKey, std::string_view valueName, unsigned long* type,
            std::vector<uint8_t>* data, unsigned long* size);
  bool Write(HKEY root, std::string_view subKey, std::string_view valueName, unsigned long type,
             const uint8_t* data, unsigned long size);
  // The zero-filled 260-character copy of value; false when it does not fit.
  static bool CopyString(std::string_view value, unsigned long length, unsigned long extra,
                         std::vector<uint8_t>& copy);
};
