// Info texts of incoming commands: fields, numbers, buffer counts and posted wide text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BridgeInfo.h"

namespace bridge {
namespace {

// Checks the text parsers and converters of BridgeInfo with literal input and exact expected
// results. Field readers split at '@' and fill absent parts with empty text or a default, numbers
// are clamped to the int range, and posted text is UTF-8 turned into UTF-16 within a unit limit.
// The tests share no state and can run in any order.
TEST(BridgeInfoTest, PlayStatusFields) {
  PlayStatus p = ReadPlayStatus("S1@C7@V2@M3@MV4@T5");
  EXPECT_EQ(p.scheduleId, "S1");
  EXPECT_EQ(p.contentId, "C7");
  EXPECT_EQ(p.version, "V2");
  EXPECT_EQ(p.messageId, "M3");
  EXPECT_EQ(p.messageVersion, "MV4");
  EXPECT_EQ(p.lastJobTime, "T5");
  p = ReadPlayStatus("whole text");
  EXPECT_EQ(p.scheduleId + p.contentId + p.version + p.messageId + p.messageVersion, "");
  EXPECT_EQ(p.lastJobTime, "whole text");
  // The last piece goes to the last slot and the gap before it stays empty; surplus separators
  // stay inside the last slot.
  EXPECT_EQ(SplitFields("a@b", 4), (std::vector<std::string>{"a", "", "", "b"}));
  EXPECT_EQ(SplitFields("a@b@c@d@e@f", 3), (std::vector<std::string>{"a", "b", "c@d@e@f"}));
}

TEST(BridgeInfoTest, DeviceInfoSettings) {
  // The fourth field may hold the array or the player: "2x2" fills array, while "pX" becomes the
  // player and leaves array empty. With no player given, qPLAYER is used.
  struct Case {
    const char* info;
    long count;
    const char* type;
    const char* array;
    const char* player;
  } cases[] = {
      {"4@linear@0,0,1920,1080@@", 4, "linear", "", "qPLAYER"},
      {"4@Linear@0,0,1920,1080@2x2@", 4, "Linear", "2x2", "qPLAYER"},
      {"9@grid@b@3x3@vPLAYER", 9, "grid", "3x3", "vPLAYER"},
      {"2@grid@b@pX@", 2, "grid", "", "pX"},
      {"x@grid@b@@", 0, "grid", "", "qPLAYER"},
      {"", 0, "", "", "qPLAYER"},
  };
  for (const Case& c : cases) {
    DeviceInfo d = ReadDeviceInfo(c.info);
    EXPECT_EQ(d.count, c.count) << c.info;
    EXPECT_EQ(d.type, c.type) << c.info;
    EXPECT_EQ(d.array, c.array) << c.info;
    EXPECT_EQ(d.player, c.player) << c.info;
  }
  EXPECT_EQ(ReadDeviceInfo("4@linear@0,0,1920,1080@@").boundary, "0,0,1920,1080");
}

TEST(BridgeInfoTest, NumbersAndBufferCounts) {
  EXPECT_EQ(InfoNumber(" 42x"), 42);
  EXPECT_EQ(InfoNumber("-7"), -7);
  EXPECT_EQ(InfoNumber("x"), 0);
  EXPECT_EQ(InfoNumber("99999999999999999999"), 2147483647);
  EXPECT_EQ(InfoNumber("-99999999999999999999"), -2147483647 - 1);
  EXPECT_EQ(GetSetBufferCount(1023), 1);
  // An exact multiple of 1024 already needs the next buffer: 1024 / 1024 + 1 = 2.
  EXPECT_EQ(GetSetBufferCount(1024), 2);
  EXPECT_EQ(GetSetBufferCount(2048), 3);
}

TEST(BridgeInfoTest, PostedTextIsCutAtAWholeCharacter) {
  EXPECT_EQ(PostedText("abc", kPostedTextUnits), u"abc");
  EXPECT_EQ(PostedText(std::string(300, 'a'), kPostedTextUnits).size(), 259u);
  // 258 letters and a character of two units: it does not fit and is left out whole.
  std::string text(258, 'a');
  text += "\xF0\x9F\x8E\xAC";  // U+1F3AC
  std::u16string out = PostedText(text, kPostedTextUnits);
  EXPECT_EQ(out.size(), 258u);
  // One letter and a surrogate pair make 1 + 2 = 3 units, exactly the limit, so nothing is cut.
  EXPECT_EQ(PostedText(text.substr(257), 3), std::u16string(u"a\U0001F3AC"));
  EXPECT_EQ(PostedText("\xC3\xA9t\xC3", 10), u"\u00e9t\uFFFD") << "a cut sequence is no character";
  EXPECT_EQ(PostedText("\xED\xA0\x80", 10), u"\uFFFD\uFFFD\uFFFD") << "no surrogates in UTF-8";
}

}  // namespace
}  // namespace bridge
