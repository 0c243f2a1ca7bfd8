/*
 * Takes a raw server message apart into header, body and GUID text, then hands those pieces back
 * or turns the header into a reply. SetCorvexMessageData fills the members that the getters read;
 * the setters then change the command and the result description, and GetCorvexContent writes
 * header and description out together. Receiving a message does not reset the description, so one
 * set earlier stays until it is replaced or Clear is called. The bool getters return true even
 * when nothing has been received.
 */
#include "wireparse/CorvexMessageControl.h"

#include <platform/DebugOut.h>
#include <platform/Text.h>

namespace {

// The GUID field holds ASCII; anything else is taken as Latin-1.
std::string GuidText(const std::array<uint8_t, _CorvexMessageHeader::kGuidBytes>& guid) {
  std::u16string wide;
  for (uint8_t b : guid) {
    if (b == 0) break;
    wide.push_back(static_cast<char16_t>(b));
  }
  return plat::Utf16ToUtf8(wide);
}

std::string CommandText(const std::array<uint8_t, _CorvexMessageHeader::kCommandBytes>& cmd) {
  return plat::Utf16LeToUtf8(cmd.data(), cmd.size());
}

}  // namespace

int CorvexMessageControl::SetCorvexMessageData(const uint8_t* data, size_t length) {
  plat::DebugOut("SetCorvexMessageData START\n");
  if (data == nullptr) return -1;
  plat::ByteReader r(data, length);
  _CorvexMessageHeader h;
  if (!h.Read(r)) {
    TL_DBG("drop server message: %zu bytes, shorter than its header\n", length);
    return -1;
  }
  // With 10 bytes after the header, a body length of 10 or less passes and 11 is refused; bytes
  // beyond the announced length are ignored, and zero gives an empty body.
  if (h.bodyLength < 0 || static_cast<size_t>(h.bodyLength) > r.remaining()) {
    TL_DBG("drop server message: body length %d, %zu bytes received\n", h.bodyLength, r.remaining());
    return -1;
  }
  // Members change only from here on, after both checks, so a rejected message cannot mix its
  // header with the previous body.
  m_header = h;
  const uint8_t* body = r.view(static_cast<size_t>(h.bodyLength));
  m_body.assign(body, body + h.bodyLength);
  m_guidText = GuidText(h.guid);

  std::string bodyText;
  // This limit affects only the log line: a body above kInlineBody is logged as empty text but
  // kept whole in m_body.
  if (h.bodyLength <= kInlineBody) bodyText = plat::Utf16LeToUtf8(m_body.data(), m_body.size());
  std::string line = "CorvexMessageControl::SetCorvexMessageData()-#" + std::to_string(__LINE__) +
                     ": CORVEX MESSAGE RECEIVED [MSG: " + CommandText(h.command) + "][GUID: " + m_guidText +
                     "][BodyLen: " + std::to_string(h.bodyLength) + "][Reserve: " + std::to_string(h.reserve1) +
                     "][Reserve: " + std::to_string(h.reserve2) + "][Reserve: " + std::to_string(h.reserve3) +
                     "][Body: " + bodyText + "]";
  plat::DebugOut(plat::TruncateUtf16Units(line, 1023));
  plat::DebugOut("SetCorvexMessageData FINISH\n");
  return h.bodyLength;
}

void CorvexMessageControl::SetCmdType(std::string_view command) {
  std::u16string wide = plat::Utf8ToUtf16(plat::TruncateUtf16Units(command, 3));
  // Clearing first keeps units of a longer old command from surviving: "AB" set over "123" leaves
  // A, B and a zero unit.
  m_header.command.fill(0);
  for (size_t i = 0; i < wide.size() && i < 3; ++i) plat::StoreU16(&m_header.command[2 * i], wide[i]);
}

bool CorvexMessageControl::GetCmdType(std::string& out) const {
  out = CommandText(m_header.command);
  return true;
}

void CorvexMessageControl::SetResultDescription(std::string_view text) {
  m_description = plat::Utf8ToUtf16(plat::TruncateUtf16Units(text, kDescriptionUnits));
}

bool CorvexMessageControl::GetCorvexContent(std::vector<uint8_t>& out, int& outLength) const {
  plat::ByteWriter w(_CorvexMessageHeader::kSize + 2 * m_description.size());
  m_header.Write(w);
  for (char16_t c : m_description) w.u16(c);
  out = w.take();
  outLength = static_cast<int>(out.size());
  return true;
}

bool CorvexMessageControl::GetBodyData(std::vector<uint8_t>& out, int& outLength) const {
  out = m_body;
  outLength = static_cast<int>(m_body.size());
  return true;
}

bool CorvexMessageControl::GetBody(std::string& out, int& outLength) const {
  out = plat::Utf16LeToUtf8(m_body.data(), m_body.size());
  outLength = static_cast<int>(m_body.size());
  return true;
}

bool CorvexMessageControl::GetID(std::string& out) const {
  out = m_guidText;
  return true;
}

bool CorvexMessageControl::GetUniqueID(std::vector<uint8_t>& out) const {
  out.assign(m_header.guid.begin(), m_header.guid.end());
  out.push_back(0);
  out.push_back(0);
  return true;
}

void CorvexMessageControl::Clear() { *this = CorvexMessageControl(); }
