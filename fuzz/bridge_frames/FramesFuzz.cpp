// What a bridge's peer sends is outside input: the bytes arrive in pieces (the first byte
// picks their size), whole frames go to the reassembly, and every message that completes
// is read as the receive handler reads it: application header, body, XML, info fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "BridgeFrames.h"
#include "BridgeInfo.h"
#include "platform/DebugOut.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    plat::SetDebugEnabled(false);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] * 17u;
  ++data;
  --size;
  bridge::Reassembler r;
  uint8_t buf[bridge::kFrameMax];
  size_t fill = 0;
  size_t off = 0;
  int64_t now = 0;
  auto read = [](std::unique_ptr<bridge::CPacket> m) {
    if (m->Kind() == bridge::kKindPort) {
      uint8_t port[2];
      m->Read(port, sizeof port);
      return;
    }
    auto body = bridge::ReadBody(*m);
    if (!body) return;
    auto parsed = bridge::ParseBody(body->data(), body->size());
    if (!parsed) return;
    bridge::ReadPlayStatus(parsed->info);
    bridge::ReadDeviceInfo(parsed->info);
    bridge::InfoNumber(parsed->info);
    if (bridge::PostedText(parsed->info, bridge::kPostedTextUnits).size() > bridge::kPostedTextUnits)
      __builtin_trap();
  };
  while (off < size) {
    size_t n = std::min({piece, size - off, bridge::kFrameMax - fill});
    std::memcpy(buf + fill, data + off, n);
    fill += n;
    off += n;
    // A framing error closes the connection: nothing after it is read.
    if (!bridge::TakeFrames(buf, &fill, r, now)) break;
    now += 4000;
    r.Collect(now, read);
  }
  r.Collect(now + bridge::kExpireMs, read);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bridge::ParseBody(text.data(), text.size());
  bridge::ReadDeviceInfo(text);
  bridge::PostedText(text, bridge::kPostedTextUnits);
  return 0;
}
