#include "wireparse/LogSenderParser.h"

bool LogSenderParser::Parse(uint16_t id, const uint8_t* body, int length) {
  if ((id & 0x4000) == 0) return false;
  m_messageId = id;
  m_bodyLength = static_cast<uint16_t>(length > 0xFFFF ? 0xFFFF : length);
  if (body == nullptr || length < 1) return false;
  // A wall message body never exceeds 16 bits; keep no more than the length says.
  m_body.assign(body, body + m_bodyLength);
  return true;
}

bool LogSenderParser::GetMessageBody(std::vector<uint8_t>& out, uint16_t& length) {
  if (m_body.empty() || m_bodyLength == 0) return false;
  out = std::move(m_body);
  length = static_cast<uint16_t>(out.size());
  m_body.clear();
  m_bodyLength = 0;
  return true;
}
