/*
 * Frames messages on a byte stream: the 4-byte head tells ReadPipeFrame how many body bytes to
 * read next.
 */
#include "PipeFrame.h"

#include <platform/Bytes.h>

namespace pipepost_detail {

PipeRead ReadPipeFrame(const PipeReadFn& read, size_t limit, std::vector<uint8_t>* block, uint32_t* length) {
  uint8_t head[4];
  *length = 0;
  int r = read(head, sizeof head);
  if (r == 0) return PipeRead::Closed;
  if (r < 0) return PipeRead::Failed;
  uint32_t n = plat::LoadU32(head);
  *length = n;
  // The body stays unread, so the stream no longer stands at a head and can't be read further.
  if (n > limit) return PipeRead::TooLong;
  if (n == 0) return PipeRead::Empty;
  block->resize(n);
  r = read(block->data(), n);
  if (r == 0) return PipeRead::Closed;
  if (r < 0) return PipeRead::Failed;
  return PipeRead::Message;
}

void EncodePipeFrameHead(uint32_t len, uint8_t out[4]) { plat::StoreU32(out, len); }

}  // namespace pipepost_detail
