// A watcher body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wireparse/WatcherParser.h>

// Parses a body under an id picked by the first byte, then reads names and builds a heartbeat
// response from the last s.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint16_t kIds[] = {0x5001, 0x5002, 0x5003, 0x1001, 0x4001};
  // 5 must match the entries in kIds; byte 7 picks 0x5003.
  uint16_t id = kIds[data[0] % 5];
  std::vector<uint8_t> body(data + 1, data + size);
  WatcherParser p;
  if (p.Parse(id, body.data(), static_cast<int>(body.size()))) {
    std::string s;
    p.GetClientAppName(s);
    p.Get1stObjectValue("ClientApp", "AppName", s, 2);
    p.SetHeartbeatResponse(s);
  }
  return 0;
}
