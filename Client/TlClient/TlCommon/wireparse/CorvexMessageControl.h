#pragma once
// One server message relayed by the signage player: the 52-byte header and a body
// (UTF-16LE text, or the raw server playlist record of the playlist command).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <wireparse_records.h>

class CorvexMessageControl {
 public:
  static constexpr int kInlineBody = 10240;       // bodies up to this size are kept inline
  static constexpr size_t kDescriptionUnits = 1023;  // result description, UTF-16 units

  CorvexMessageControl() = default;
  virtual ~CorvexMessageControl() = default;
  CorvexMessageControl(const CorvexMessageControl&) = default;
  CorvexMessageControl& operator=(const CorvexMessageControl&) = default;

  // Takes the raw message apart; the body length, or -1 for null input, fewer than 52
  // bytes, or a body length that is negative or beyond the bytes received (the
  // object is then left as it was).
  int SetCorvexMessageData(const uint8_t* data, size_t length);
  int SetCorvexMessageData(const std::vector<uint8_t>& data) { return SetCorvexMessageData(data.data(), data.size()); }

  // The first 3 UTF-16 units of the text become the command.
  void SetCmdType(std::string_view command);
  bool GetCmdType(std::string& out) const;
  // At most 1023 UTF-16 units are kept.
  void SetResultDescription(std::string_view text);
  // A reply: the stored header fields and the result description as UTF-16LE.
  bool GetCorvexContent(std::vector<uint8_t>& out, int& outLength) const;
  bool GetBodyData(std::vector<uint8_t>& out, int& outLength) const;
  // The body as text, up to its first zero character or its last whole character.
  bool GetBody(std::string& out, int& outLength) const;
  bool GetID(std::string& out) const;
  // The GUID field: 36 ASCII bytes and 2 zero bytes.
  bool GetUniqueID(std::vector<uint8_t>& out) const;
  void Clear();

  const _CorvexMessageHeader& GetHeader() const { return m_header; }

 private:
  _CorvexMessageHeader m_header;
  std::u16string m_description;
  std::string m_guidText;
  std::vector<uint8_t> m_body;
};
