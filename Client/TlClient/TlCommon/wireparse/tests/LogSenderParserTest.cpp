/*
 * Tests two parsers that do not interpret their bodies. LogSenderParser stores the bytes as they
 * came and gives them out a single time, while SetupParser turns down both parsing and building.
 * Both report the id 0xFFFF until a message sets one.
 */
#include <gtest/gtest.h>

#include <wireparse/LogSenderParser.h>

namespace {

TEST(LogSender, BodyIsHandedOverOnce) {
  LogSenderParser p;
  EXPECT_EQ(p.GetMessageW(), 0xFFFF);
  std::vector<uint8_t> body = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(p.Parse(0x4001, body.data(), 10));
  std::vector<uint8_t> out;
  uint16_t len = 0;
  ASSERT_TRUE(p.GetMessageBody(out, len));
  EXPECT_EQ(out, body);
  EXPECT_EQ(len, 10);
  EXPECT_FALSE(p.GetMessageBody(out, len));
}

TEST(LogSender, IdTestAndEmptyBodies) {
  LogSenderParser p;
  std::vector<uint8_t> body = {1, 2};
  ASSERT_TRUE(p.Parse(0x4001, body.data(), 2));
  // 0x1001 lacks the bit 0x4000, which all the accepted ids here have, and the refusal leaves the
  // earlier id in place.
  EXPECT_FALSE(p.Parse(0x1001, body.data(), 2));
  EXPECT_EQ(p.GetMessageW(), 0x4001);
  EXPECT_TRUE(p.Parse(0xC000, body.data(), 2));
  EXPECT_TRUE(p.Parse(0x7FFF, body.data(), 2));
  // Here the id is acceptable and only the body is missing, so the id is taken over although Parse
  // returns false.
  EXPECT_FALSE(p.Parse(0x4002, body.data(), 0));
  EXPECT_EQ(p.GetMessageW(), 0x4002);
  EXPECT_FALSE(p.Parse(0x4003, nullptr, 5));
  EXPECT_EQ(p.GetMessageW(), 0x4003);
}

TEST(Setup, NeverParsesNorBuilds) {
  SetupParser p;
  std::vector<uint8_t> body = {'<', 0};
  EXPECT_FALSE(p.Parse(0x6001, body.data(), 2));
  EXPECT_FALSE(p.Parse(0x1001, nullptr, 0));
  std::vector<uint8_t> out = {9};
  uint16_t len = 3;
  EXPECT_FALSE(p.GetMessageBody(out, len));
  // A refused build must not touch the caller's buffer or length.
  EXPECT_EQ(out, std::vector<uint8_t>{9});
  EXPECT_EQ(len, 3);
  EXPECT_EQ(p.GetMessageW(), 0xFFFF);
}

}  // namespace
