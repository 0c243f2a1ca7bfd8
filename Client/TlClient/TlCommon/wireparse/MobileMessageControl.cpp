/*
 * Takes mobile-console messages apart and frames new ones. On receipt the envelope is checked and
 * the body kept inline or on the heap; Parse later unscrambles it in place and hands it to a
 * parser. For sending, SetMessageHeader comes first, then GetContent fetches body and id from a
 * parser, scrambles if the id asks for it, and adds the time. Both directions share one header and
 * one body store, so an object holds a single message at a time.
 */
#include "wireparse/MobileMessageControl.h"

#include <cstring>

#include <platform/DebugOut.h>
#include <platform/Time.h>

#include "wireparse/Envelope.h"

MobileMessageControl::MobileMessageControl() : m_clock([] { return plat::LocalFileTimeNow(); }) {}

// SetClock may have been given an empty function, and calling that would throw, hence the fallback
// to the platform clock.
uint64_t MobileMessageControl::Now() const { return m_clock ? m_clock() : plat::LocalFileTimeNow(); }

uint16_t MobileMessageControl::SetMessageData(const uint8_t* data, int length) { return TakeMessage(data, length, false); }

uint16_t MobileMessageControl::SetMessageDataForMobile(const uint8_t* data, int length) {
  return TakeMessage(data, length, true);
}

// Both refusals return before any member is written, so a message taken earlier stays intact.
uint16_t MobileMessageControl::TakeMessage(const uint8_t* data, int length, bool forMobile) {
  wireparse_detail::Envelope<_MobileMessageHeader> e;
  if (!wireparse_detail::ReadEnvelope(data, length, e)) return kNoMessage;
  const _MobileMessageHeader& h = e.header;
  if (e.body == nullptr) {
    TL_DBG("drop console message 0x%04X: body length %u, only %zu bytes received\n", h.messageId, h.bodyLength,
           e.received);
    return kNoMessage;
  }
  m_header = h;
  // The size used when the body goes to the heap: a body of 3000 bytes gets 3002, or 6002 in the
  // mobile form. Widening to size_t comes before the doubling.
  size_t heapSize = forMobile ? 2 * static_cast<size_t>(h.bodyLength) + 2 : static_cast<size_t>(h.bodyLength) + 2;
  m_onHeap = wireparse_detail::KeepBody(m_inline, m_heap, e.body, h.bodyLength, kInlineBody, heapSize);
  m_plain = !wireparse_detail::IsScrambledId(h.messageId);
  return h.messageId;
}

const uint8_t* MobileMessageControl::Body() const {
  if (!m_onHeap) return m_inline.data();
  return m_heap.size() >= m_header.bodyLength ? m_heap.data() : nullptr;
}

bool MobileMessageControl::Parse(IMobileMsgParser* parser) {
  if (parser == nullptr || m_header.bodyLength == 0) return false;
  uint8_t* body = const_cast<uint8_t*>(Body());
  if (body == nullptr || m_header.bodyLength > 0x7FFFFFFF) return false;
  // The same routine scrambles and unscrambles, so the flag keeps a second Parse from running it
  // over text that is already plain.
  if (!m_plain) {
    EnDecryption(body, m_header.bodyLength);
    m_plain = true;
  }
  return parser->Parse(m_header.messageId, body, static_cast<int>(m_header.bodyLength));
}

bool MobileMessageControl::EnDecryption(uint8_t* buffer, uint32_t length) {
  return wireparse_detail::Scramble(buffer, length);
}

bool MobileMessageControl::SetMessageHeader(const uint8_t* nodeId, uint8_t major, uint8_t minor, uint16_t messageId) {
  if (nodeId == nullptr) return false;
  m_header.magic = kQRVBSignature;
  m_header.major = major;
  m_header.minor = minor;
  std::memcpy(m_header.nodeId.data(), nodeId, m_header.nodeId.size());
  m_header.messageId = messageId;
  return true;
}

// Refused while the id is kNoMessage, so call SetMessageHeader first.
bool MobileMessageControl::SetMessageBody(const uint8_t* body, uint32_t length) {
  if (body == nullptr || length == 0 || m_header.messageId == kNoMessage) return false;
  m_heap.assign(body, body + length);
  m_onHeap = true;
  m_plain = true;
  m_header.bodyLength = length;
  return true;
}

// totalBody may exceed the bytes in body: GetContentExceptBody passes no bytes but a total of,
// say, 100, which yields 126 bytes, 26 of them header.
void MobileMessageControl::Frame(std::vector<uint8_t>& out, uint32_t& outLength, const std::vector<uint8_t>& body,
                                 size_t totalBody) {
  out = wireparse_detail::FrameEnvelope(m_header, totalBody, Now(), body);
  outLength = static_cast<uint32_t>(out.size());
}

bool MobileMessageControl::GetContent(std::vector<uint8_t>& out, uint32_t& outLength, IMobileMsgParser* parser) {
  out.clear();
  outLength = 0;
  std::vector<uint8_t> body;
  if (parser != nullptr) {
    uint32_t len = 0;
    if (!parser->GetMessageBody(body, len)) return false;
    if (len < body.size()) body.resize(len);
    if (body.size() > 0xFFFFFFFFu - _MobileMessageHeader::kSize) return false;
    m_header.messageId = parser->GetMessageW();
  }
  // The parser's id must be in the header by now, because it decides whether the body is
  // scrambled.
  if (wireparse_detail::IsScrambledId(m_header.messageId)) EnDecryption(body.data(), static_cast<uint32_t>(body.size()));
  Frame(out, outLength, body, body.size());
  m_heap.clear();
  m_onHeap = false;
  m_header.bodyLength = 0;
  return true;
}

bool MobileMessageControl::GetContentExceptBody(std::vector<uint8_t>& out, uint32_t& outLength,
                                                IMobileMsgParser* parser) {
  if (parser != nullptr)
    m_header.messageId = parser->GetMessageW();
  else
    m_header.bodyLength = 0;
  Frame(out, outLength, {}, m_header.bodyLength);
  return true;
}

// Sends only a heap body, as SetMessageBody leaves it, and does not scramble it. Otherwise the
// output is a bare header and the result false.
bool MobileMessageControl::GetLogContent(std::vector<uint8_t>& out, uint32_t& outLength) {
  std::vector<uint8_t> body;
  if (m_onHeap && m_header.bodyLength != 0 && m_heap.size() >= m_header.bodyLength)
    body.assign(m_heap.begin(), m_heap.begin() + m_header.bodyLength);
  Frame(out, outLength, body, body.size());
  m_heap.clear();
  m_onHeap = false;
  m_header.bodyLength = 0;
  return !body.empty();
}

// Hands out the bytes as they stand: under a scrambled id they are readable only after Parse.
bool MobileMessageControl::GetMessageBody(std::vector<uint8_t>& out, uint32_t& outLength) const {
  out.clear();
  outLength = 0;
  if (m_header.bodyLength == 0) return false;
  const uint8_t* body = Body();
  if (body == nullptr) return false;
  out.assign(body, body + m_header.bodyLength);
  outLength = m_header.bodyLength;
  return true;
}

bool MobileMessageControl::GetVersion(uint8_t& major, uint8_t& minor) const {
  major = m_header.major;
  minor = m_header.minor;
  return true;
}
