#pragma once
// Wire records of the wall message layer that the wall programs also build or read
// themselves (header-only notices, stream control, relayed server commands, scene
// control). Read and written field by field, little-endian.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include <platform/Bytes.h>

// Magic of the wall envelope and of the mobile-console envelope.
inline constexpr std::array<uint8_t, 4> kQRTASignature = {'Q', 'R', 'T', 'A'};
inline constexpr std::array<uint8_t, 4> kQRVBSignature = {'Q', 'R', 'V', 'B'};

inline constexpr uint16_t kNoMessage = 0xFFFF;  // message id of "no message"

// The 24-byte header of a wall message. The FILETIME travels high word first.
struct _MessageHeader {
  static constexpr size_t kSize = 24;

  std::array<uint8_t, 4> magic{};
  uint8_t major = 0;
  uint8_t minor = 0;
  std::array<uint8_t, 6> nodeId{};
  uint16_t messageId = kNoMessage;
  uint16_t bodyLength = 0;
  uint32_t timeHigh = 0;
  uint32_t timeLow = 0;

  // Needs kSize bytes; false (and the header unchanged) when fewer remain.
  bool Read(plat::ByteReader& r) {
    if (!r.has(kSize)) return false;
    r.bytes(magic.data(), magic.size());
    major = r.u8();
    minor = r.u8();
    r.bytes(nodeId.data(), nodeId.size());
    messageId = r.u16();
    bodyLength = r.u16();
    timeHigh = r.u32();
    timeLow = r.u32();
    return r.ok();
  }
  void Write(plat::ByteWriter& w) const {
    w.bytes(magic.data(), magic.size());
    w.u8(major);
    w.u8(minor);
    w.bytes(nodeId.data(), nodeId.size());
    w.u16(messageId);
    w.u16(bodyLength);
    w.u32(timeHigh);
    w.u32(timeLow);
  }
  uint64_t FileTime() const { return (static_cast<uint64_t>(timeHigh) << 32) | timeLow; }
  void SetFileTime(uint64_t ft) {
    timeHigh = static_cast<uint32_t>(ft >> 32);
    timeLow = static_cast<uint32_t>(ft);
  }
};

// The 26-byte header of a mobile-console message: a 32-bit body length at offset 12
// and the message id last.
struct _MobileMessageHeader {
  static constexpr size_t kSize = 26;

  std::array<uint8_t, 4> magic{};
  uint8_t major = 0;
  uint8_t minor = 0;
  std::array<uint8_t, 6> nodeId{};
  uint32_t bodyLength = 0;
  uint32_t timeHigh = 0;
  uint32_t timeLow = 0;
  uint16_t messageId = kNoMessage;

  bool Read(plat::ByteReader& r) {
    if (!r.has(kSize)) return false;
    r.bytes(magic.data(), magic.size());
    major = r.u8();
    minor = r.u8();
    r.bytes(nodeId.data(), nodeId.size());
    bodyLength = r.u32();
    timeHigh = r.u32();
    timeLow = r.u32();
    messageId = r.u16();
    return r.ok();
  }
  void Write(plat::ByteWriter& w) const {
    w.bytes(magic.data(), magic.size());
    w.u8(major);
    w.u8(minor);
    w.bytes(nodeId.data(), nodeId.size());
    w.u32(bodyLength);
    w.u32(timeHigh);
    w.u32(timeLow);
    w.u16(messageId);
  }
  uint64_t FileTime() const { return (static_cast<uint64_t>(timeHigh) << 32) | timeLow; }
  void SetFileTime(uint64_t ft) {
    timeHigh = static_cast<uint32_t>(ft >> 32);
    timeLow = static_cast<uint32_t>(ft);
  }
};

// The 52-byte header of a server message relayed by the signage player.
struct _CorvexMessageHeader {
  static constexpr size_t kSize = 52;
  static constexpr size_t kCommandBytes = 6;  // 3 UTF-16 units, no terminator
  static constexpr size_t kGuidBytes = 36;    // 8-4-4-4-12 ASCII, no braces, no terminator

  std::array<uint8_t, kCommandBytes> command{};
  std::array<uint8_t, kGuidBytes> guid{};
  int32_t bodyLength = 0;
  uint16_t reserve1 = 0;
  uint16_t reserve2 = 0;
  uint16_t reserve3 = 0;

  bool Read(plat::ByteReader& r) {
    if (!r.has(kSize)) return false;
    r.bytes(command.data(), command.size());
    r.bytes(guid.data(), guid.size());
    bodyLength = r.i32();
    reserve1 = r.u16();
    reserve2 = r.u16();
    reserve3 = r.u16();
    return r.ok();
  }
  void Write(plat::ByteWriter& w) const {
    w.bytes(command.data(), command.size());
    w.bytes(guid.data(), guid.size());
    w.i32(bodyLength);
    w.u16(reserve1);
    w.u16(reserve2);
    w.u16(reserve3);
  }
};

// One 40-byte screen position of a scene-control move. The player reads each
// rectangle as X, Y, width and height.
struct _ScreenPosition {
  static constexpr size_t kSize = 40;

  int16_t MCID = 255;
  int16_t ZORD = 0;
  int32_t ALPHA = 0;
  float SRC[4] = {0, 0, 0, 0};  // left, top, right, bottom
  int32_t DST[4] = {0, 0, 0, 0};

  bool Read(plat::ByteReader& r) {
    if (!r.has(kSize)) return false;
    MCID = r.i16();
    ZORD = r.i16();
    ALPHA = r.i32();
    for (float& f : SRC) f = r.f32();
    for (int32_t& d : DST) d = r.i32();
    return r.ok();
  }
  void Write(plat::ByteWriter& w) const {
    w.i16(MCID);
    w.i16(ZORD);
    w.i32(ALPHA);
    for (float f : SRC) w.f32(f);
    for (int32_t d : DST) w.i32(d);
  }
  // A source rectangle with NaN or infinity cannot be placed.
  bool IsValid() const {
    for (float f : SRC)
      if (!std::isfinite(f)) return false;
    return true;
  }
};

// Target of a scene change: a VMID (5 characters) and a scene number.
struct _ControlTarget {
  std::string VMID;
  int16_t sceneNo = 255;
};

// Result state of a "Result" object.
enum _TlResultStatus : int {
  TL_RESULT_OK = 0,
  TL_RESULT_ERROR = 1,
  TL_RESULT_NONE = 2,
  TL_RESULT_OK_FALSE = 3,
};
