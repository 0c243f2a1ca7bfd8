#pragma once
// The wall's sync datagrams: the 49-byte _SyncPacket every clock, scene, media and ticker
// datagram travels in, and the 44-byte _RtpSyncPacket of stream restarts. Both are read
// and written field by field; a receiver learns why a datagram was dropped.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace wallsync {

constexpr size_t kSyncPacketSize = 49;
constexpr size_t kRtpSyncPacketSize = 44;
constexpr uint32_t kRtpSyncMarker = 0x13131313;
constexpr size_t kRtpSourceUnits = 16;  // UTF-16 units of the stream's source address
// Wall id of a player whose wall was never configured.
constexpr int16_t kUnsetWallId = 255;

// Kinds (byte 0); each is unique only on its own port.
constexpr uint8_t TLC_PAUSE_SYNC = 0x80;
constexpr uint8_t TLC_CLOCK_SYNC = 0x81;
constexpr uint8_t TLC_SCENE_SYNC = 0x82;
constexpr uint8_t TLC_MEDIA_SYNC = 0x83;
constexpr uint8_t TLC_SOURCE_SYNC = 0x84;
constexpr uint8_t TLC_POSITION_SYNC = 0x85;
constexpr uint8_t TLC_TEXT_SYNC = 0x86;
constexpr uint8_t TLC_TEXT_STOP_SYNC = 0x87;
constexpr uint8_t TLC_EDIT_SYNC = 0x89;

// Default ports of the "player" section.
constexpr int kDefaultSyncClockPort = 20001;
constexpr int kDefaultSceneSyncPort = 20002;
constexpr int kDefaultMediaSyncPort = 20003;
constexpr int kDefaultTextSyncPort = 20004;
constexpr int kDefaultRtpSyncPort = 20006;

// Field offsets of _SyncPacket.
constexpr size_t kOffType = 0;
constexpr size_t kOffContentId = 1;
constexpr size_t kOffWallId = 17;
constexpr size_t kOffSceneIndex = 19;
constexpr size_t kOffSceneFlag = 21;
constexpr size_t kOffSyncGroup = 22;
constexpr size_t kOffMediaContentsId = 24;
constexpr size_t kOffSourceIndex = 26;
constexpr size_t kOffMediaState = 28;
constexpr size_t kOffSender = 29;
constexpr size_t kOffValueA = 33;
constexpr size_t kOffValueB = 41;

using SyncBytes = std::array<uint8_t, kSyncPacketSize>;
using RtpSyncBytes = std::array<uint8_t, kRtpSyncPacketSize>;

struct _SyncPacket {
  uint8_t type = 0;
  std::array<uint8_t, 16> contentId{};
  int16_t wallId = kUnsetWallId;
  int16_t sceneIndex = -1;
  uint8_t sceneFlag = 0;
  int16_t syncGroup = -1;
  int16_t mediaContentsId = 0;
  int16_t sourceIndex = 0;
  uint8_t mediaState = 0;
  // IPv4 address as inet_addr gives it: its bytes in memory are the address in network order.
  uint32_t sender = 0;
  uint64_t valueA = 0;
  uint64_t valueB = 0;

  SyncBytes Encode() const;
  // Writes only the fields the kind in `type` uses over an earlier buffer of the same port.
  void EncodeInto(SyncBytes& buffer) const;
  // Reads every field of a 49-byte datagram; false for any other length.
  bool Decode(const uint8_t* data, size_t len);

  // TLC_TEXT_SYNC: the crawl count in bytes 33 to 36 only.
  int32_t CrawlCount() const { return static_cast<int32_t>(static_cast<uint32_t>(valueA)); }
};

struct _RtpSyncPacket {
  std::string source;  // group or source address text, at most 16 UTF-16 units
  int32_t port = 0;
  int16_t wallId = kUnsetWallId;

  RtpSyncBytes Encode() const;
  bool Decode(const uint8_t* data, size_t len);
};

// Why a receiver dropped a datagram (Accepted when it did not).
enum class SyncDrop { Accepted, Length, NotSync, WallId, Kind };
const char* SyncDropText(SyncDrop d);

// The checks every _SyncPacket receiver makes, in order: length 49, high bit of the type,
// the receiver's wall id; `kinds` lists the kinds it handles (empty: all). Fills `out`
// when the length was right.
SyncDrop CheckSyncPacket(const uint8_t* data, size_t len, int16_t wallId, std::initializer_list<uint8_t> kinds,
                         _SyncPacket* out);
// The _RtpSyncPacket receiver's checks: length 44, the marker, the wall id.
SyncDrop CheckRtpSyncPacket(const uint8_t* data, size_t len, int16_t wallId, _RtpSyncPacket* out);

// Whether the datagram's sender field (byte 29) names the address it came from (`from`,
// dotted text). Any host on the subnet can write any address there; a receiver that acts
// on the named sender takes it only from that sender.
bool NamesItsSender(const _SyncPacket& p, std::string_view from);

// inet_addr of a dotted IPv4 text (0 for anything else) and back.
uint32_t InetAddr(std::string_view text);
std::string InetText(uint32_t addr);

}  // namespace wallsync
