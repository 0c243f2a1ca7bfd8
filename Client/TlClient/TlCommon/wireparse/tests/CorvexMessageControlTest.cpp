/*
 * Checks how CorvexMessageControl takes in a server message, hands out its fields and frames a
 * reply. ServerMessage builds the input: a 52-byte header of command, GUID, length and three
 * reserve fields, then the body. The length field is passed separately from the body so that a
 * test can make the two disagree. Most tests follow one path, storing a message and then reading
 * it back through the getters.
 */
#include <gtest/gtest.h>

#include <platform/Bytes.h>
#include <platform/Text.h>
#include <wireparse/CorvexMessageControl.h>

namespace {

const char* kGuid = "11111111-2222-3333-4444-555555555555";

// The header adds up to 6 + 36 + 4 + 3 * 2 = 52 bytes. The command is padded or cut to three
// UTF-16 characters, while the GUID goes in as 36 single-byte characters.
std::vector<uint8_t> ServerMessage(const std::vector<uint8_t>& body, int32_t lengthField, const char* cmd = "REQ") {
  plat::ByteWriter w;
  auto command = plat::Utf8ToUtf16Le(cmd);
  command.resize(6, 0);
  w.bytes(command.data(), 6);
  w.bytes(kGuid, 36);
  w.i32(lengthField);
  w.u16(7);
  w.u16(8);
  w.u16(9);
  w.bytes(body.data(), body.size());
  return w.take();
}

std::vector<uint8_t> Body(size_t n) {
  std::vector<uint8_t> v(n);
  // The values run 3, 10, 17 and so on, and repeat only after 256 bytes, so a body shifted by a
  // few bytes does not compare equal.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(CorvexMessage, EmptyBodyAndHeaderFields) {
  CorvexMessageControl cm;
  auto msg = ServerMessage({}, 0);
  ASSERT_EQ(cm.SetCorvexMessageData(msg), 0);
  std::string text;
  int len = -1;
  ASSERT_TRUE(cm.GetBody(text, len));
  EXPECT_EQ(text, "");
  EXPECT_EQ(len, 0);
  ASSERT_TRUE(cm.GetID(text));
  EXPECT_EQ(text, kGuid);
  ASSERT_TRUE(cm.GetCmdType(text));
  EXPECT_EQ(text, "REQ");
  std::vector<uint8_t> uid;
  ASSERT_TRUE(cm.GetUniqueID(uid));
  // The unique id is the 36 GUID characters followed by two zero bytes, hence 38.
  ASSERT_EQ(uid.size(), 38u);
  EXPECT_EQ(std::string(uid.begin(), uid.begin() + 36), kGuid);
  EXPECT_EQ(uid[36], 0);
  EXPECT_EQ(uid[37], 0);
  EXPECT_EQ(cm.GetHeader().reserve1, 7);
  EXPECT_EQ(cm.GetHeader().reserve3, 9);
}

TEST(CorvexMessage, InlineHeapAndPlaylistSizedBodiesComeBackUnchanged) {
  // The first two sizes lie one byte apart to try both sides of a storage limit; the third does
  // not fit in 16 bits, so the length must stay a 32-bit value all the way.
  for (size_t n : {size_t{10240}, size_t{10241}, size_t{687224}}) {
    CorvexMessageControl cm;
    auto msg = ServerMessage(Body(n), static_cast<int32_t>(n));
    ASSERT_EQ(cm.SetCorvexMessageData(msg), static_cast<int>(n));
    std::vector<uint8_t> data;
    int len = 0;
    ASSERT_TRUE(cm.GetBodyData(data, len));
    EXPECT_EQ(len, static_cast<int>(n));
    EXPECT_EQ(data, Body(n));
  }
  EXPECT_EQ(ServerMessage(Body(687224), 687224).size(), 687276u);
}

TEST(CorvexMessage, RefusesNullShortNegativeAndOverlongInput) {
  CorvexMessageControl cm;
  ASSERT_EQ(cm.SetCorvexMessageData(ServerMessage(Body(4), 4)), 4);
  EXPECT_EQ(cm.SetCorvexMessageData(nullptr, 100), -1);
  auto msg = ServerMessage(Body(4), 4);
  // One byte less than the 52-byte header, so there is not even a full header to read.
  EXPECT_EQ(cm.SetCorvexMessageData(msg.data(), 51), -1);
  EXPECT_EQ(cm.SetCorvexMessageData(ServerMessage(Body(4), -1)), -1);
  EXPECT_EQ(cm.SetCorvexMessageData(ServerMessage(Body(4), 5)), -1);
  // Adding the header size to this length would overflow a signed 32-bit integer, so the check has
  // to hold without relying on that sum.
  EXPECT_EQ(cm.SetCorvexMessageData(ServerMessage(Body(4), 0x7FFFFFFF)), -1);
  // The earlier message is still there.
  std::vector<uint8_t> data;
  int len = 0;
  ASSERT_TRUE(cm.GetBodyData(data, len));
  EXPECT_EQ(data, Body(4));
}

TEST(CorvexMessage, OddBodyReadsAsTextUpToItsLastWholeCharacter) {
  auto body = plat::Utf8ToUtf16Le("play");
  body.push_back('X');
  CorvexMessageControl cm;
  // "play" takes 8 bytes in UTF-16 and the extra X makes 9. The text drops the half character, but
  // the length still counts all 9 bytes.
  ASSERT_EQ(cm.SetCorvexMessageData(ServerMessage(body, static_cast<int32_t>(body.size()))), 9);
  std::string text;
  int len = 0;
  ASSERT_TRUE(cm.GetBody(text, len));
  EXPECT_EQ(text, "play");
  EXPECT_EQ(len, 9);
}

TEST(CorvexMessage, ReplyRepeatsTheHeaderAndAppendsTheDescription) {
  CorvexMessageControl cm;
  auto msg = ServerMessage(Body(20), 20);
  ASSERT_EQ(cm.SetCorvexMessageData(msg), 20);
  std::vector<uint8_t> out;
  int len = 0;
  ASSERT_TRUE(cm.GetCorvexContent(out, len));
  // The reply is the received header alone, without the 20 body bytes; its length field still says
  // 20, as the comparison with the original bytes shows.
  EXPECT_EQ(len, 52);
  EXPECT_EQ(out, std::vector<uint8_t>(msg.begin(), msg.begin() + 52));

  cm.SetResultDescription("abc");
  ASSERT_TRUE(cm.GetCorvexContent(out, len));
  // Three characters in UTF-16 add 6 bytes to the 52 of the header.
  ASSERT_EQ(len, 58);
  EXPECT_EQ(plat::Utf16LeToUtf8(out.data() + 52, 6), "abc");

  cm.SetResultDescription(std::string(5000, 'd'));
  ASSERT_TRUE(cm.GetCorvexContent(out, len));
  // A description is cut to 1023 characters, so the longest reply is 52 + 2046 = 2098 bytes.
  EXPECT_EQ(len, 52 + 2 * 1023);
}

TEST(CorvexMessage, CommandIsThreeCharactersAndClearForgetsEverything) {
  CorvexMessageControl cm;
  cm.SetCmdType("REQUEST");
  std::string cmd;
  ASSERT_TRUE(cm.GetCmdType(cmd));
  EXPECT_EQ(cmd, "REQ");
  ASSERT_EQ(cm.SetCorvexMessageData(ServerMessage(Body(12000), 12000)), 12000);
  cm.Clear();
  std::vector<uint8_t> data;
  int len = -1;
  // After Clear the getters still succeed, but with an empty body and an empty command.
  ASSERT_TRUE(cm.GetBodyData(data, len));
  EXPECT_EQ(len, 0);
  ASSERT_TRUE(cm.GetCmdType(cmd));
  EXPECT_EQ(cmd, "");
}

}  // namespace
