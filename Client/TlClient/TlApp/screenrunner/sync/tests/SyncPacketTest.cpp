// The sync datagrams byte by byte, and the checks every receiver makes before it acts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/SyncPacket.h"

namespace wallsync {
namespace {

// Two digits make one byte, so "81" gives 129. An odd last digit is dropped, and a pair that
// starts with no hex digit makes std::stoi throw.
std::vector<uint8_t> Hex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Each byte holds its own index, so a shifted or reordered content id shows at once in the
// expected hex.
std::array<uint8_t, 16> Cid() {
  std::array<uint8_t, 16> c{};
  for (int i = 0; i < 16; ++i) c[i] = static_cast<uint8_t>(i);
  return c;
}

// Wall 7 and sync group 0 are the same for all kinds. The content id and the media fields keep
// their defaults unless the caller sets them afterwards.
_SyncPacket Make(uint8_t type, int16_t scene, uint64_t a, uint64_t b, const char* sender) {
  _SyncPacket p;
  p.type = type;
  p.wallId = 7;
  p.sceneIndex = scene;
  p.syncGroup = 0;
  p.sender = InetAddr(sender);
  p.valueA = a;
  p.valueB = b;
  return p;
}

struct Vector {
  const char* name;
  _SyncPacket packet;
  const char* hex;
};

// Other tests pick entries by position: 0 is the clock, 3 the media and 6 the text packet. Add new
// entries at the end, or adjust those indexes.
std::vector<Vector> Vectors() {
  std::vector<Vector> v;
  // Numbers go out low byte first: valueB 0x12345678 fills bytes 41 to 48 as 78 56 34 12 and four
  // zeros. The sender at 29 to 32 keeps the order of the written address, 0a 00 00 02 for
  // 10.0.0.2.
  v.push_back({"clock", Make(TLC_CLOCK_SYNC, 0, 0, 0x12345678, "10.0.0.2"),
               "81000000000000000000000000000000000700000000000000000000000a00000200000000000000007856341200000000"});
  _SyncPacket scene = Make(TLC_SCENE_SYNC, 3, 1500, 8500, "10.0.0.2");
  scene.contentId = Cid();
  v.push_back({"scene", scene,
               "82000102030405060708090a0b0c0d0e0f0700030000000000000000000a000002dc050000000000003421000000000000"});
  // Both values with all bits set become sixteen ff bytes, from byte 33 to the end.
  _SyncPacket ended = Make(TLC_SCENE_SYNC, 0, ~0ULL, ~0ULL, "10.0.0.2");
  ended.contentId = Cid();
  v.push_back({"scene ended", ended,
               "82000102030405060708090a0b0c0d0e0f0700000000000000000000000a000002ffffffffffffffffffffffffffffffff"});
  // Every field gets a value of its own here, so the hex fixes the places: scene at 19, flag at
  // 21, group at 22, contents id at 24, source index at 26 and state at 28.
  _SyncPacket media = Make(TLC_MEDIA_SYNC, 1, 123456789, 0, "10.0.0.2");
  media.contentId = Cid();
  media.sceneFlag = 1;
  media.syncGroup = 2;
  media.mediaContentsId = 5;
  media.sourceIndex = 3;
  media.mediaState = 2;
  v.push_back({"media", media,
               "83000102030405060708090a0b0c0d0e0f0700010001020005000300020a00000215cd5b07000000000000000000000000"});
  _SyncPacket source = Make(TLC_SOURCE_SYNC, 1, 0, 0, "10.0.0.2");
  // The group is signed and two bytes wide, so -1 goes out as ff ff at bytes 22 and 23.
  source.syncGroup = -1;
  source.mediaContentsId = 4;
  v.push_back({"source", source,
               "84000000000000000000000000000000000700010000ffff04000000000a00000200000000000000000000000000000000"});
  v.push_back({"position", Make(TLC_POSITION_SYNC, 0, 987654321, 0, "0.0.0.0"),
               "850000000000000000000000000000000007000000000000000000000000000000b168de3a000000000000000000000000"});
  // A negative valueB travels as 64-bit two's complement: -5 becomes fb followed by seven ff
  // bytes.
  v.push_back({"text", Make(TLC_TEXT_SYNC, 0, 9, static_cast<uint64_t>(-5LL), "10.0.0.1"),
               "86000000000000000000000000000000000700000000000000000000000a0000010900000000000000fbffffffffffffff"});
  v.push_back({"text stop", Make(TLC_TEXT_STOP_SYNC, 0, 0, 0, "10.0.0.1"),
               "87000000000000000000000000000000000700000000000000000000000a00000100000000000000000000000000000000"});
  v.push_back({"pause", Make(TLC_PAUSE_SYNC, 0, 0, 0, "0.0.0.0"),
               "80000000000000000000000000000000000700000000000000000000000000000000000000000000000000000000000000"});
  _SyncPacket edit = Make(TLC_EDIT_SYNC, 2, 0, 4321, "10.0.0.2");
  edit.contentId = Cid();
  v.push_back({"edit", edit,
               "89000102030405060708090a0b0c0d0e0f0700020000000000000000000a0000020000000000000000e110000000000000"});
  return v;
}

// Encoding is held against fixed bytes, not only against Decode, because a mistake made alike in
// both directions would survive a mere round trip. Senders are compared as text so that a failure
// prints readable addresses.
TEST(SyncPacketTest, EveryKindEncodesAndDecodesToItsBytes) {
  for (const Vector& v : Vectors()) {
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> want = Hex(v.hex);
    ASSERT_EQ(want.size(), kSyncPacketSize);
    SyncBytes got = v.packet.Encode();
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want);
    _SyncPacket back;
    ASSERT_TRUE(back.Decode(want.data(), want.size()));
    EXPECT_EQ(back.Encode(), got);
    EXPECT_EQ(InetText(back.sender), InetText(v.packet.sender));
  }
}

TEST(SyncPacketTest, KindWritesOnlyItsFieldsOverTheSharedBuffer) {
  // The media port's buffer keeps what an earlier kind left in the fields a later kind does not use.
  SyncBytes buf{};
  _SyncPacket media = Vectors()[3].packet;
  media.EncodeInto(buf);
  _SyncPacket pos = Make(TLC_POSITION_SYNC, 0, 42, 0, "0.0.0.0");
  pos.EncodeInto(buf);
  _SyncPacket back;
  ASSERT_TRUE(back.Decode(buf.data(), buf.size()));
  EXPECT_EQ(back.type, TLC_POSITION_SYNC);
  EXPECT_EQ(back.valueA, 42u);
  EXPECT_EQ(back.mediaContentsId, 5);
  EXPECT_EQ(InetText(back.sender), "10.0.0.2");
}

TEST(SyncPacketTest, TextSyncCrawlCountIsFourBytes) {
  std::vector<uint8_t> b = Hex(Vectors()[6].hex);
  // Bytes 37 to 40 are the upper half of valueA. Filled with junk, they must not change the count,
  // which comes from bytes 33 to 36 alone, nor valueB from byte 41 on.
  for (size_t i = 37; i < 41; ++i) b[i] = 0xAB;
  _SyncPacket p;
  ASSERT_TRUE(p.Decode(b.data(), b.size()));
  EXPECT_EQ(p.CrawlCount(), 9);
  EXPECT_EQ(static_cast<int64_t>(p.valueB), -5);
}

TEST(SyncPacketTest, ReceiverChecksDropWhatIsNotForIt) {
  std::vector<uint8_t> good = Hex(Vectors()[0].hex);
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  std::vector<uint8_t> low = good;
  // This is the clock kind 0x81 without its high bit.
  low[0] = 0x01;
  std::vector<uint8_t> wall255 = good;
  // Byte 17 is the low byte of the wall id, so the id changes from 7 to 255, which the cases below
  // expect to match kUnsetWallId.
  wall255[17] = 0xFF;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int16_t wallId;
    SyncDrop want;
  } cases[] = {
      {"good", good, 7, SyncDrop::Accepted},
      {"48 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), 7, SyncDrop::Length},
      {"50 bytes", longer, 7, SyncDrop::Length},
      {"empty", {}, 7, SyncDrop::Length},
      {"kind below 0x80", low, 7, SyncDrop::NotSync},
      {"other wall", good, 8, SyncDrop::WallId},
      {"unconfigured hears configured", good, kUnsetWallId, SyncDrop::WallId},
      {"unconfigured hears unconfigured", wall255, kUnsetWallId, SyncDrop::Accepted},
      {"configured hears unconfigured", wall255, 7, SyncDrop::WallId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list of kinds lets every kind through, and a null last argument means the caller
    // does not want the decoded packet.
    EXPECT_EQ(CheckSyncPacket(c.bytes.data(), c.bytes.size(), c.wallId, {}, nullptr), c.want);
  }
  // The clock packet passes the length and wall checks but is not among the kinds asked for.
  EXPECT_EQ(CheckSyncPacket(good.data(), good.size(), 7, {TLC_SCENE_SYNC, TLC_EDIT_SYNC}, nullptr), SyncDrop::Kind);
  // A null pointer is refused as a wrong length even when the size given is the right 49.
  EXPECT_EQ(CheckSyncPacket(nullptr, 49, 7, {}, nullptr), SyncDrop::Length);
}

TEST(SyncPacketTest, RtpSyncPacketBytesAndChecks) {
  // The 44 bytes are four marker bytes, the source as 16 UTF-16 units from byte 4, the port at 36
  // and the wall id at 40. Port 5004 is 0x138C, written 8c 13.
  std::vector<uint8_t> want =
      Hex("131313133200330039002e0031002e0032002e00330000000000000000000000000000008c13000007000000");
  _RtpSyncPacket p;
  p.source = "239.1.2.3";
  p.port = 5004;
  p.wallId = 7;
  RtpSyncBytes got = p.Encode();
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want);

  _RtpSyncPacket back;
  EXPECT_EQ(CheckRtpSyncPacket(want.data(), want.size(), 7, &back), SyncDrop::Accepted);
  EXPECT_EQ(back.source, "239.1.2.3");
  EXPECT_EQ(back.port, 5004);
  std::vector<uint8_t> badMarker = want;
  // One wrong byte of the four is enough to refuse the packet.
  badMarker[0] = 0x14;
  EXPECT_EQ(CheckRtpSyncPacket(badMarker.data(), badMarker.size(), 7, nullptr), SyncDrop::NotSync);
  EXPECT_EQ(CheckRtpSyncPacket(want.data(), want.size(), 8, nullptr), SyncDrop::WallId);
  EXPECT_EQ(CheckRtpSyncPacket(want.data(), 43, 7, nullptr), SyncDrop::Length);

  // A source that fills all 16 units has no terminator and is read whole.
  p.source = "ABCDEFGHIJKLMNOPQRS";
  // Of the 19 letters only the first 16, A to P, fit. Decoding must stop at the end of the field
  // and not run on into the port in search of a terminator.
  got = p.Encode();
  ASSERT_TRUE(back.Decode(got.data(), got.size()));
  EXPECT_EQ(back.source, "ABCDEFGHIJKLMNOP");
}

}  // namespace
}  // namespace wallsync
