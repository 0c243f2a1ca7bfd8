/*
 * Turns the wall's sync datagrams into bytes and back, and decides whether a received one concerns
 * this player. Encode and Decode go through the fields in one shared order, which must also agree
 * with the kOff offsets, because EncodeInto cuts its slices out of a full Encode by those offsets.
 * The two check functions decode first, then test the wall id, and return the first reason that
 * fails. A sender address stays in its in-memory byte form throughout, so InetAddr, PutSender,
 * GetSender and InetText fit together without swapping bytes.
 */
#include "sync/SyncPacket.h"

#include <arpa/inet.h>

#include <cstring>

#include <platform/Bytes.h>
#include <platform/Text.h>

namespace wallsync {

namespace {

void PutSender(plat::ByteWriter& w, uint32_t addr) {
  // The in-memory bytes of an inet_addr value are the address in network order.
  uint8_t b[4];
  std::memcpy(b, &addr, 4);
  w.bytes(b, 4);
}

uint32_t GetSender(plat::ByteReader& r) {
  uint8_t b[4] = {};
  r.bytes(b, 4);
  uint32_t addr = 0;
  std::memcpy(&addr, b, 4);
  return addr;
}

}  // namespace

SyncBytes _SyncPacket::Encode() const {
  SyncBytes out{};
  plat::ByteWriter w(kSyncPacketSize);
  w.u8(type);
  w.bytes(contentId.data(), contentId.size());
  w.i16(wallId);
  w.i16(sceneIndex);
  w.u8(sceneFlag);
  w.i16(syncGroup);
  w.i16(mediaContentsId);
  w.i16(sourceIndex);
  w.u8(mediaState);
  PutSender(w, sender);
  w.u64(valueA);
  w.u64(valueB);
  // Reads exactly 49 bytes from the writer, so the fields above must add up to that:
  // 1+16+2+2+1+2+2+2+1+4+8+8 = 49.
  std::memcpy(out.data(), w.data().data(), kSyncPacketSize);
  return out;
}

// Type and wall id are written for every kind; bytes outside the kind's slices keep what the
// buffer held. A TLC_TEXT_STOP_SYNC thus changes 7 of the 49 bytes.
void _SyncPacket::EncodeInto(SyncBytes& buffer) const {
  SyncBytes all = Encode();
  auto copy = [&](size_t off, size_t n) { std::memcpy(buffer.data() + off, all.data() + off, n); };
  copy(kOffType, 1);
  copy(kOffWallId, 2);
  switch (type) {
    case TLC_CLOCK_SYNC:
      copy(kOffSender, 4);
      copy(kOffValueB, 8);
      break;
    case TLC_SCENE_SYNC:
    case TLC_EDIT_SYNC:
      copy(kOffContentId, 16);
      copy(kOffSceneIndex, 2);
      copy(kOffSender, 4);
      copy(kOffValueA, 8);
      copy(kOffValueB, 8);
      break;
    case TLC_MEDIA_SYNC:
      copy(kOffContentId, 16);
      // One run of 14 bytes from offset 19, scene index through sender, ending at 33 where valueA
      // begins.
      copy(kOffSceneIndex, 2 + 1 + 2 + 2 + 2 + 1 + 4);
      // Sixteen bytes cover valueA and valueB, which lie next to each other.
      copy(kOffValueA, 16);
      break;
    case TLC_SOURCE_SYNC:
      // Seven bytes, 19 to 25: the run stops before the source index at 26.
      copy(kOffSceneIndex, 2 + 1 + 2 + 2);
      copy(kOffSender, 4);
      break;
    case TLC_POSITION_SYNC:
      copy(kOffValueA, 8);
      break;
    case TLC_TEXT_SYNC:
      copy(kOffSender, 4);
      // Four bytes only, the part CrawlCount reads; bytes 37 to 40 are left alone.
      copy(kOffValueA, 4);
      copy(kOffValueB, 8);
      break;
    case TLC_TEXT_STOP_SYNC:
      copy(kOffSender, 4);
      break;
    default:
      break;
  }
}

bool _SyncPacket::Decode(const uint8_t* data, size_t len) {
  if (data == nullptr || len != kSyncPacketSize) return false;
  plat::ByteReader r(data, len);
  type = r.u8();
  r.bytes(contentId.data(), contentId.size());
  wallId = r.i16();
  sceneIndex = r.i16();
  sceneFlag = r.u8();
  syncGroup = r.i16();
  mediaContentsId = r.i16();
  sourceIndex = r.i16();
  mediaState = r.u8();
  sender = GetSender(r);
  valueA = r.u64();
  valueB = r.u64();
  return r.ok() && r.remaining() == 0;
}

RtpSyncBytes _RtpSyncPacket::Encode() const {
  RtpSyncBytes out{};
  plat::ByteWriter w(kRtpSyncPacketSize);
  w.u32(kRtpSyncMarker);
  // The whole 16 units are text when the address fills them; no terminator is needed.
  std::string text = plat::TruncateUtf16Units(source, kRtpSourceUnits);
  std::vector<uint8_t> wide = plat::Utf8ToUtf16Le(text);
  w.bytes(wide.data(), wide.size());
  // Pads the text to 32 bytes: nine ASCII characters take 18, leaving 14 zeros. The subtraction is
  // unsigned, so it relies on the cut to 16 units above.
  w.zeros(kRtpSourceUnits * 2 - wide.size());
  w.i32(port);
  w.i16(wallId);
  w.zeros(2);
  std::memcpy(out.data(), w.data().data(), kRtpSyncPacketSize);
  return out;
}

bool _RtpSyncPacket::Decode(const uint8_t* data, size_t len) {
  if (data == nullptr || len != kRtpSyncPacketSize) return false;
  plat::ByteReader r(data, len);
  if (r.u32() != kRtpSyncMarker) return false;
  const uint8_t* wide = r.view(kRtpSourceUnits * 2);
  if (wide == nullptr) return false;
  // The text ends at the first zero unit, or after 16 units when there is none.
  size_t units = 0;
  while (units < kRtpSourceUnits && (wide[2 * units] != 0 || wide[2 * units + 1] != 0)) ++units;
  source = plat::Utf16LeToUtf8(wide, units * 2);
  port = r.i32();
  wallId = r.i16();
  r.skip(2);
  return r.ok();
}

const char* SyncDropText(SyncDrop d) {
  switch (d) {
    case SyncDrop::Accepted:
      return "accepted";
    case SyncDrop::Length:
      return "wrong length";
    case SyncDrop::NotSync:
      return "not a sync datagram";
    case SyncDrop::WallId:
      return "another wall";
    case SyncDrop::Kind:
      return "kind not handled here";
  }
  return "?";
}

SyncDrop CheckSyncPacket(const uint8_t* data, size_t len, int16_t wallId, std::initializer_list<uint8_t> kinds,
                         _SyncPacket* out) {
  _SyncPacket p;
  if (!p.Decode(data, len)) return SyncDrop::Length;
  // Filled before the remaining checks, so a caller can still see the type and sender of a
  // datagram dropped for its wall or kind.
  if (out != nullptr) *out = p;
  if ((p.type & 0x80) == 0) return SyncDrop::NotSync;
  if (p.wallId != wallId) return SyncDrop::WallId;
  if (kinds.size() == 0) return SyncDrop::Accepted;
  for (uint8_t k : kinds)
    if (k == p.type) return SyncDrop::Accepted;
  return SyncDrop::Kind;
}

SyncDrop CheckRtpSyncPacket(const uint8_t* data, size_t len, int16_t wallId, _RtpSyncPacket* out) {
  // Tested ahead of Decode, which returns false for a bad length and a bad marker alike; this
  // keeps the two reasons apart.
  if (data == nullptr || len != kRtpSyncPacketSize) return SyncDrop::Length;
  _RtpSyncPacket p;
  if (!p.Decode(data, len)) return SyncDrop::NotSync;
  if (p.wallId != wallId) return SyncDrop::WallId;
  if (out != nullptr) *out = p;
  return SyncDrop::Accepted;
}

// Zero is ruled out first because InetAddr also returns 0 for text it cannot parse; otherwise an
// unset sender would match an unreadable address.
bool NamesItsSender(const _SyncPacket& p, std::string_view from) { return p.sender != 0 && p.sender == InetAddr(from); }

uint32_t InetAddr(std::string_view text) {
  // The longest dotted IPv4 text has 15 characters, four groups of three digits and three dots.
  if (text.empty() || text.size() > 15) return 0;
  std::string s(text);
  in_addr a{};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return 0;
  return a.s_addr;
}

std::string InetText(uint32_t addr) {
  in_addr a{};
  a.s_addr = addr;
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace wallsync
