#pragma once
// One message on a pipe: its length as 32 bits, little-endian, then its bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace pipepost_detail {

enum class PipeRead {
  Message,  // a whole message in the block
  Empty,    // a message of no bytes (no sender of ours writes one)
  Closed,   // the peer closed its end
  Failed,   // the read failed; the next may work
  TooLong,  // a length above the message limit: the peer does not speak this pipe
};

// Fills exactly n bytes: 1; the peer closed: 0; an error: -1.
using PipeReadFn = std::function<int(uint8_t* p, size_t n)>;

// Reads one message into block (resized to it); *length is the length the message
// announced. Nothing is allocated before the length is checked against limit.
PipeRead ReadPipeFrame(const PipeReadFn& read, size_t limit, std::vector<uint8_t>* block, uint32_t* length);

// The 4 bytes that go before a message of len bytes.
void EncodePipeFrameHead(uint32_t len, uint8_t out[4]);

}  // namespace pipepost_detail
