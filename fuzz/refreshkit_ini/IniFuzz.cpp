// The updater's configuration reader on arbitrary file bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <platform/Text.h>

#include "IniFile.h"

// Looks up two named keys and an empty one under "Admin" with a limit of 255, and aborts if a
// value is longer, counted in UTF-16 units, not bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const char* key : {"LogPath", "UpdateStatus", ""}) {
    std::string v = refreshkit::IniValueFromBytes(bytes, "Admin", key, "def", 255);
    if (plat::Utf16Units(v) > 255) std::abort();
  }
  return 0;
}
