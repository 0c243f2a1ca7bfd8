#pragma once
// One mobile-console message: the 26-byte header and a body. Framed like a wall
// message, with a 32-bit body length and the message id at the end of the header.
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include <wireparse/IMobileMsgParser.h>
#include <wireparse/ScrambleKey.h>
#include <wireparse_records.h>

class MobileMessageControl {
 public:
  static constexpr size_t kInlineBody = 2028;
  static constexpr std::array<uint8_t, 4> m_pQRVBSignature = kQRVBSignature;
  using Clock = std::function<uint64_t()>;

  MobileMessageControl();
  virtual ~MobileMessageControl() = default;
  MobileMessageControl(const MobileMessageControl&) = default;
  MobileMessageControl& operator=(const MobileMessageControl&) = default;

  // The message id, or 0xFFFF when refused: fewer than 26 bytes, or a body length
  // field beyond the bytes received (nothing is ever sized from that field alone).
  uint16_t SetMessageData(const uint8_t* data, int length);
  uint16_t SetMessageData(const std::vector<uint8_t>& data) {
    return SetMessageData(data.data(), static_cast<int>(data.size()));
  }
  uint16_t SetMessageDataForMobile(const uint8_t* data, int length);

  bool Parse(IMobileMsgParser* parser);
  static bool EnDecryption(uint8_t* buffer, uint32_t length);
  bool SetMessageHeader(const uint8_t* nodeId, uint8_t major, uint8_t minor, uint16_t messageId);
  bool SetMessageBody(const uint8_t* body, uint32_t length);
  bool GetContent(std::vector<uint8_t>& out, uint32_t& outLength, IMobileMsgParser* parser);
  // The stamped header in a buffer sized for header and body; the bytes after the
  // header are zero.
  bool GetContentExceptBody(std::vector<uint8_t>& out, uint32_t& outLength, IMobileMsgParser* parser);
  bool GetLogContent(std::vector<uint8_t>& out, uint32_t& outLength);
  bool GetMessageBody(std::vector<uint8_t>& out, uint32_t& outLength) const;

  uint16_t GetMessageID() const { return m_header.messageId; }
  uint32_t GetBodyLength() const { return m_header.bodyLength; }
  const uint8_t* GetNodeID() const { return m_header.nodeId.data(); }
  bool GetVersion(uint8_t& major, uint8_t& minor) const;
  const _MobileMessageHeader& GetHeader() const { return m_header; }
  void SetClock(Clock clock) { m_clock = std::move(clock); }

 private:
  uint16_t TakeMessage(const uint8_t* data, int length, bool forMobile);
  const uint8_t* Body() const;
  uint64_t Now() const;
  void Frame(std::vector<uint8_t>& out, uint32_t& outLength, const std::vector<uint8_t>& body, size_t totalBody);

  _MobileMessageHeader m_header;
  std::array<uint8_t, kInlineBody + 2> m_inline{};
  std::vector<uint8_t> m_heap;
  bool m_onHeap = false;
  bool m_plain = true;
  Clock m_clock;
};
