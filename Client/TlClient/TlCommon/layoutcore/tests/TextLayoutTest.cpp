/*
 * Covers scrolling text from single setters up to whole files. The first tests call
 * TlRtTextContent and TlRtTextMessage directly: start time, stepping, keywords, colours and text
 * lengths. The later ones build a head file and message files in a temporary repository and let
 * RtTllHelper::ParseTLX read them for one VM id. The head names each message by id and file name,
 * the id being the folder that holds the file, and a message is kept only if its screen map has a
 * usable screen for that VM.
 */
#include <layoutcore/RtTllHelper.h>
#include <layoutcore/TlRtTextContent.h>

#include <gtest/gtest.h>

#include "LayoutTestEnv.h"

namespace {

// ---- Text content and messages ----

TEST(TlRtTextContentTest, StartTime) {
  // SetStartTime accepts any of these texts, and parts it can't read come out as 0. Date and time
  // are read separately: in "08-09:05:30" the date part has no ':' and stays all zero, while the
  // time after the '-' is still read.
  struct {
    const char* text;
    int y, mo, d, h, mi, s;
  } const cases[] = {
      {"2016:01:08-09:05:30", 2016, 1, 8, 9, 5, 30},
      {"no separators", 0, 0, 0, 0, 0, 0},
      {"08-09:05:30", 0, 0, 0, 9, 5, 30},  // stops where the day's ':' is missing
      {"2015:06:30-08:00:00 and a long tail of text", 2015, 6, 30, 8, 0, 0},
  };
  for (const auto& c : cases) {
    TlRtTextContent t;
    EXPECT_TRUE(t.SetStartTime(c.text));
    plat::SystemTime st;
    // A leftover value, to show that GetStartTime overwrites the field. The weekday is not worked
    // out from the date: 8 January 2016 was a Friday, yet 0 is expected.
    st.wDayOfWeek = 5;
    ASSERT_TRUE(t.GetStartTime(st));
    EXPECT_EQ(st.wYear, c.y) << c.text;
    EXPECT_EQ(st.wMonth, c.mo) << c.text;
    EXPECT_EQ(st.wDay, c.d) << c.text;
    EXPECT_EQ(st.wHour, c.h) << c.text;
    EXPECT_EQ(st.wMinute, c.mi) << c.text;
    EXPECT_EQ(st.wSecond, c.s) << c.text;
    EXPECT_EQ(st.wDayOfWeek, 0);
    EXPECT_EQ(st.wMilliseconds, 0);
  }
}

TEST(TlRtTextContentTest, StepsThroughMessages) {
  TlRtTextContent t;
  // With no messages both getters return null.
  EXPECT_EQ(t.GetCurrentTextMessage(), nullptr);
  EXPECT_EQ(t.GetNextTextMessage(), nullptr);
  EXPECT_EQ(t.AddTextMessage(std::make_unique<TlRtTextMessage>()), 1);
  TlRtTextMessage* only = t.GetTextMessage(0);
  // A single message is its own successor, so it can be shown again and again.
  EXPECT_EQ(t.GetNextTextMessage(), only);
  EXPECT_EQ(t.GetNextTextMessage(), only);
  t.AddTextMessage(std::make_unique<TlRtTextMessage>());
  EXPECT_EQ(t.AddTextMessage(std::make_unique<TlRtTextMessage>()), 3);
  EXPECT_TRUE(t.SetCurrentTextMessage(2));
  // With several messages there is no wrap at the end: the next one after the last is null, and
  // the current message stays where it was. A caller that wants to loop has to go back with
  // SetCurrentTextMessage(0).
  EXPECT_EQ(t.GetNextTextMessage(), nullptr);
  EXPECT_EQ(t.GetCurrentTextMessage(), t.GetTextMessage(2));
  // Valid indexes run from 0 to 2 here; others are refused.
  EXPECT_FALSE(t.SetCurrentTextMessage(3));
  EXPECT_FALSE(t.SetCurrentTextMessage(-1));
  EXPECT_TRUE(t.SetCurrentTextMessage(0));
  EXPECT_EQ(t.GetNextTextMessage(), t.GetTextMessage(1));
  EXPECT_EQ(t.GetTextMessage(-1), nullptr);
}

// Feeds each word to all four setters, so most words are foreign to most of them. A foreign word
// gives the setter's default: position 256, align 1, direction 0, speed 16. The same message
// serves all rows, so a default must really be written: "Down" has to bring align back to 1 after
// "RIGHT" set it to 256.
TEST(TlRtTextMessageTest, Words) {
  TlRtTextMessage m;
  struct {
    const char* word;
    uint16_t position, align, direction, speed;
  } const cases[] = {
      {"TOP", 1, 1, 0, 16},     {"center", 16, 16, 0, 16}, {"bottom", 256, 1, 0, 16},
      {"RIGHT", 256, 256, 16, 16}, {"Down", 256, 1, 4096, 16}, {"Fast", 256, 1, 0, 256},
      {"slow", 256, 1, 0, 1},   {"justify", 256, 1, 0, 16}, {"up", 256, 1, 256, 16},
      {"Left", 256, 1, 1, 16},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(m.SetPosition(c.word));
    EXPECT_EQ(m.GetPosition(), c.position) << c.word;
    m.SetAlign(std::string_view(c.word));
    EXPECT_EQ(m.GetAlign(), c.align) << c.word;
    m.SetCrawlDirection(std::string_view(c.word));
    EXPECT_EQ(m.GetCrawlDirection(), c.direction) << c.word;
    EXPECT_TRUE(m.SetCrawlSpeed(std::string_view(c.word)));
    EXPECT_EQ(m.GetCrawlSpeed(), c.speed) << c.word;
  }
  EXPECT_FALSE(m.SetPosition(""));
  m.SetAlign(std::nullopt);
  EXPECT_EQ(m.GetAlign(), 1);
  // The last row left the direction at 1, so the 0 below shows that a missing direction resets it.
  // A missing speed, by contrast, is refused.
  m.SetCrawlDirection(std::nullopt);
  EXPECT_EQ(m.GetCrawlDirection(), 0);
  EXPECT_FALSE(m.SetCrawlSpeed(std::nullopt));
  EXPECT_EQ(m.GetCrawlSpeed(), 16);  // unchanged
}

TEST(TlRtTextMessageTest, StyleColoursImageText) {
  TlRtTextMessage m;
  EXPECT_TRUE(m.SetFontStyle("bold underline"));
  EXPECT_TRUE(m.IsBold());
  EXPECT_TRUE(m.IsUnderline());
  EXPECT_FALSE(m.IsItalic());
  // Styles add up: a later call sets its own flags and leaves the earlier ones on.
  EXPECT_TRUE(m.SetFontStyle("italic"));
  EXPECT_TRUE(m.IsBold() && m.IsUnderline() && m.IsItalic());
  EXPECT_FALSE(m.SetFontStyle(""));
  // Colours are decimal text read into 32 bits. Leading blanks and a plus sign are allowed, and
  // reading stops at the first other character. Negative numbers wrap, so -16777216 becomes
  // 0xFF000000, but too large ones stop at the maximum: 99999999999 gives 0xFFFFFFFF, not the
  // wrapped 0x4876E7FF.
  struct {
    const char* text;
    uint32_t colour;
  } const colours[] = {
      {"16711680", 0x00FF0000u},  {" +255xyz", 255u},        {"", 0u},
      {"4294901760", 0xFFFF0000u}, {"2164260863", 0x80FFFFFFu}, {"-16777216", 0xFF000000u},
      {"99999999999", 0xFFFFFFFFu},
  };
  for (const auto& c : colours) {
    EXPECT_TRUE(m.SetFontColor(std::string_view(c.text)));
    EXPECT_EQ(m.GetFontColor(), c.colour) << c.text;
  }
  EXPECT_TRUE(m.SetBkImageFilename("back.png"));
  EXPECT_TRUE(m.HasBkImage());
  // An empty file name switches the image off without erasing the stored name, whereas an empty id
  // does erase the stored id.
  EXPECT_FALSE(m.SetBkImageFilename(""));
  EXPECT_FALSE(m.HasBkImage());
  std::string out;
  EXPECT_EQ(m.GetBkImageFilename(out), 8);  // the name stays
  EXPECT_TRUE(m.SetBkImageID("img-1"));
  EXPECT_FALSE(m.SetBkImageID(""));
  EXPECT_EQ(m.GetBkImageID(out), 0);
  EXPECT_FALSE(m.HasBkImage());
  EXPECT_EQ(m.GetText(out), 0);
  EXPECT_FALSE(m.SetText(""));
  EXPECT_TRUE(m.SetText("Caf\xC3\xA9 \xF0\x9F\x98\x80"));
  // The length counts UTF-16 units, not bytes or characters: four for "Café", one for the space
  // and two for the emoji's surrogate pair make 7, while the UTF-8 text has 10 bytes.
  EXPECT_EQ(m.GetText(out), 7);
}


// ---- Text layout reader ----

struct MessageOpts {
  std::string id = "m1";
  // The second screen's id is in lower case, while the tests ask for "VM003". Only this screen has
  // a bezel and a destination, so both must be optional for VM001.
  std::string screens =
      R"(<screen id="VM001"><resolution><width>1920</width><height>1080</height></resolution><column>0</column><row>0</row><source><PositionX>0</PositionX><PositionY>0</PositionY><Width>0.5</Width><Height>1</Height></source></screen>)"
      R"(<screen id="vm003"><resolution><width>1280</width><height>720</height></resolution><column>1</column><row>0</row><bezel><width>5</width><height>6</height></bezel><source><PositionX>0.5</PositionX><PositionY>0</PositionY><Width>0.5</Width><Height>1</Height></source><destination><PositionX>0</PositionX><PositionY>600</PositionY><Width>1280</Width><Height>120</Height></destination></screen>)";
  std::string align = "<align>right</align>";
  std::string crawl = "<crawl><direction>left</direction><speed>fast</speed></crawl>";
  std::string bgimage = R"(<bgimage id="img-7">back.png</bgimage>)";
  std::string resolution = "<resolution><width>3840</width><height>1080</height></resolution>";
  // Puts the message's own resolution behind the screen map, because the order of these elements
  // changes which resolution the reader takes.
  bool resolutionAfterMap = false;
};

// Builds the message file. The text sits in a CDATA section, so its bare '&' is valid XML and must
// come through unchanged.
std::string Message(const MessageOpts& o) {
  std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<message id=\"" + o.id +
                     "\" version=\"1\"><wallsize><columns>2</columns><rows>1</rows></wallsize>"
                     "<position>top</position><boundary><width>3840</width><height>200</height></boundary>";
  if (!o.resolutionAfterMap) head += o.resolution;
  head += "<font><name>Liberation Sans</name><size>48</size><style>bold</style><color>4294901760</color></font>";
  head += "<screenmap>" + o.screens + "</screenmap>";
  if (o.resolutionAfterMap) head += o.resolution;
  head += "<bgcolor>255</bgcolor><bgtrans>TRUE</bgtrans>" + o.bgimage + o.align + o.crawl +
          "<duration>15000</duration><text><![CDATA[Welcome & enjoy]]></text></message>\n";
  return head;
}

// Wraps the given filename elements in a head file that has a start time, without which the head
// is refused.
std::string Head(const std::string& files) {
  return "<?xml version=\"1.0\"?><textcontent id=\"t-1\" version=\"2\"><starttime>2015:06:30-08:00:00</starttime>"
         "<messagefiles>" + files + "</messagefiles></textcontent>";
}

class TextLayoutTest : public ::testing::Test {
 protected:
  LayoutTestEnv env_;
  RtTllHelper helper_;
  TlRtTextContent content_;
  // ParseTLX takes only a file name, so the helper must know the repository before the first
  // Parse.
  void SetUp() override { helper_.SetRepositDirectroy(env_.Repo().string()); }
  bool Parse(const std::string& head, const std::string& vmid) {
    env_.WriteLayout("ticker.tlx", head);
    return helper_.ParseTLX("ticker.tlx", vmid, &content_);
  }
};

TEST_F(TextLayoutTest, MessagesForThisPc) {
  MessageOpts second;
  second.id = "m2";
  second.screens = R"(<screen id="VM001"><resolution><width>1920</width><height>1080</height></resolution><column>0</column><row>0</row><source><PositionX>0</PositionX><PositionY>0</PositionY><Width>1</Width><Height>1</Height></source></screen>)";
  // The folder must equal the id attribute in the head, and the file name the element's text.
  env_.WriteLayout("m1/one.xml", Message(MessageOpts{}));
  env_.WriteLayout("m2/two.xml", Message(second));
  const std::string head =
      Head(R"(<filename id="m1">one.xml</filename><filename id="m2">two.xml</filename>)");
  // VM003 appears (as vm003) in the first message only.
  ASSERT_TRUE(Parse(head, "VM003"));
  ASSERT_EQ(content_.GetMessageSize(), 1);
  const TlRtTextMessage* m = content_.GetTextMessage(0);
  std::string s;
  m->GetID(s);
  EXPECT_EQ(s, "m1");
  EXPECT_EQ(m->GetScreenWidth(), 1280);
  EXPECT_EQ(m->GetColumn(), 1);
  EXPECT_EQ(m->GetBezelHeight(), 6);
  EXPECT_FLOAT_EQ(m->GetSourcePositionX(), 0.5f);
  EXPECT_EQ(m->GetDestinationPositionY(), 600);
  EXPECT_EQ(m->GetResolutionWidth(), 3840);
  EXPECT_EQ(m->GetPosition(), TlRtTextMessage::kPositionTop);
  EXPECT_EQ(m->GetAlign(), TlRtTextMessage::kAlignRight);
  EXPECT_EQ(m->GetCrawlDirection(), TlRtTextMessage::kCrawlLeft);
  EXPECT_EQ(m->GetCrawlSpeed(), TlRtTextMessage::kSpeedFast);
  EXPECT_EQ(m->GetFontColor(), 0xFFFF0000u);
  EXPECT_EQ(m->GetBkColor(), 255u);
  EXPECT_TRUE(m->IsBgTransparency());
  EXPECT_TRUE(m->HasBkImage());
  EXPECT_TRUE(m->IsBold());
  EXPECT_EQ(m->GetDuration(), 15000u);
  m->GetText(s);
  EXPECT_EQ(s, "Welcome & enjoy");
  plat::SystemTime st;
  content_.GetStartTime(st);
  EXPECT_EQ(st.wYear, 2015);
  EXPECT_EQ(st.wHour, 8);
  // VM001 is in both; VM004 in none: still true, with no message.
  TlRtTextContent both;
  ASSERT_TRUE(helper_.ParseTLX("ticker.tlx", "VM001", &both));
  EXPECT_EQ(both.GetMessageSize(), 2);
  TlRtTextContent none;
  ASSERT_TRUE(helper_.ParseTLX("ticker.tlx", "VM004", &none));
  EXPECT_EQ(none.GetMessageSize(), 0);
}

// A message that lacks a needed part is left out, but ParseTLX still returns true; only the
// message count shows the loss.
TEST_F(TextLayoutTest, MessageValues) {
  struct Case {
    const char* what;
    MessageOpts opts;
    bool kept;
  };
  std::vector<Case> cases;
  cases.push_back({"image id without a file: no image", {}, true});
  cases.back().opts.bgimage = R"(<bgimage id="img-7"></bgimage>)";
  cases.push_back({"no align: dropped", {}, false});
  cases.back().opts.align = "";
  cases.push_back({"crawl direction without speed: normal", {}, true});
  cases.back().opts.crawl = "<crawl><direction>up</direction></crawl>";
  cases.push_back({"message resolution after the screen map: the screen's is taken", {}, true});
  cases.back().opts.resolutionAfterMap = true;
  cases.push_back({"screen without source: dropped", {}, false});
  cases.back().opts.screens = R"(<screen id="VM003"><resolution><width>1</width><height>1</height></resolution><column>0</column><row>0</row></screen>)";
  for (const Case& c : cases) {
    env_.WriteLayout("m1/one.xml", Message(c.opts));
    TlRtTextContent content;
    env_.WriteLayout("ticker.tlx", Head(R"(<filename id="m1">one.xml</filename>)"));
    ASSERT_TRUE(helper_.ParseTLX("ticker.tlx", "VM003", &content)) << c.what;
    ASSERT_EQ(content.GetMessageSize(), c.kept ? 1 : 0) << c.what;
  }
  // The checks from here on pick cases by index (0, 2 and 3), so keep the order above when adding
  // one.
  env_.WriteLayout("m1/one.xml", Message(cases[0].opts));
  TlRtTextContent a;
  helper_.ParseTLX("ticker.tlx", "VM003", &a);
  // The id "img-7" alone is not enough for an image; a file name is needed too.
  EXPECT_FALSE(a.GetTextMessage(0)->HasBkImage());
  env_.WriteLayout("m1/one.xml", Message(cases[2].opts));
  TlRtTextContent b;
  helper_.ParseTLX("ticker.tlx", "VM003", &b);
  EXPECT_EQ(b.GetTextMessage(0)->GetCrawlDirection(), TlRtTextMessage::kCrawlUp);
  EXPECT_EQ(b.GetTextMessage(0)->GetCrawlSpeed(), TlRtTextMessage::kSpeedNormal);
  env_.WriteLayout("m1/one.xml", Message(cases[3].opts));
  TlRtTextContent c;
  helper_.ParseTLX("ticker.tlx", "VM003", &c);
  // Three values compete here: 1920 from the first screen, 1280 from the screen asked for and 3840
  // from the message itself, which comes too late in the file.
  EXPECT_EQ(c.GetTextMessage(0)->GetResolutionWidth(), 1920);  // the first screen's
}

TEST_F(TextLayoutTest, HeadAndHostileNames) {
  env_.WriteLayout("m1/one.xml", Message(MessageOpts{}));
  // Folder and file are written in mixed case while the head asks for "m2" and "two.xml", so the
  // lookup can't lean on a file system that ignores case.
  env_.WriteLayout("M2/Two.XML", Message(MessageOpts{}));
  struct {
    const char* what;
    std::string head;
    bool ok;
    // Refused heads must also leave no message behind, even when the file they name exists, as in
    // the case without a start time. A missing file beside a good one is only skipped.
    int messages;
  } const cases[] = {
      {"filename without id is not read", Head(R"(<filename>one.xml</filename>)"), false, 0},
      {"message name leaving the repository",
       Head(R"(<filename id="m1">..\..\x</filename>)"), false, 0},
      {"message id leaving the repository",
       Head(R"(<filename id="..">m1\one.xml</filename>)"), false, 0},
      {"names found without regard to case", Head(R"(<filename id="m2">two.xml</filename>)"), true, 1},
      {"a missing file beside a good one",
       Head(R"(<filename id="m1">gone.xml</filename><filename id="m1">one.xml</filename>)"), true, 1},
      {"no start time",
       "<textcontent id=\"t\" version=\"1\"><messagefiles><filename id=\"m1\">one.xml</filename></messagefiles></textcontent>",
       false, 0},
  };
  for (const auto& c : cases) {
    TlRtTextContent content;
    env_.WriteLayout("ticker.tlx", c.head);
    EXPECT_EQ(helper_.ParseTLX("ticker.tlx", "VM003", &content), c.ok) << c.what;
    EXPECT_EQ(content.GetMessageSize(), c.messages) << c.what;
  }
  TlRtTextContent content;
  EXPECT_FALSE(helper_.ParseTLX("..\\..\\x", "VM003", &content));
  EXPECT_FALSE(helper_.ParseTLX("ticker.tlx", "", &content));
  // A null target must be answered with false, not dereferenced.
  EXPECT_FALSE(helper_.ParseTLX("ticker.tlx", "VM003", nullptr));
}

}  // namespace
