// Whatever a peer on the bus writes, the frame reader asks for no more than it has
// checked, and a frame it takes is exactly what a sender would have written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/DebugOut.h"
#include "platform/WindowBus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (plat::SetDebugEnabled(false), true);
  (void)quiet;
  static const std::string self = "Lumetra Tilora Player RL";
  size_t pos = 0;
  plat::BusFrame frame;
  std::string error = plat::ReadBusFrame(
      [&](uint8_t* p, size_t n) {
        if (n > size - pos) return false;
        if (n) std::memcpy(p, data + pos, n);
        pos += n;
        return true;
      },
      self, &frame);
  if (!error.empty()) return 0;
  if (frame.target != self || frame.sender.size() > plat::kBusMaxTitle || frame.block.size() > plat::kBusMaxBlock)
    std::abort();
  if (frame.kind != plat::kBusFrameSend && frame.kind != plat::kBusFramePost) std::abort();
  if (!frame.block.empty() && frame.msg != plat::kWmCopyData && frame.kind != plat::kBusFramePost) std::abort();
  std::vector<uint8_t> again = plat::EncodeBusFrameHead(frame, static_cast<uint32_t>(frame.block.size()));
  again.insert(again.end(), frame.block.begin(), frame.block.end());
  if (again.size() != pos || std::memcmp(again.data(), data, pos) != 0) std::abort();
  return 0;
}
