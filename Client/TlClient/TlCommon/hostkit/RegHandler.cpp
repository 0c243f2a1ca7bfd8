/*
 * Typed registry access built on two private helpers. The getters fetch a value's raw bytes with
 * Read, convert them and fill the caller's outputs after the last check has passed; the setters
 * build the bytes and pass them to Write with the matching type. Listing and deleting go straight
 * to the platform calls. The getters don't look at the stored type, so a caller has to know what
 * kind of value it asks for.
 */
#include "hostkit/RegHandler.h"

#include <platform/Bytes.h>
#include <platform/LastError.h>
#include <platform/Text.h>

#include <algorithm>
#include <cstring>

namespace {

// Tells a missing name from an empty one: a default-constructed view is refused, while "" has a
// data pointer and passes.
bool IsNull(std::string_view s) { return s.data() == nullptr; }

// Text of a UTF-16LE value as a zero-filled buffer of at least size + 2 bytes holds it:
// up to the first terminator, also when the stored string has none.
std::string TerminatedText(const std::vector<uint8_t>& bytes, unsigned long* units) {
  // Two more zero bytes end a string stored without a terminator and complete an odd last byte: 41
  // 00 42 is read as the two units "AB".
  std::vector<uint8_t> padded(bytes.size() + 2, 0);
  std::copy(bytes.begin(), bytes.end(), padded.begin());
  size_t n = 0;
  while (2 * n + 1 < padded.size() && (padded[2 * n] | padded[2 * n + 1]) != 0) ++n;
  // This counts UTF-16 units, not the bytes of the UTF-8 result, and leaves out the terminator.
  if (units) *units = static_cast<unsigned long>(n);
  return plat::Utf16LeToUtf8(padded.data(), 2 * n);
}

}  // namespace

RegHandler::~RegHandler() = default;

// Common path of the getters. Each output may be null when the caller doesn't need it, and the
// outputs are filled after the query has succeeded.
bool RegHandler::Read(HKEY root, std::string_view subKey, std::string_view valueName, unsigned long* type,
                      std::vector<uint8_t>* data, unsigned long* size) {
  if (IsNull(subKey) || IsNull(valueName)) {
    plat::SetLastError(plat::kErrorInvalidParameter);
    return false;
  }
  plat::RegValue v;
  if (uint32_t e = plat::RegQueryValue(root, subKey, valueName, v); e != 0) {
    plat::SetLastError(e);
    // Getters pass a vector of their own here, so this clearing doesn't reach their callers' data.
    if (data) data->clear();
    return false;
  }
  if (type) *type = v.type;
  // The size has to be taken before the next line moves the bytes out of v.
  if (size) *size = static_cast<unsigned long>(v.data.size());
  if (data) *data = std::move(v.data);
  return true;
}

bool RegHandler::Write(HKEY root, std::string_view subKey, std::string_view valueName, unsigned long type,
                       const uint8_t* data, unsigned long size) {
  if (IsNull(subKey) || IsNull(valueName)) {
    plat::SetLastError(plat::kErrorInvalidParameter);
    return false;
  }
  // A key that can't be opened, for whatever reason, is created; if that fails too, the error
  // reported is the one from the creation.
  if (plat::RegOpenKey(root, subKey) != 0) {
    if (uint32_t e = plat::RegCreateKey(root, subKey); e != 0) {
      plat::SetLastError(e);
      return false;
    }
  }
  if (uint32_t e = plat::RegSetValue(root, subKey, valueName, static_cast<uint32_t>(type), data, size); e != 0) {
    plat::SetLastError(e);
    return false;
  }
  return true;
}

bool RegHandler::GetEnumerateKeyValue(HKEY root, std::string_view subKey, std::vector<std::string>* names) {
  if (names == nullptr || IsNull(subKey)) return false;
  // Names are gathered here first, so a failed enumeration leaves the caller's list as it was.
  std::vector<std::string> found;
  if (uint32_t e = plat::RegEnumValues(root, subKey, found); e != 0) {
    plat::SetLastError(e);
    return false;
  }
  // Listing the same key twice into one vector therefore gives each name twice.
  names->insert(names->end(), found.begin(), found.end());
  return true;
}

bool RegHandler::DeletValue(HKEY root, std::string_view subKey, std::string_view valueName) {
  if (IsNull(subKey) || IsNull(valueName)) return false;
  if (uint32_t e = plat::RegDeleteValue(root, subKey, valueName); e != 0) {
    plat::SetLastError(e);
    return false;
  }
  return true;
}

bool RegHandler::GetBinaryValue(HKEY root, std::string_view subKey, std::string_view valueName,
                                std::vector<uint8_t>* data, unsigned long* size) {
  if (data == nullptr || size == nullptr) return false;
  std::vector<uint8_t> bytes;
  unsigned long n = 0;
  if (!Read(root, subKey, valueName, nullptr, &bytes, &n)) return false;
  *data = std::move(bytes);
  *size = n;
  return true;
}

bool RegHandler::GetBinaryValue(HKEY root, std::string_view subKey, std::string_view valueName,
                                uint8_t* const buffer, unsigned long bufferSize) {
  if (buffer == nullptr) return false;
  std::vector<uint8_t> bytes;
  if (!Read(root, subKey, valueName, nullptr, &bytes, nullptr)) return false;
  // The size must be strictly smaller: a 4-byte value needs a bufferSize of at least 5, and a
  // bufferSize of 0 refuses even an empty value.
  if (bytes.size() >= bufferSize) {
    plat::SetLastError(plat::kErrorInsufficientBuffer);
    return false;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes. Buffer bytes behind the value keep their content.
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return true;
}

bool RegHandler::GetDWORDValue(HKEY root, std::string_view subKey, std::string_view valueName,
                               unsigned long* value) {
  if (value == nullptr) return false;
  std::vector<uint8_t> bytes;
  if (!Read(root, subKey, valueName, nullptr, &bytes, nullptr)) return false;
  // A shorter value has no four bytes to give.
  if (bytes.size() < 4) {
    plat::SetLastError(plat::kRegErrorInvalidData);
    return false;
  }
  *value = plat::LoadU32(bytes.data());
  return true;
}

bool RegHandler::GetStringValue(HKEY root, std::string_view subKey, std::string_view valueName, std::string* text,
                                unsigned long* length) {
  if (text == nullptr || length == nullptr) return false;
  std::vector<uint8_t> bytes;
  if (!Read(root, subKey, valueName, nullptr, &bytes, nullptr)) return false;
  *text = TerminatedText(bytes, length);
  return true;
}

bool RegHandler::GetStringValue(HKEY root, std::string_view subKey, std::string_view valueName, std::string& text,
                                unsigned long bufferBytes) {
  std::vector<uint8_t> bytes;
  if (!Read(root, subKey, valueName, nullptr, &bytes, nullptr)) return false;
  // Compares stored bytes, terminator included, not characters: "AB" with its terminator takes 6
  // bytes and needs a bufferBytes of at least 7.
  if (bytes.size() >= bufferBytes) {
    plat::SetLastError(plat::kErrorInsufficientBuffer);
    return false;
  }
  text = TerminatedText(bytes, nullptr);
  return true;
}

bool RegHandler::SetDWORDValue(HKEY root, std::string_view subKey, std::string_view valueName,
                               unsigned long value) {
  uint8_t bytes[4];
  // Just the low 32 bits are stored; where unsigned long has 64 bits, 0x100000001 is written as 1.
  plat::StoreU32(bytes, static_cast<uint32_t>(value));
  return Write(root, subKey, valueName, REG_DWORD, bytes, 4);
}

bool RegHandler::CopyString(std::string_view value, unsigned long length, unsigned long extra,
                            std::vector<uint8_t>& copy) {
  // An empty string that isn't null gets through, provided its length counts at least the
  // terminator.
  if (IsNull(value) || length == 0) return false;
  std::vector<uint8_t> wide = plat::Utf8ToUtf16Le(value);
  // The copy holds 259 characters and a terminator; writing beyond it would store
  // whatever lay past the string.
  if (wide.size() > 2 * (kStringChars - 1) || length + extra > 2 * kStringChars) {
    plat::SetLastError(plat::kErrorInvalidParameter);
    return false;
  }
  // The text takes at most 518 of these 520 bytes, so two zero bytes or more follow it and serve
  // as the terminator.
  copy.assign(2 * kStringChars, 0);
  std::copy(wide.begin(), wide.end(), copy.begin());
  return true;
}

bool RegHandler::SetStringValue(HKEY root, std::string_view subKey, std::string_view valueName,
                                std::string_view value, unsigned long length) {
  std::vector<uint8_t> copy;
  if (!CopyString(value, length, 0, copy)) return false;
  // The caller's length, not the text, decides how many bytes are stored: "AB" needs 6, its two
  // units and the terminator.
  return Write(root, subKey, valueName, REG_SZ, copy.data(), length);
}

bool RegHandler::SetMultiStringValue(HKEY root, std::string_view subKey, std::string_view valueName,
                                     std::string_view value, unsigned long length) {
  std::vector<uint8_t> copy;
  // The extra 2 reserves room for the list's closing terminator, so the largest length accepted
  // here is 518 instead of 520.
  if (!CopyString(value, length, 2, copy)) return false;
  // The two added bytes come from the zero fill of the copy: "AB" with length 6 is stored as 8
  // bytes, the last four zero.
  return Write(root, subKey, valueName, REG_MULTI_SZ, copy.data(), length + 2);
}
