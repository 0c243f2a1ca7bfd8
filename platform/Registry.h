#pragma once
// The value store that stands in for the system registry. Every key is a folder below
// <data root>/registry/HKLM or .../HKCU; every value is one file in its key's folder
// holding its type and its bytes, replaced as a whole through a temp file and a rename,
// so a reader sees the old value or the new one, never a mix. Key and value names
// match without regard to ASCII case, as in the Windows registry. The store is writable only
// by its owner: a folder or value file that another user could change is refused on
// reading, so nobody else can redirect what a program finds there.
//
// Results are the Windows error numbers (0 = success) the callers pass on as their
// last error.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum class RegRoot {
  kLocalMachine,  // HKLM: settings of the PC
  kCurrentUser,   // HKCU: settings of the user
};

// Value kinds.
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;

// Results besides those of LastError.h.
constexpr uint32_t kRegErrorInvalidData = 13;  // a value of the wrong size for the read
constexpr uint32_t kRegErrorBadDb = 1009;      // a value file that is not one of ours
constexpr uint32_t kRegErrorWriteFault = 29;   // the value could not be stored

// Largest value the store keeps (values of 1 MiB and more are refused).
constexpr size_t kRegMaxValueBytes = 1024 * 1024 - 1;

struct RegValue {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

// <data root>/registry
std::filesystem::path RegistryDir();
// The folder of a root (<data root>/registry/HKLM).
std::filesystem::path RegistryRootDir(RegRoot root);

// Key paths use "\" between their parts ("SOFTWARE\Dravik\Player"); empty parts are
// skipped, "." and ".." are refused (kErrorInvalidParameter).

// 0 when the key exists, kErrorFileNotFound when not.
uint32_t RegOpenKey(RegRoot root, std::string_view subKey);
// Creates the key and every missing key above it; 0 also when it existed.
uint32_t RegCreateKey(RegRoot root, std::string_view subKey);
// Reads a value: kErrorFileNotFound for a missing key or value.
uint32_t RegQueryValue(RegRoot root, std::string_view subKey, std::string_view valueName, RegValue& out);
// Stores a value in an existing key (kErrorFileNotFound when the key is missing).
uint32_t RegSetValue(RegRoot root, std::string_view subKey, std::string_view valueName, uint32_t type,
                     const uint8_t* data, size_t size);
uint32_t RegDeleteValue(RegRoot root, std::string_view subKey, std::string_view valueName);
// The names of the key's values, in no particular order.
uint32_t RegEnumValues(RegRoot root, std::string_view subKey, std::vector<std::string>& names);

}  // namespace plat
