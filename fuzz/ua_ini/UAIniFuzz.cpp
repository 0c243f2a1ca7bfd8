// The face-analysis engine's settings file reader over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <manager/UAConfig.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UAConfigValues values;
  int result = UAParseConfigText(std::string_view(reinterpret_cast<const char*>(data), size), values);
  if (result < 0) __builtin_trap();
  // Paths are kept to at most 1023 characters.
  if (values.COST_TB_FILE.size() > 1023 || values.MVFD_DB.size() > 1023 || values.GAE_DB.size() > 1023) {
    __builtin_trap();
  }
  return 0;
}
