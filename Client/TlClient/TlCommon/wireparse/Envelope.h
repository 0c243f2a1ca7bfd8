#pragma once

// Steps the wall and console envelopes share (internal to this library): the two differ in
// their header, not in how a body is taken in, unscrambled or framed.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <platform/Bytes.h>

namespace wireparse_detail {

// Bodies of ids 0x1xxx travel scrambled with the installation's key.
inline bool IsScrambledId(uint16_t id) { return (id & 0xF000) == 0x1000; }

// Scrambling is its own inverse: one call hides a body, a second one shows it again.
bool Scramble(uint8_t* buffer, size_t length);

// One received message: its header and, when all of it arrived, a view of its body.
template <class Header>
struct Envelope {
  Header header;
  const uint8_t* body = nullptr;  // null when fewer bytes than the header announces arrived
  size_t received = 0;            // bytes after the header
};

// False when the data does not hold a whole header.
template <class Header>
bool ReadEnvelope(const uint8_t* data, int length, Envelope<Header>& e) {
  if (data == nullptr || length < static_cast<int>(Header::kSize)) return false;
  plat::ByteReader r(data, static_cast<size_t>(length));
  if (!e.header.Read(r)) return false;
  e.received = r.remaining();
  e.body = e.header.bodyLength > e.received ? nullptr : r.view(e.header.bodyLength);
  return true;
}

// Keeps a received body: a short one in the zero-filled inline buffer (the heap is let go),
// a long one on the heap in a zero-filled buffer of heapSize bytes. True when on the heap.
template <size_t N>
bool KeepBody(std::array<uint8_t, N>& inlineBody, std::vector<uint8_t>& heap, const uint8_t* body, size_t length,
              size_t inlineLimit, size_t heapSize) {
  if (length <= inlineLimit) {
    inlineBody.fill(0);
    if (length != 0) std::copy(body, body + length, inlineBody.begin());
    heap.clear();
    heap.shrink_to_fit();
    return false;
  }
  heap.assign(heapSize, 0);
  std::copy(body, body + length, heap.begin());
  return true;
}

// Header (stamped with the time now and a body length of totalBody), then the body, then
// zeros up to totalBody: never bytes nobody wrote. The stamped time goes back to header.
template <class Header>
std::vector<uint8_t> FrameEnvelope(Header& header, size_t totalBody, uint64_t now, const std::vector<uint8_t>& body) {
  Header h = header;
  h.bodyLength = static_cast<decltype(h.bodyLength)>(totalBody);
  h.SetFileTime(now);
  plat::ByteWriter w(Header::kSize + totalBody);
  h.Write(w);
  w.bytes(body.data(), body.size());
  if (totalBody > body.size()) w.zeros(totalBody - body.size());
  header.timeHigh = h.timeHigh;
  header.timeLow = h.timeLow;
  return w.take();
}

}  // namespace wireparse_detail
