// A pipe peer may write anything: messages come out whole and within the limit, an
// oversize length ends the stream, and nothing is read past what arrived.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pipepost/PipeFrame.h"
#include "platform/DebugOut.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (plat::SetDebugEnabled(false), true);
  (void)quiet;
  constexpr size_t kLimit = 4096;
  size_t pos = 0;
  // The peer closes at the end of the input, also in the middle of a message.
  auto read = [&](uint8_t* p, size_t n) {
    if (n > size - pos) {
      pos = size;
      return 0;
    }
    if (n) std::memcpy(p, data + pos, n);
    pos += n;
    return 1;
  };
  std::vector<uint8_t> block;
  for (;;) {
    size_t start = pos;
    uint32_t length = 0;
    auto r = pipepost_detail::ReadPipeFrame(read, kLimit, &block, &length);
    if (r == pipepost_detail::PipeRead::Closed || r == pipepost_detail::PipeRead::TooLong) {
      if (r == pipepost_detail::PipeRead::TooLong && length <= kLimit) std::abort();
      break;
    }
    if (r == pipepost_detail::PipeRead::Failed) std::abort();  // this reader never fails
    if (r == pipepost_detail::PipeRead::Empty) {
      if (length != 0) std::abort();
      continue;
    }
    if (block.size() != length || length == 0 || length > kLimit) std::abort();
    uint8_t head[4];
    pipepost_detail::EncodePipeFrameHead(length, head);
    if (pos != start + 4 + length || std::memcmp(head, data + start, 4) != 0 ||
        std::memcmp(block.data(), data + start + 4, length) != 0)
      std::abort();
  }
  return 0;
}
