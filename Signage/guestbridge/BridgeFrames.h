#pragma once
// The bridges' wire format: messages of an application header and an XML body, carried in
// frames of at most 4096 bytes that each begin with a 26-byte frame header, and put back
// together by the message's id on the receiving side.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

constexpr size_t kFrameMax = 4096;
constexpr size_t kFrameHeader = 26;
constexpr size_t kPayloadMax = kFrameMax - kFrameHeader;
constexpr size_t kAppHeader = 32;
constexpr size_t kMaxBody = 65535;  // the application header's 16-bit length
constexpr uint8_t kFrameMark = 0xFF;
constexpr uint8_t kKindData = 0;
constexpr uint8_t kKindPort = 255;
constexpr int64_t kExpireMs = 10001;
// What one connection may hold of messages still lacking frames: a peer beginning more
// loses its oldest ones.
constexpr size_t kIncompleteMax = 32;
constexpr size_t kHeldFramesMax = 512;  // 2 MiB
constexpr uint16_t kListenPort = 27001;

using Guid = std::array<uint8_t, 16>;
Guid NewGuid();

// One message: fragment 0 is the message itself, later fragments are owned by it.
class CPacket {
 public:
  explicit CPacket(uint8_t kind);                 // a new message, with a new id
  CPacket(const uint8_t* frame, size_t length);   // a received frame, as it came
  virtual ~CPacket();
  CPacket(const CPacket&) = delete;
  CPacket& operator=(const CPacket&) = delete;

  // The next bytes of the payload, frame after frame; false when fewer remain.
  virtual bool Read(void* dest, size_t length);
  // Payload appended, in new fragments where the frame is full.
  virtual bool Append(const void* src, size_t length);
  // A new id with a non-zero flag; false with 0.
  virtual bool RenewId(int flag);

  uint8_t Kind() const { return frame_[1]; }
  uint8_t Index() const { return frame_[2]; }
  uint8_t Count() const { return frame_[3]; }
  uint32_t FrameLength() const;
  Guid Id() const;
  const uint8_t* Frame() const { return frame_.data(); }
  size_t FragmentsHeld() const { return others_.size() + 1; }
  // Every frame in index order.
  std::vector<const CPacket*> Frames() const;
  // Payload bytes of all frames.
  size_t PayloadSize() const;

  // A later fragment of this received message: refused (false, not taken) when its index is
  // not below the message's count or is held already.
  bool AddFragment(std::unique_ptr<CPacket> fragment);
  bool Complete() const { return FragmentsHeld() == Count(); }

  int64_t arrivalMs = 0;

 private:
  void SetFrameLength(uint32_t n);
  std::array<uint8_t, kFrameMax> frame_{};
  size_t readTotal_ = 0;  // payload bytes read so far
  std::map<uint16_t, std::unique_ptr<CPacket>> others_;  // the fragments after this one
};

// The 32-byte application header of a body of bodyLength bytes.
std::array<uint8_t, kAppHeader> AppHeader(uint16_t bodyLength, uint16_t senderPort);

struct Body {
  std::string type;
  std::string command;
  std::string info;
};

// Type text of a number: 1 Notify, 2 Response, any other Request.
const char* TypeText(int type);
// The XML body, CR LF after every line, texts escaped.
std::string BuildBody(std::string_view type, std::string_view command, std::string_view info);
// Type, command and info of a body (names compared without case; the first of each wins);
// nothing for a text that is no XML document.
std::optional<Body> ParseBody(const char* data, size_t size);

// A message of kind 0: header and body; null for a body over 65,535 bytes.
std::unique_ptr<CPacket> NewMessage(std::string_view body, uint16_t senderPort);
// The port announcement: kind 255, the port as its payload.
std::unique_ptr<CPacket> NewPortAnnouncement(uint16_t port);

// Reads a message's application header and body; nothing when either is short or the body
// is empty.
std::optional<std::string> ReadBody(CPacket& message);

// Frames of one connection put back together into messages.
class Reassembler {
 public:
  using Log = std::function<void(const std::string&)>;
  // Where dropped messages are told; the debug output when never set.
  void SetLog(Log log) { log_ = std::move(log); }
  // A whole frame from the receive buffer.
  void OnFrame(const uint8_t* frame, size_t length, int64_t nowMs);
  // Hands every complete message over and drops those older than the expiry.
  void Collect(int64_t nowMs, const std::function<void(std::unique_ptr<CPacket>)>& deliver);
  size_t Pending() const { return incomplete_.size(); }
  size_t FramesHeld() const { return held_; }

 private:
  // Drops the oldest messages (but keep) while more than messages are held or the frames
  // held reach their cap.
  void MakeRoom(size_t messages, const Guid* keep, int64_t nowMs);
  void Tell(const std::string& line) const;

  std::map<Guid, std::unique_ptr<CPacket>> incomplete_;
  size_t held_ = 0;  // frames of the incomplete messages
  Log log_;
};

// Takes the whole frames at the start of a receive buffer (fill bytes long) to the
// reassembly and moves the rest to the front. False on a framing error: a first byte other
// than the mark, or a frame length outside 26..4096 (the first byte is dropped then).
bool TakeFrames(uint8_t* buffer, size_t* fill, Reassembler& reassembler, int64_t nowMs);

}  // namespace bridge
