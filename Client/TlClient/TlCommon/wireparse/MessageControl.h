#pragma once
// One wall message: the 24-byte header and a body. Takes received messages apart,
// unscrambles wall bodies (ids 0x1xxx) and frames outgoing ones stamped with the
// local time.
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include <wireparse/IMsgParser.h>
#include <wireparse/ScrambleKey.h>
#include <wireparse_records.h>

class MessageControl {
 public:
  static constexpr size_t kInlineBody = 2028;         // longer received bodies go to the heap
  static constexpr size_t kMaxBody = 65535 - 24;      // header and body fit a 16-bit total
  static constexpr std::array<uint8_t, 4> m_pQRTASignature = kQRTASignature;
  static constexpr std::array<uint8_t, 4> m_pQRVBSignature = kQRVBSignature;

  // Source of the FILETIME stamped into framed messages (local time by default).
  using Clock = std::function<uint64_t()>;

  MessageControl();
  virtual ~MessageControl() = default;
  MessageControl(const MessageControl&) = default;
  MessageControl& operator=(const MessageControl&) = default;

  // Takes a received message; the message id, or 0xFFFF when refused (fewer than 24
  // bytes, or a body length field beyond the bytes received). A refused message
  // leaves the object as it was.
  uint16_t SetMessageData(const uint8_t* data, int length);
  uint16_t SetMessageData(const std::vector<uint8_t>& data) {
    return SetMessageData(data.data(), static_cast<int>(data.size()));
  }
  // The same for the mobile console, whose heap copy carries more zero bytes.
  uint16_t SetMessageDataForMobile(const uint8_t* data, int length);

  // Unscrambles a wall body once and hands it to the parser. Parsing the same message
  // again hands the parser the same plain body.
  bool Parse(IMsgParser* parser);

  // The body scramble with this deployment's key, in place.
  static bool EnDecryption(uint8_t* buffer, uint16_t length);

  bool SetMessageHeader(const uint8_t* nodeId, uint8_t major, uint8_t minor, uint16_t messageId);

  // Frames header and the parser's built body (or a header-only message without
  // parser); the buffer holds 24 + body length bytes.
  bool GetContent(std::vector<uint8_t>& out, uint16_t& outLength, IMsgParser* parser);

  bool SetMessageBody(const uint8_t* body, uint16_t length);
  // Frames header and the body set by SetMessageBody without scrambling. With no
  // body the stamped header alone is handed out and the result is false.
  bool GetLogContent(std::vector<uint8_t>& out, uint16_t& outLength);
  bool GetMessageBody(std::vector<uint8_t>& out, uint16_t& outLength) const;

  uint16_t GetMessageID() const { return m_header.messageId; }
  uint16_t GetBodyLength() const { return m_header.bodyLength; }
  const uint8_t* GetNodeID() const { return m_header.nodeId.data(); }
  bool GetVersion(uint8_t& major, uint8_t& minor) const;
  const _MessageHeader& GetHeader() const { return m_header; }

  void SetClock(Clock clock) { m_clock = std::move(clock); }

  static bool IsScrambledId(uint16_t id) { return (id & 0xF000) == 0x1000; }

 private:
  uint16_t TakeMessage(const uint8_t* data, int length, size_t heapExtra);
  uint8_t* Body();
  bool Frame(std::vector<uint8_t>& out, uint16_t& outLength, const std::vector<uint8_t>& body);

  _MessageHeader m_header;
  std::array<uint8_t, kInlineBody + 2> m_inline{};  // body plus a zero wide character
  std::vector<uint8_t> m_heap;                      // longer bodies, and bodies to send
  bool m_onHeap = false;                            // where the stored body lies
  bool m_plain = true;                              // the stored body is no longer scrambled
  Clock m_clock;
};
