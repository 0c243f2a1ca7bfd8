// Session descriptions from a server or a file: parsed, each subsession's configuration
// and media type built.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "rtspsource/MediaTypes.h"
#include "rtspsource/SdpSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<rtspsource::SubsessionInfo> all;
  if (!rtspsource::ParseSdp(std::string_view(reinterpret_cast<const char*>(data), size), &all)) return 0;
  for (const rtspsource::SubsessionInfo& s : all) {
    rtspsource::MediaType t = rtspsource::BuildMediaType(s);
    if (t.format.size() > (1u << 24)) __builtin_trap();
  }
  rtspsource::IsH264SyncPoint(data, size);
  return 0;
}
