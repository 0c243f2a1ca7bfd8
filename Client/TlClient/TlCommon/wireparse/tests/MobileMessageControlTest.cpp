/*
 * Checks how MobileMessageControl takes a framed message apart for a parser and how it frames a
 * body that a parser built. Input messages are assembled field by field as a 26-byte header and a
 * body, so the offsets are tested independently of the class. Recorder plays the parser at both
 * ends, keeping what it is given and handing out what it was loaded with. The scramble key is
 * shared by all controls, so the fixture sets it before each test and resets it afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <platform/Time.h>
#include <wireparse/MobileMessageControl.h>

namespace {

const ScrambleKeyBytes kMobileKey = {0x11, 0x22, 0x33, 0x44};
const uint8_t kMobileNode[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

// The length lands at offset 12, the two time halves at 16 and 20, the id at 24 and the body at
// 26. A negative lengthField means the true size. It is 64 bits wide so that a false length such
// as 0xFFFFFFF0 stays positive.
std::vector<uint8_t> MobileMessage(uint16_t id, const std::vector<uint8_t>& body, int64_t lengthField = -1) {
  plat::ByteWriter w;
  w.bytes("QRVB", 4);
  w.u8(1);
  w.u8(0);
  w.bytes(kMobileNode, 6);
  w.u32(lengthField < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(lengthField));
  w.u32(0x01DB2C3D);
  w.u32(0x4E5F6071);
  w.u16(id);
  w.bytes(body.data(), body.size());
  return w.take();
}

std::vector<uint8_t> MobilePattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>('A' + i % 26);
  return v;
}

class Recorder : public IMobileMsgParser {
 public:
  uint16_t GetMessageW() override { return id; }
  bool Parse(uint16_t msgId, const uint8_t* body, int length) override {
    id = msgId;
    seen.assign(body, body + length);
    // Reads two bytes past length on purpose: the control has to keep a zero UTF-16 unit behind
    // the body without counting it. A caller that passes a bare buffer would make this read out of
    // bounds.
    terminated = body[length] == 0 && body[length + 1] == 0;
    return true;
  }
  bool GetMessageBody(std::vector<uint8_t>& out, uint32_t& length) override {
    if (built.empty()) return false;
    out = built;
    length = static_cast<uint32_t>(built.size());
    return true;
  }
  uint16_t id = 0xFFFF;
  bool terminated = false;
  std::vector<uint8_t> seen, built;
};

class MobileEnvelope : public ::testing::Test {
 protected:
  void SetUp() override { SetScrambleKey(kMobileKey); }
  void TearDown() override { ResetScrambleKey(); }
};

TEST_F(MobileEnvelope, ShortHeaderOnlyAndLyingLengths) {
  MobileMessageControl mc;
  auto msg = MobileMessage(0x9002, {});
  // 25 bytes is one short of a header. The full 26 bytes give the id, but Parse then fails because
  // there is no body to pass on.
  EXPECT_EQ(mc.SetMessageData(msg.data(), 25), 0xFFFF);
  ASSERT_EQ(mc.SetMessageData(msg), 0x9002);
  Recorder r;
  EXPECT_FALSE(mc.Parse(&r));
  // A 4 GB length field is never used to size anything.
  EXPECT_EQ(mc.SetMessageData(MobileMessage(0x9003, MobilePattern(10), 0xFFFFFFF0LL)), 0xFFFF);
  // The header claims 3001 body bytes and only 3000 follow, so one byte too many is enough for a
  // refusal. Neither refused message replaces the id stored before.
  EXPECT_EQ(mc.SetMessageDataForMobile(MobileMessage(0x9003, MobilePattern(3000), 3001).data(), 26 + 3000), 0xFFFF);
  EXPECT_EQ(mc.GetMessageID(), 0x9002);
}

TEST_F(MobileEnvelope, InlineHeapAndMobileCopiesReadBackTerminated) {
  // 70000 does not fit a 16-bit length, so it shows that the body length is kept wider. Each size
  // goes through both ways of storing a message.
  for (size_t n : {size_t{100}, size_t{2028}, size_t{2029}, size_t{70000}}) {
    for (bool mobile : {false, true}) {
      MobileMessageControl mc;
      auto msg = MobileMessage(0x9001, MobilePattern(n));
      uint16_t id = mobile ? mc.SetMessageDataForMobile(msg.data(), static_cast<int>(msg.size())) : mc.SetMessageData(msg);
      ASSERT_EQ(id, 0x9001);
      EXPECT_EQ(mc.GetBodyLength(), n);
      Recorder r;
      ASSERT_TRUE(mc.Parse(&r));
      EXPECT_TRUE(r.terminated);
      EXPECT_EQ(r.seen, MobilePattern(n));
      std::vector<uint8_t> copy;
      uint32_t len = 0;
      ASSERT_TRUE(mc.GetMessageBody(copy, len));
      EXPECT_EQ(copy, MobilePattern(n));
    }
  }
}

TEST_F(MobileEnvelope, FramingPlacesLengthAndIdAndScramblesOnlyWallIds) {
  for (uint16_t id : {uint16_t{0x9001}, uint16_t{0x1001}}) {
    MobileMessageControl mc;
    mc.SetClock([] { return 0x01DB2C3D4E5F6071ULL; });
    // The id 0x9999 given here must not reach the wire; GetContent takes the id from the parser
    // instead.
    ASSERT_TRUE(mc.SetMessageHeader(kMobileNode, 1, 0, 0x9999));
    Recorder b;
    b.id = id;
    b.built = MobilePattern(10);
    std::vector<uint8_t> out;
    uint32_t len = 0;
    ASSERT_TRUE(mc.GetContent(out, len, &b));
    ASSERT_EQ(len, 36u);
    EXPECT_EQ(std::memcmp(out.data(), "QRVB", 4), 0);
    EXPECT_EQ(plat::LoadU32(&out[12]), 10u);
    EXPECT_EQ(plat::LoadU32(&out[16]), 0x01DB2C3Du);
    EXPECT_EQ(plat::LoadU32(&out[20]), 0x4E5F6071u);
    EXPECT_EQ(plat::LoadU16(&out[24]), id);
    std::vector<uint8_t> body(out.begin() + 26, out.end());
    // Applying the same key a second time restores the text, so one function serves both
    // directions.
    if (id == 0x1001) ScrambleBytes(body.data(), body.size(), kMobileKey);
    EXPECT_EQ(body, MobilePattern(10));
    // The framed body came from the parser and is not stored in the control.
    EXPECT_EQ(mc.GetBodyLength(), 0u);

    // And back through the receiving side.
    MobileMessageControl rx;
    ASSERT_EQ(rx.SetMessageData(out), id);
    Recorder r;
    ASSERT_TRUE(rx.Parse(&r));
    EXPECT_EQ(r.seen, MobilePattern(10));
  }
}

TEST_F(MobileEnvelope, HeaderWithoutBodyIsZeroFilled) {
  MobileMessageControl mc;
  Recorder b;
  b.id = 0x9006;
  ASSERT_TRUE(mc.SetMessageHeader(kMobileNode, 1, 0, 0x9000));
  std::vector<uint8_t> out;
  uint32_t len = 0;
  ASSERT_TRUE(mc.GetContentExceptBody(out, len, &b));
  ASSERT_EQ(len, 26u);
  EXPECT_EQ(plat::LoadU16(&out[24]), 0x9006);
  EXPECT_EQ(plat::LoadU32(&out[12]), 0u);

  // With 8 bytes stored the output grows to 26 + 8 = 34, but the body part is zeros. GetLogContent
  // then returns the real bytes once; its second call fails and reports just the header length.
  ASSERT_TRUE(mc.SetMessageBody(MobilePattern(8).data(), 8));
  ASSERT_TRUE(mc.GetContentExceptBody(out, len, &b));
  ASSERT_EQ(len, 34u);
  for (size_t i = 26; i < 34; ++i) EXPECT_EQ(out[i], 0) << i;  // never stale memory
  ASSERT_TRUE(mc.GetLogContent(out, len));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 26, out.end()), MobilePattern(8));
  EXPECT_FALSE(mc.GetLogContent(out, len));
  EXPECT_EQ(len, 26u);
}

}  // namespace
