/*
 * Tests the envelope around all wall messages in both directions. Incoming bytes go through
 * SetMessageData, which checks and stores them, and then through Parse, which passes the body to a
 * parser. Outgoing ones start with SetMessageHeader, after which GetContent takes id and body from
 * a parser and frames them, or GetLogContent frames a body set directly. Bodies of ids with the
 * high nibble 1 are scrambled, except in log content. The key is shared state, so the fixture sets
 * it for each test and resets it afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include <platform/Time.h>
#include <wireparse/MessageControl.h>

#include "FakeParser.h"

namespace {

const ScrambleKeyBytes kKey = {0x11, 0x22, 0x33, 0x44};
const uint8_t kNode[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

class Envelope : public ::testing::Test {
 protected:
  void SetUp() override { SetScrambleKey(kKey); }
  // The key outlives any single MessageControl, so leaving the test key in place would affect
  // whatever test runs next.
  void TearDown() override { ResetScrambleKey(); }
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>('a' + i % 26);
  return v;
}

TEST_F(Envelope, RefusesShortNullAndOverlongInputKeepingTheEarlierMessage) {
  MessageControl mc;
  EXPECT_EQ(mc.GetMessageID(), 0xFFFF);
  ASSERT_EQ(mc.SetMessageData(WallMessage(0x2001, Pattern(6))), 0x2001);

  auto msg = WallMessage(0x2002, {});
  // One byte short of the 24-byte header.
  EXPECT_EQ(mc.SetMessageData(msg.data(), 23), 0xFFFF);
  EXPECT_EQ(mc.SetMessageData(nullptr, 100), 0xFFFF);
  EXPECT_EQ(mc.SetMessageData(msg.data(), -5), 0xFFFF);
  // A body length field beyond the bytes received is refused, never read past.
  auto lying = WallMessage(0x2003, Pattern(10), 2000);
  EXPECT_EQ(mc.SetMessageData(lying), 0xFFFF);

  EXPECT_EQ(mc.GetMessageID(), 0x2001);
  EXPECT_EQ(mc.GetBodyLength(), 6);
  FakeParser p;
  // The refused calls changed neither id, length nor body, so a caller can still parse the last
  // good message.
  ASSERT_TRUE(mc.Parse(&p));
  EXPECT_EQ(p.seen, Pattern(6));
}

TEST_F(Envelope, HeaderOnlyMessageIsTakenButNotParsed) {
  MessageControl mc;
  EXPECT_EQ(mc.SetMessageData(WallMessage(0x3101, {})), 0x3101);
  FakeParser p;
  // There is no body to hand over, so Parse returns false without calling the parser, even though
  // the message itself was accepted.
  EXPECT_FALSE(mc.Parse(&p));
  EXPECT_FALSE(mc.Parse(nullptr));
  EXPECT_EQ(p.calls, 0);
  uint8_t major = 0, minor = 0;
  mc.GetVersion(major, minor);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 2);
  EXPECT_EQ(std::memcmp(mc.GetNodeID(), kNode, 6), 0);
}

TEST_F(Envelope, TrailingBytesBeyondTheBodyAreIgnored) {
  auto msg = WallMessage(0x2001, Pattern(8));
  msg.push_back(0xEE);
  MessageControl mc;
  ASSERT_EQ(mc.SetMessageData(msg), 0x2001);
  FakeParser p;
  // The length field says 8 although 9 body bytes arrived; the field decides.
  ASSERT_TRUE(mc.Parse(&p));
  EXPECT_EQ(p.seen, Pattern(8));
}

TEST_F(Envelope, OnlyWallIdsAreUnscrambledAndOnlyOnce) {
  // 0x3003 and 0x9001 also contain the bit 0x1000 but stay plain, so the whole high nibble has to
  // be compared, not just that bit.
  struct Case {
    uint16_t id;
    bool scrambled;
  } cases[] = {{0x1001, true}, {0x1FFF, true}, {0x1000, true}, {0x2001, false}, {0x3003, false}, {0x0FFF, false},
               {0x9001, false}};
  for (const auto& c : cases) {
    auto plain = Pattern(10);
    auto sent = plain;
    // The same call serves to scramble and to unscramble: applying it twice with one key gives the
    // original bytes.
    if (c.scrambled) ScrambleBytes(sent.data(), sent.size(), kKey);
    MessageControl mc;
    ASSERT_EQ(mc.SetMessageData(WallMessage(c.id, sent)), c.id);
    FakeParser p;
    ASSERT_TRUE(mc.Parse(&p));
    EXPECT_EQ(p.seen, plain) << std::hex << c.id;
    // A second parse sees the same plain body, not a scrambled one.
    FakeParser again;
    ASSERT_TRUE(mc.Parse(&again));
    EXPECT_EQ(again.seen, plain) << std::hex << c.id;
    if (c.scrambled) {
      EXPECT_EQ(sent[8], plain[8]);  // the tail of a 10-byte body travels plain
      EXPECT_EQ(sent[9], plain[9]);
      EXPECT_NE(sent[0], plain[0]);
    }
  }
}

TEST_F(Envelope, InlineAndHeapBodiesReadBackAsTerminatedText) {
  // The sizes around 2028 try both sides of the inline area's limit, and the last one is the
  // largest body allowed.
  for (size_t n : {size_t{1}, size_t{2027}, size_t{2028}, size_t{2029}, size_t{4000}, MessageControl::kMaxBody}) {
    MessageControl mc;
    // Fill what the inline area held before with non-zero bytes to catch a stale tail.
    ASSERT_EQ(mc.SetMessageData(WallMessage(0x2001, std::vector<uint8_t>(2028, 0xFF))), 0x2001);
    // With n = 1, only the first byte is replaced by the body, so without a freshly written
    // terminator the parser would find 0xFF in the two bytes after it.
    ASSERT_EQ(mc.SetMessageData(WallMessage(0x2001, Pattern(n))), 0x2001) << n;
    FakeParser p;
    ASSERT_TRUE(mc.Parse(&p));
    EXPECT_EQ(p.seen.size(), n);
    EXPECT_TRUE(p.terminated) << n;
    std::vector<uint8_t> copy;
    uint16_t len = 0;
    // Parse does not use up the body: it can still be fetched afterwards.
    ASSERT_TRUE(mc.GetMessageBody(copy, len));
    EXPECT_EQ(len, n);
    EXPECT_EQ(copy, Pattern(n));
  }
}

TEST_F(Envelope, MobileCopyOfALongBodyKeepsItsZeros) {
  MessageControl mc;
  // The message is a temporary that is gone after this statement, so the later Parse has to work
  // on a copy of its own.
  ASSERT_EQ(mc.SetMessageDataForMobile(WallMessage(0x9001, Pattern(3000)).data(), 24 + 3000), 0x9001);
  FakeParser p;
  ASSERT_TRUE(mc.Parse(&p));
  EXPECT_TRUE(p.terminated);
  EXPECT_EQ(p.seen, Pattern(3000));
  // The field claims 11 body bytes, but 34 - 24 leaves only 10.
  EXPECT_EQ(mc.SetMessageDataForMobile(WallMessage(0x9001, Pattern(10), 11).data(), 34), 0xFFFF);
}

TEST_F(Envelope, FramingCarriesTheParsersIdScramblesWallBodiesAndStampsTheClock) {
  const uint64_t ft = 0x01DB2C3D4E5F6071ULL;
  struct Case {
    uint16_t builtId;
    bool scrambled;
  } cases[] = {{0x1012, true}, {0x5002, false}};
  for (const auto& c : cases) {
    MessageControl mc;
    // A fixed clock makes the time stamp predictable.
    mc.SetClock([ft] { return ft; });
    ASSERT_TRUE(mc.SetMessageHeader(kNode, 2, 2, 0x1001));
    FakeParser builder;
    builder.id = c.builtId;
    builder.built = Pattern(10);
    std::vector<uint8_t> out;
    uint16_t len = 0;
    ASSERT_TRUE(mc.GetContent(out, len, &builder));
    // 24 header bytes and 10 body bytes.
    ASSERT_EQ(len, 34);
    ASSERT_EQ(out.size(), 34u);
    plat::ByteReader r(out);
    _MessageHeader h;
    ASSERT_TRUE(h.Read(r));
    EXPECT_EQ(h.magic, kQRTASignature);
    EXPECT_EQ(h.messageId, c.builtId);  // not the id given to SetMessageHeader
    EXPECT_EQ(h.bodyLength, 10);
    EXPECT_EQ(h.FileTime(), ft);
    // The time goes out as two 32-bit halves, each low byte first but with the high half in front,
    // so reading the 8 bytes as one little-endian number would swap them.
    EXPECT_EQ(plat::LoadU32(&out[16]), 0x01DB2C3Du);  // high word first
    EXPECT_EQ(plat::LoadU32(&out[20]), 0x4E5F6071u);
    std::vector<uint8_t> body(out.begin() + 24, out.end());
    // Scrambling a second time brings back the plain body for the comparison.
    if (c.scrambled) ScrambleBytes(body.data(), body.size(), kKey);
    EXPECT_EQ(body, Pattern(10));
    EXPECT_EQ(mc.GetBodyLength(), 0);  // the built body was consumed
    EXPECT_EQ(builder.built, Pattern(10));  // the parser keeps its own copy
  }
}

TEST_F(Envelope, FramingRefusesAFailedBuildAndAnOversizeBody) {
  MessageControl mc;
  ASSERT_TRUE(mc.SetMessageHeader(kNode, 2, 2, 0x1001));
  FakeParser empty;
  std::vector<uint8_t> out = {1};
  uint16_t len = 7;
  EXPECT_FALSE(mc.GetContent(out, len, &empty));
  // A failed build also empties the caller's buffer and length, so old content cannot be sent by
  // mistake.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(len, 0);

  FakeParser big;
  big.id = 0x2001;
  // One byte over the limit, with an id that is otherwise fine, so only the size can cause the
  // refusal.
  big.built.assign(MessageControl::kMaxBody + 1, 'x');
  EXPECT_FALSE(mc.GetContent(out, len, &big));
  EXPECT_FALSE(mc.SetMessageHeader(nullptr, 2, 2, 1));
}

TEST_F(Envelope, HeaderOnlyNoticeAndLocalTimeStamp) {
  MessageControl mc;
  ASSERT_TRUE(mc.SetMessageHeader(kNode, 2, 0, 0x6001));
  std::vector<uint8_t> out;
  uint16_t len = 0;
  uint64_t before = plat::LocalFileTimeNow();
  // Without a parser the id given to SetMessageHeader is used and the body stays empty. No clock
  // is set either, so the stamp must fall between the two local time readings.
  ASSERT_TRUE(mc.GetContent(out, len, nullptr));
  uint64_t after = plat::LocalFileTimeNow();
  ASSERT_EQ(len, 24);
  plat::ByteReader r(out);
  _MessageHeader h;
  ASSERT_TRUE(h.Read(r));
  EXPECT_EQ(h.messageId, 0x6001);
  EXPECT_EQ(h.minor, 0);
  EXPECT_EQ(h.bodyLength, 0);
  EXPECT_GE(h.FileTime(), before);
  EXPECT_LE(h.FileTime(), after);
}

TEST_F(Envelope, LogContentIsFramedUnscrambledOnce) {
  MessageControl mc;
  std::vector<uint8_t> out;
  uint16_t len = 0;
  EXPECT_FALSE(mc.SetMessageBody(Pattern(4).data(), 4));  // no message id yet
  // The header has to come first, because SetMessageBody refuses a body as long as there is no id.
  // This id has the high nibble 1, so GetContent would scramble its body.
  ASSERT_TRUE(mc.SetMessageHeader(kNode, 2, 2, 0x1401));
  EXPECT_FALSE(mc.SetMessageBody(nullptr, 4));
  EXPECT_FALSE(mc.SetMessageBody(Pattern(4).data(), 0));
  ASSERT_TRUE(mc.SetMessageBody(Pattern(12).data(), 12));
  ASSERT_TRUE(mc.GetLogContent(out, len));
  ASSERT_EQ(len, 36);
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 24, out.end()), Pattern(12));  // not scrambled
  // The body went out; another call hands out the bare stamped header.
  EXPECT_FALSE(mc.GetLogContent(out, len));
  EXPECT_EQ(len, 24);
}

TEST_F(Envelope, CopiesOwnTheirBodies) {
  MessageControl a;
  ASSERT_EQ(a.SetMessageData(WallMessage(0x2001, Pattern(3000))), 0x2001);
  // At 3000 bytes the body is beyond the inline area. If the copy shared its storage with the
  // original, the new message given to a would change or free what b reads.
  MessageControl b = a;
  ASSERT_EQ(a.SetMessageData(WallMessage(0x2002, Pattern(5))), 0x2002);
  std::vector<uint8_t> body;
  uint16_t len = 0;
  ASSERT_TRUE(b.GetMessageBody(body, len));
  EXPECT_EQ(body, Pattern(3000));
}

}  // namespace
