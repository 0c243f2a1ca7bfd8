/*
 * Follows a ticker command from its wire text to the crawl position on a screen. Body builds a
 * record of fields joined by bars, and the TickerBody tests parse it with PlayTickerMsg alone. The
 * TickerPlacement tests pass the fields on to TextLocator, which finds the PC's column and row
 * from its VM name and the wall template, then either yields text content or refuses. ThreeColumns
 * runs the whole chain through DoProcess with a live TextSync, so the locator gets its template,
 * sync, VM name, caster and clock before the command runs. Refusals are also checked by their log
 * lines, collected in Lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TextRig.h"
#include "text/TextLocator.h"
#include "text/TextSync.h"
#include "text/TickerCommand.h"

namespace {

using namespace texttest;

// The 17 fields, each replaceable by index.
std::string Body(std::vector<std::pair<int, std::string>> changes = {}, bool dropLast = false) {
  // The tests replace fields by number: 0 is the id, 2 the text, 3 the font, 4 the size, 8 and 9
  // the colours, 10 the image, 12 the position, 13 the direction, 14 the speed, 15 the start time
  // and 16 the duration.
  std::vector<std::string> f = {"MSG-0001", "3",    "Breaking news across the wall", "Arial", "large", "true",
                                "false",    "TRUE", "FF8000", "000080", "NULL", "0", "bottom", "right",
                                "FAST",     "10:00:00", "60"};
  // Replacing comes before dropping, so index 16 still exists here even with dropLast. An index
  // has to lie between 0 and 16.
  for (auto& [i, v] : changes) f[i] = v;
  if (dropLast) f.pop_back();
  std::string s;
  // No bar comes before the first field, and an empty field leaves two bars side by side, as in
  // "3||Arial".
  for (size_t i = 0; i < f.size(); ++i) s += (i ? "|" : "") + f[i];
  return s;
}

TEST(TickerBody, SeventeenFieldsAsTheSignagePlayerWritesThem) {
  PlayTickerMsg cmd(nullptr, nullptr);
  // The body holds only a time of day. The parser puts this date in front of it, which gives the
  // fixed start time expected below.
  cmd.SetToday(2026, 12, 15);
  ASSERT_TRUE(cmd.ParseTickerData(Body()));
  const TickerMessage& t = cmd.Fields();
  EXPECT_EQ(t.id, "MSG-0001");
  EXPECT_EQ(t.version, 3);
  EXPECT_EQ(t.text, "Breaking news across the wall");
  EXPECT_EQ(t.fontName, "Arial");
  EXPECT_EQ(t.sizeName, "large");
  // Fields 5 and 7 are true and field 6 is false, which leaves exactly the two bits 0x001 and
  // 0x100. The capital TRUE counts like true.
  EXPECT_EQ(t.fontStyle, 0x101);  // bold and italic
  EXPECT_EQ(t.fontColor, 0x80FFu);  // FF8000: red FF, green 80
  // The byte order is reversed against the text: red is the low byte and blue the high one, so the
  // last pair of 000080 ends up on top.
  EXPECT_EQ(t.bkColor, 0x800000u);
  EXPECT_EQ(t.bkImageFile, "");
  EXPECT_EQ(t.position, 256);
  EXPECT_EQ(t.direction, 1) << "the word right crawls the text to the left";
  EXPECT_EQ(t.speed, 256);
  EXPECT_EQ(t.startTime, "2026:12:15-10:00:00");
  EXPECT_EQ(t.durationSec, 60u);
}

// Each row changes one field of the default body but lists all five results, so a change that
// spills into another field fails too. An unknown direction gives 0, while an unknown speed falls
// back to 16, the value of normal.
TEST(TickerBody, WordsAndValuesOfSingleFields) {
  struct Case {
    int field;
    const char* value;
    uint16_t position, direction, speed;
    const char* image;
    const char* font;
  } const cases[] = {
      {12, "TOP", 1, 1, 256, "", "Arial"},
      {12, "Middle", 16, 1, 256, "", "Arial"},
      {13, "left", 256, 16, 256, "", "Arial"},
      {13, "Up", 256, 4096, 256, "", "Arial"},
      {13, "down", 256, 256, 256, "", "Arial"},
      {13, "sideways", 256, 0, 256, "", "Arial"},
      {14, "slow", 256, 1, 1, "", "Arial"},
      {14, "Normal", 256, 1, 16, "", "Arial"},
      {14, "warp", 256, 1, 16, "", "Arial"},
      {10, "null", 256, 1, 256, "", "Arial"},
      {10, "band.png", 256, 1, 256, "band.png", "Arial"},
      // Font names are family names: anything that looks like a path takes the fallback.
      {3, "../../fonts/evil.ttf", 256, 1, 256, "", "Courier New"},
      {3, "Liberation\\Sans", 256, 1, 256, "", "Courier New"},
      {3, "Liberation Serif", 256, 1, 256, "", "Liberation Serif"},
  };
  for (const Case& c : cases) {
    PlayTickerMsg cmd(nullptr, nullptr);
    ASSERT_TRUE(cmd.ParseTickerData(Body({{c.field, c.value}}))) << c.value;
    const TickerMessage& t = cmd.Fields();
    EXPECT_EQ(t.position, c.position) << c.value;
    EXPECT_EQ(t.direction, c.direction) << c.value;
    EXPECT_EQ(t.speed, c.speed) << c.value;
    EXPECT_EQ(t.bkImageFile, c.image) << c.value;
    EXPECT_EQ(t.fontName, c.font) << c.value;
  }
}

TEST(TickerBody, MissingFieldsAndWordsFailWithTheirText) {
  Lines lines;
  struct Case {
    std::string body;
    const char* line;
  } const cases[] = {
      {Body({}, true), "Failed to parse ticker data. Duration is NULL!"},
      {Body({{12, "centre"}}), "Tilora Player don't support [centre] position for ticker message"},
      // An empty field is skipped: everything after it moves up one, the last is missing.
      {Body({{2, ""}}), "Tilora Player don't support [right] position for ticker message"},
      {"", "Failed to parse ticker data. Data is NULL!"},
      {"only-an-id", "Failed to parse ticker data. Version is NULL!"},
  };
  // In the body with the empty text, "right" moves from place 13 to place 12, where the position
  // is read, so the message complains about a position.
  for (const Case& c : cases) {
    // Without this, a line logged for an earlier body could satisfy Has.
    lines.Clear();
    PlayTickerMsg cmd(nullptr, nullptr);
    EXPECT_FALSE(cmd.ParseTickerData(c.body)) << c.body;
    EXPECT_TRUE(lines.Has(c.line)) << c.body;
  }
}

TEST(TickerBody, WireValuesAreBounded) {
  PlayTickerMsg cmd(nullptr, nullptr);
  // Text and id that are too long are cut to their limits; the command is still accepted.
  std::string longText(PlayTickerMsg::kMaxTextUnits + 900, 'x');
  std::string longId(80, 'i');
  ASSERT_TRUE(cmd.ParseTickerData(Body({{0, longId}, {2, longText}, {16, "-5"}})));
  EXPECT_EQ(cmd.Fields().text.size(), PlayTickerMsg::kMaxTextUnits);
  EXPECT_EQ(cmd.Fields().id.size(), PlayTickerMsg::kMaxIdUnits);
  EXPECT_EQ(cmd.Fields().durationSec, 0u) << "a negative duration would wrap the millisecond time";
  // This number doesn't fit in 32 bits, so it has to be capped before it is narrowed, or it would
  // wrap to some smaller duration.
  ASSERT_TRUE(cmd.ParseTickerData(Body({{16, "99999999999"}})));
  EXPECT_EQ(cmd.Fields().durationSec, PlayTickerMsg::kMaxDurationSec);
  EXPECT_EQ(TickerColour("zz80GG"), 0x8000u) << "pairs that are not hexadecimal count 0";
  // Missing pairs count 0 as well: only red is given, and red is the low byte.
  EXPECT_EQ(TickerColour("FF"), 0xFFu);
}

// The bottom "large" ticker of a 2 x 2 wall of 1920 x 1080 monitors: 270 pixels high,
// on the PCs of row 1 only (the PCs are numbered down the columns).
TEST(TickerPlacement, BottomRowOfATwoByTwoWall) {
  Lines lines;
  // The arguments are rows, columns, screen size and boundary size. Large is an eighth of the
  // boundary height, 2160 / 8 = 270, so the ticker covers 1890 to 2160 on the wall, all of it in
  // row 1.
  auto tpl = WallTemplate(2, 2, 1920, 1080, 3840, 2160);
  struct Case {
    const char* vmid;
    bool placed;
    int column, row;
  } const cases[] = {{"VM0", false, 0, 0}, {"VM1", true, 0, 1}, {"VM2", false, 1, 0}, {"VM3", true, 1, 1}};
  for (const Case& c : cases) {
    lines.Clear();
    TextLocator loc;
    loc.SetTemplateContent(tpl.get());
    loc.SetVMIDSource([&] { return std::string(c.vmid); });
    PlayTickerMsg cmd(&loc, nullptr);
    ASSERT_TRUE(cmd.ParseTickerData(Body()));
    TickerMessage f = cmd.Fields();
    EXPECT_EQ(loc.SetMSGData(f), c.placed) << c.vmid;
    // The position is logged even when the PC gets no part of the ticker. With two rows, VM2 is
    // column 2 / 2 = 1 and row 2 % 2 = 0.
    EXPECT_TRUE(lines.Has("My Position: [" + std::to_string(c.column) + ", " + std::to_string(c.row) + "]")) << c.vmid;
    if (!c.placed) {
      EXPECT_TRUE(lines.Has("No intersect section for ticker msg")) << c.vmid;
      continue;
    }
    std::unique_ptr<TlRtTextContent> text = loc.TakeTextContent();
    ASSERT_TRUE(text);
    ASSERT_EQ(text->GetMessageSize(), 1);
    // The message belongs to the content, so m is valid only while text lives.
    const TlRtTextMessage* m = text->GetTextMessage(0);
    EXPECT_EQ(m->GetDestinationPositionX(), 0) << c.vmid;
    // Destinations count from the PC's own screen: 1890 on the wall less the 1080 of row 0 is 810.
    EXPECT_EQ(m->GetDestinationPositionY(), 1080 - 270) << c.vmid;
    EXPECT_EQ(m->GetDestinationWidth(), 1920) << c.vmid;
    EXPECT_EQ(m->GetDestinationHeight(), 270) << c.vmid;
    EXPECT_EQ(m->GetColumn(), c.column);
    EXPECT_EQ(m->GetRow(), c.row);
    EXPECT_EQ(m->GetWallColumns(), 2);
    EXPECT_EQ(m->GetWallRows(), 2);
    EXPECT_EQ(m->GetDuration(), 60000u);
    EXPECT_EQ(m->GetCrawlDirection(), 1);
    EXPECT_EQ(m->GetFontColor(), 0x80FFu);
    EXPECT_FLOAT_EQ(m->GetSourceWidth(), 1.f);
    std::string s;
    ASSERT_GT(text->GetVersion(s), 0);
    EXPECT_EQ(s, "3");
  }
}

TEST(TickerPlacement, PositionsSizesAndBrokenTemplates) {
  Lines lines;
  // VM5 on a wall of 2 rows is column 2, row 1.
  auto wide = WallTemplate(2, 3);
  TextLocator loc;
  loc.SetVMIDSource([] { return std::string("VM5"); });
  loc.SetTemplateContent(wide.get());
  TickerMessage t;
  t.fontName = "Arial";
  t.text = "x";
  t.sizeName = "Medium";
  t.position = 1;  // top: row 0 only
  EXPECT_FALSE(loc.SetMSGData(t));
  EXPECT_TRUE(lines.Has("My Position: [2, 1]"));
  t.position = 16;  // middle of a two-row wall: 108 pixels either side of the seam
  // Medium is 216 pixels here, centred on the seam. Row 1 shows the lower half, which starts at
  // its own y of 0.
  ASSERT_TRUE(loc.SetMSGData(t));
  std::unique_ptr<TlRtTextContent> text = loc.TakeTextContent();
  const TlRtTextMessage* m = text->GetTextMessage(0);
  EXPECT_EQ(m->GetDestinationPositionY(), 0);
  EXPECT_EQ(m->GetDestinationHeight(), 108);
  EXPECT_EQ(m->GetDestinationPositionX(), 0);

  // Size names: the height of the boundary divided; -1 without a template.
  auto tall = WallTemplate(2, 2, 1920, 1080, 3840, 2400);
  loc.SetTemplateContent(tall.get());
  // The divisors are 12, 10 and 8: 2400 gives 200, 240 and 300. Case doesn't matter, and an
  // unknown name gives 0.
  EXPECT_EQ(loc.CalcFontSize("small", "Arial"), 200);
  EXPECT_EQ(loc.CalcFontSize("MEDIUM", "Arial"), 240);
  EXPECT_EQ(loc.CalcFontSize("large", "Arial"), 300);
  EXPECT_EQ(loc.CalcFontSize("huge", "Arial"), 0);

  // A template without rows or columns is refused, never divided by.
  for (auto [rows, cols] : {std::pair{0, 2}, std::pair{2, 0}}) {
    // The message t still asks for the middle position that was placed above, so the refusals from
    // here on come from the template alone.
    lines.Clear();
    auto broken = WallTemplate(rows, cols);
    loc.SetTemplateContent(broken.get());
    EXPECT_FALSE(loc.SetMSGData(t));
    EXPECT_TRUE(lines.Has("has no wall size"));
  }
  auto irregular = WallTemplate(2, 2);
  irregular->SetRegularForm(false);
  loc.SetTemplateContent(irregular.get());
  lines.Clear();
  EXPECT_FALSE(loc.SetMSGData(t));
  EXPECT_TRUE(lines.Has("Not in regular form"));
  loc.SetTemplateContent(nullptr);
  EXPECT_FALSE(loc.SetMSGData(t));
  EXPECT_TRUE(lines.Has("m_pTltContent is NULL"));
  EXPECT_EQ(loc.CalcFontSize("small", "Arial"), -1);
}

// The whole command on a three-column wall (screens 1920 pixels wide, bezel 5, boundary
// 3000): where each PC starts its part of a long crawling message.
class ThreeColumns : public ::testing::Test {
 protected:
  // One PC of the wall. Members are destroyed in reverse order, so sync goes before the screen
  // whose builder it was given.
  struct Pc {
    Screen screen;
    TextSync sync;
    TextLocator loc;
    int handed = 0;
  };
  // A failed ASSERT leaves only this function, and the calling test then goes on with its own
  // checks.
  void Play(Pc& pc, const std::string& vmid, const std::string& word) {
    pc.sync.SetBuilder(&pc.screen.builder);
    pc.sync.SetTickSource(clock_.Source());
    pc.sync.SetCrawlPeriod(-1);
    ASSERT_TRUE(pc.sync.Start("127.0.0.1", 0));
    // Each column takes 990 + 2 * 5 = 1000 of the 3000 boundary units, and 990 of them fill 1920
    // pixels. One column is therefore 1000 * 1920 / 990 = 1939 pixels, bezels included, which the
    // tests below rely on.
    auto tpl = WallTemplate(1, 3, 1920, 1080, 3000, 1000, 5, 990, 990);
    pc.loc.SetTemplateContent(tpl.get());
    pc.loc.SetTextSync(&pc.sync);
    pc.loc.SetVMIDSource([vmid] { return vmid; });
    pc.loc.SetCaster([&pc](TextSync*) { ++pc.handed; });
    // The date stays today's because the command's start time has none of its own; only the time
    // is fixed, 30 s after the start.
    pc.loc.SetClock([] {
      plat::SystemTime now = plat::GetLocalTime();
      now.wHour = 10;
      now.wMinute = 0;
      now.wSecond = 30;
      now.wMilliseconds = 0;
      return now;
    });
    PlayTickerMsg cmd(&pc.loc, ServerMessage(Body({{2, kLong}, {3, "Liberation Sans"}, {4, "small"}, {13, word}})));
    ASSERT_TRUE(cmd.DoProcess(nullptr));
    EXPECT_EQ(pc.handed, 1);
    EXPECT_EQ(pc.sync.GetState(), TextSync::kPlaying);
    EXPECT_FALSE(pc.sync.IsShortMessage());
    EXPECT_EQ(pc.sync.GetMessageDuration(), 30000u) << "started 30 s into its 60 s";
  }
  static constexpr const char* kLong =
      "A long message that is far wider than one screen of the wall, so that it crawls across every PC in turn, "
      "and then some more words to make sure that it is longer than the whole wall of three screens";
  Clock clock_;
};

// A leftward crawl enters at the right edge of the wall. VM0 is two columns away from it, 2 * 1939
// = 3878, so its text starts at 3878 + 1920 = 5798 in its own pixels, while VM2 starts at 1920.
// The absolute count leaves the deviation out and is equal on both.
TEST_F(ThreeColumns, LeftwardCrawlDeviationAndLeftEdge) {
  struct Case {
    const char* vmid;
    int deviat, left;
  } const cases[] = {{"VM0", 3878, 0}, {"VM2", 0, 3878}};
  for (const Case& c : cases) {
    Pc pc;
    Play(pc, c.vmid, "right");
    EXPECT_EQ(pc.sync.GetDeviat(), c.deviat) << c.vmid;
    EXPECT_EQ(pc.sync.GetLeft(), c.left) << c.vmid;
    EXPECT_EQ(pc.sync.GetPosCount(), c.deviat + 1920) << c.vmid;
    EXPECT_EQ(pc.sync.GetAbsPosCount(), 1920) << c.vmid;
  }
}

// A rightward crawl enters from the left edge of the wall, one column of 1939 pixels before VM1.
// The text starts wholly outside, so its own width is subtracted too.
TEST_F(ThreeColumns, RightwardCrawlOnTheMiddleColumn) {
  Pc pc;
  Play(pc, "VM1", "left");
  EXPECT_EQ(pc.sync.GetDeviat(), 1939);
  EXPECT_GT(pc.sync.GetMsgWidth(), 1920);
  EXPECT_EQ(pc.sync.GetPosCount(), -1939 - pc.sync.GetMsgWidth());
}

// The command has to fail before it touches the sync: state and message id still belong to the
// first ticker.
TEST_F(ThreeColumns, ATickerWithoutTemplateLeavesThePlayingOneAlone) {
  Lines lines;
  Pc pc;
  Play(pc, "VM0", "right");
  pc.loc.SetTemplateContent(nullptr);
  PlayTickerMsg again(&pc.loc, ServerMessage(Body({{0, "MSG-0002"}})));
  EXPECT_FALSE(again.DoProcess(nullptr));
  EXPECT_TRUE(lines.Has("m_pTltContent is NULL"));
  EXPECT_EQ(pc.sync.GetState(), TextSync::kPlaying);
  EXPECT_EQ(pc.sync.GetCurrentMessageID(), "MSG-0001");
}

}  // namespace
