/*
 * Moves one message at a time between its framed bytes and a parser. Receiving goes through
 * TakeMessage, which checks the envelope and stores the body inline or on the heap, and then
 * Parse, which unscrambles it in place when needed. Sending needs SetMessageHeader first, followed
 * by GetContent with a parser, or by SetMessageBody and GetLogContent. All paths share m_header,
 * and both sending calls drop the stored body when they succeed.
 */
#include "wireparse/MessageControl.h"

#include <algorithm>
#include <cstring>

#include <platform/DebugOut.h>
#include <platform/Time.h>

#include "wireparse/Envelope.h"

MessageControl::MessageControl() : m_clock([] { return plat::LocalFileTimeNow(); }) {}

uint16_t MessageControl::SetMessageData(const uint8_t* data, int length) { return TakeMessage(data, length, 2); }

// The header is read here once before TakeMessage reads it again, because the extra room depends
// on its body length. A 3000-byte body asks for 3000 + 3000 + 2 = 6002 bytes on the heap.
uint16_t MessageControl::SetMessageDataForMobile(const uint8_t* data, int length) {
  // The console's body is read as text twice the size; keep the zeros it expects.
  if (data == nullptr || length < 0) return kNoMessage;
  plat::ByteReader r(data, static_cast<size_t>(length));
  _MessageHeader h;
  if (!h.Read(r)) return kNoMessage;
  return TakeMessage(data, length, static_cast<size_t>(h.bodyLength) + 2);
}

uint16_t MessageControl::TakeMessage(const uint8_t* data, int length, size_t heapExtra) {
  wireparse_detail::Envelope<_MessageHeader> e;
  if (!wireparse_detail::ReadEnvelope(data, length, e)) return kNoMessage;
  const _MessageHeader& h = e.header;
  // Each refusal comes before the first member is written, which is what keeps the previous
  // message intact.
  if (e.body == nullptr) {
    TL_DBG("drop message 0x%04X: body length %u, only %zu bytes received\n", h.messageId, h.bodyLength, e.received);
    return kNoMessage;
  }
  m_header = h;
  m_onHeap = wireparse_detail::KeepBody(m_inline, m_heap, e.body, h.bodyLength, kInlineBody, h.bodyLength + heapExtra);
  m_plain = !IsScrambledId(h.messageId);
  return h.messageId;
}

// Null means the heap holds fewer bytes than the header claims, so callers must test the result.
uint8_t* MessageControl::Body() {
  if (!m_onHeap) return m_inline.data();
  return m_heap.size() >= m_header.bodyLength ? m_heap.data() : nullptr;
}

bool MessageControl::Parse(IMsgParser* parser) {
  if (parser == nullptr || m_header.bodyLength == 0) return false;
  uint8_t* body = Body();
  if (body == nullptr) return false;
  // EnDecryption serves both directions and works in place, so a second pass over a plain body
  // would spoil it. The flag lets the same message be parsed repeatedly.
  if (!m_plain) {
    EnDecryption(body, m_header.bodyLength);
    m_plain = true;
  }
  return parser->Parse(m_header.messageId, body, m_header.bodyLength);
}

bool MessageControl::EnDecryption(uint8_t* buffer, uint16_t length) { return wireparse_detail::Scramble(buffer, length); }

// Copies as many bytes as m_header.nodeId holds, so nodeId must point at that many. The body
// length is left as it was.
bool MessageControl::SetMessageHeader(const uint8_t* nodeId, uint8_t major, uint8_t minor, uint16_t messageId) {
  if (nodeId == nullptr) return false;
  m_header.magic = kQRTASignature;
  m_header.major = major;
  m_header.minor = minor;
  std::memcpy(m_header.nodeId.data(), nodeId, m_header.nodeId.size());
  m_header.messageId = messageId;
  return true;
}

bool MessageControl::Frame(std::vector<uint8_t>& out, uint16_t& outLength, const std::vector<uint8_t>& body) {
  out = wireparse_detail::FrameEnvelope(m_header, body.size(), m_clock ? m_clock() : plat::LocalFileTimeNow(), body);
  // The total fits 16 bits as long as the body stays within kMaxBody: 65511 + 24 = 65535.
  outLength = static_cast<uint16_t>(out.size());
  return true;
}

bool MessageControl::GetContent(std::vector<uint8_t>& out, uint16_t& outLength, IMsgParser* parser) {
  out.clear();
  outLength = 0;
  std::vector<uint8_t> body;
  if (parser != nullptr) {
    uint16_t len = 0;
    if (!parser->GetMessageBody(body, len)) return false;
    body.resize(std::min<size_t>(len, body.size()));
    if (body.size() > kMaxBody) {
      TL_DBG("body of %zu bytes does not fit a wall message\n", body.size());
      return false;
    }
    // The parser's id must be in the header before the next step, since it decides whether the
    // body is scrambled and is then framed with it.
    m_header.messageId = parser->GetMessageW();
  }
  if (IsScrambledId(m_header.messageId)) EnDecryption(body.data(), static_cast<uint16_t>(body.size()));
  Frame(out, outLength, body);
  m_heap.clear();
  m_onHeap = false;
  m_header.bodyLength = 0;
  return true;
}

bool MessageControl::SetMessageBody(const uint8_t* body, uint16_t length) {
  if (body == nullptr || length == 0 || m_header.messageId == kNoMessage || length > kMaxBody) return false;
  // Even a short body goes to the heap, because GetLogContent looks nowhere else.
  m_heap.assign(body, body + length);
  m_onHeap = true;
  m_header.bodyLength = length;
  m_plain = true;
  return true;
}

bool MessageControl::GetLogContent(std::vector<uint8_t>& out, uint16_t& outLength) {
  std::vector<uint8_t> body;
  if (m_onHeap && m_header.bodyLength != 0 && m_heap.size() >= m_header.bodyLength)
    body.assign(m_heap.begin(), m_heap.begin() + m_header.bodyLength);
  Frame(out, outLength, body);
  m_heap.clear();
  m_onHeap = false;
  m_header.bodyLength = 0;
  return !body.empty();
}

// Copies the bytes as they are stored, so a received body with an id of 0x1xxx is still scrambled
// until Parse has run.
bool MessageControl::GetMessageBody(std::vector<uint8_t>& out, uint16_t& outLength) const {
  out.clear();
  outLength = 0;
  if (m_header.bodyLength == 0) return false;
  const uint8_t* body = m_onHeap ? (m_heap.size() >= m_header.bodyLength ? m_heap.data() : nullptr) : m_inline.data();
  if (body == nullptr) return false;
  out.assign(body, body + m_header.bodyLength);
  outLength = m_header.bodyLength;
  return true;
}

bool MessageControl::GetVersion(uint8_t& major, uint8_t& minor) const {
  major = m_header.major;
  minor = m_header.minor;
  return true;
}
