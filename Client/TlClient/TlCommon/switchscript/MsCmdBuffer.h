#pragma once
// The 64-byte command buffer of a switcher command builder. A command that would pass
// its end, or a caller value that would break out of it, is refused whole (the buffer
// is left empty), never cut: half a tie or a cut password would make the switcher do
// something nobody asked for.
#include <array>
#include <cstdint>
#include <string_view>

#include <routerhub/IConnectMatrix.h>
#include <switchscript/MSUtil.h>

class MsCmdBuffer {
 public:
  void Clear() {
    m_bytes.fill(0);
    m_length = 0;
    m_refused = false;
    m_badValue = false;
  }
  // Verbatim template pieces and fixed texts.
  void Add(std::string_view text) { Put(m_util.AddValue(text, m_bytes, m_length)); }
  // Caller values (numbers, names, passwords, addresses), verbatim. One that holds a
  // control byte on the wire (CR, ESC, or a character whose low byte is one) would end
  // the command early and start another: the command is refused instead.
  void Value(std::string_view text) {
    if (!MSUtil::IsPlainValue(text)) {
      m_refused = true;
      m_badValue = true;
      return;
    }
    Add(text);
  }
  // Template pieces whose escape names are expanded.
  void Expand(std::string_view text) { Put(m_util.CheckCmd(text, m_bytes, m_length)); }
  // Ends a command; one that did not fit leaves the buffer empty.
  const uint8_t* Finish() {
    if (m_refused) {
      m_bytes.fill(0);
      m_length = 0;
    }
    return m_bytes.data();
  }
  const uint8_t* Data() const { return m_bytes.data(); }
  uint16_t Length() const { return m_length; }
  bool Refused() const { return m_refused; }
  // The refusal was for a value with a control byte, not for want of room.
  bool BadValue() const { return m_badValue; }

 private:
  void Put(int position) {
    if (m_refused) return;
    if (position == MSUtil::kNoRoom)
      m_refused = true;
    else
      m_length = static_cast<uint16_t>(position);
  }

  MSUtil m_util;
  std::array<uint8_t, kMatrixCmdBufferSize> m_bytes{};
  uint16_t m_length = 0;
  bool m_refused = false;
  bool m_badValue = false;
};
