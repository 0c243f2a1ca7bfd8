#pragma once
// The picture stream on the wire: the group of a stream port, the frame check, the frame
// headers, reassembly of ZAVO and JPEG frames from datagrams, and the stream-control
// message a receiver broadcasts. Everything here only reads bytes it has checked.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace picstream {

constexpr size_t kDatagramMax = 786432;  // receive buffer and largest datagram
constexpr size_t kZavoHeader = 24;
constexpr size_t kFragmentHeader = 4;
constexpr size_t kJpegHeader = 20;
constexpr size_t kJpegChunk = 10240;  // every JPEG datagram but the last
constexpr uint16_t kTypeIntra = 257;
constexpr uint16_t kTypePredicted = 258;
constexpr uint16_t kFrameIdModulo = 10000;
// Bounds on what a header may announce before anything is allocated: a frame of 64 MiB
// holds a raw 4:4:4 picture of 4096 x 4096 with room to spare.
constexpr uint64_t kMaxFrameBytes = 64ull << 20;
constexpr int kMaxSide = 8192;
constexpr int kStreamCtrlPort = 51010;
constexpr uint16_t kStreamCtrlId = 0x7007;
constexpr size_t kStreamCtrlBuffer = 4096;

enum class Magic { None, Zavo, Jpeg };
// The magic of a datagram of at least 20 bytes; None for shorter ones.
Magic MagicOf(std::span<const uint8_t> d);

// "235.a.b.c" of a stream port; ipCamera selects the stream repeater's first byte.
std::string GroupAddress(unsigned port, bool ipCamera);

// The frame check: table entry i and the register over bytes, starting from r.
uint32_t CrcTableEntry(int i);
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t r = 0);

struct ZavoHeader {
  uint32_t bodyLength = 0;
  uint16_t pictureType = 0, width = 0, height = 0, intraCount = 0, predictedCount = 0, frameId = 0;
  uint32_t bitstreamLength = 0;
};
// The first 24 bytes; false when fewer bytes are given.
bool ReadZavoHeader(std::span<const uint8_t> d, ZavoHeader* h);
// True when d is a first datagram of a ZAVO frame: the magic and a picture type of 257 or 258.
bool IsZavoFirst(std::span<const uint8_t> d);

// One complete ZAVO frame that passed the frame check.
struct ZavoFrame {
  std::vector<uint8_t> bytes;  // header included
  uint16_t width = 0, height = 0, pictureType = 0, frameId = 0;
  int32_t bitstreamLength = 0;  // checked: fits between the header and the check
};

class ZavoFrameAssembly {
 public:
  enum class Result {
    Pending,      // more datagrams needed
    Complete,     // Take() hands out the frame
    Refused,      // a header announcing an impossible frame: nothing kept
    OutOfOrder,   // wrong frame id or fragment number: dropped
    Skipped,      // would run past the frame, or no frame in progress
    CheckFailed,  // complete, but the check register is not 0 (LastRegister)
    BadLength,    // complete and checked, but its bitstream length does not fit the frame
  };
  // A first datagram ("KVRZ", picture type 257/258).
  Result First(std::span<const uint8_t> d);
  Result Continue(std::span<const uint8_t> d);
  ZavoFrame Take();
  // Picture type of the frame in progress when it has not gathered all its bytes, else 0.
  uint16_t IncompleteType() const;
  uint32_t LastRegister() const { return register_; }
  void Reset();

 private:
  Result Finish();
  std::vector<uint8_t> buf_;
  uint64_t total_ = 0;
  uint64_t gathered_ = 0;
  ZavoHeader head_{};
  uint16_t lastFragment_ = 0;
  bool active_ = false;
  uint32_t register_ = 0;
  ZavoFrame done_;
};

class JpegFrameAssembly {
 public:
  enum class Result {
    Pending,
    Complete,   // Jpeg() holds the picture's bytes until the next Add
    Refused,    // first datagram announcing a length that cannot be received
    Abandoned,  // "Missing End of Packet"
    Dropped,    // "End of Packet": the datagrams did not add up
  };
  Result Add(std::span<const uint8_t> d);
  std::span<const uint8_t> Jpeg() const;
  size_t Position() const { return pos_; }
  size_t Total() const { return total_; }
  void Reset();

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t total_ = 0;
  bool complete_ = false;
};

// The 0x7007 stream-control datagram: header (magic "QRTA", version 2.0, node id, id, body
// length, local FILETIME high and low) and the UTF-16LE body with its terminating zero.
std::vector<uint8_t> BuildStreamCtrl(const std::array<uint8_t, 6>& nodeId, uint64_t localFileTime,
                                     std::string_view vmid, unsigned streamPort, int delayFactor);
// The body text of the message (without the terminating zero).
std::string StreamCtrlBody(std::string_view vmid, unsigned streamPort, int delayFactor);

}  // namespace picstream
