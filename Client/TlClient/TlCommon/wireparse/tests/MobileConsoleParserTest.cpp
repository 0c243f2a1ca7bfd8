/*
 * Exercises one MobileConsoleParser in both directions. For requests, UTF-8 XML is converted to
 * UTF-16LE and given to Parse, and getters then look values up in what was parsed. For replies, a
 * setter builds a body and chooses its message id, and Built reads that body back as UTF-8 text.
 * The parser keeps its state between calls, so the steps in a test depend on their order: a
 * refused Parse or setter must leave the earlier id or body in place.
 */
#include <gtest/gtest.h>

#include <platform/DebugOut.h>
#include <wireparse/MobileConsoleParser.h>

#include "XmlTestUtil.h"

namespace {

// Serves both as request input and as the expected text of a built reply. The root name is a
// parameter because the parser matches it exactly: "mobile" is accepted and "Mobile" is refused.
std::string Mobile(const std::string& inner, const std::string& root = "mobile") {
  return std::string(kDecl) + "<" + root + "><object name=\"MobileProtocol\">" + inner + "</object></" + root + ">";
}

// A failed read gives an empty string, in which every search misses. Checks that something is
// absent therefore count only because the setter before them is asserted to succeed.
std::string Built(MobileConsoleParser& p) {
  std::vector<uint8_t> body;
  uint32_t len = 0;
  if (!p.GetMessageBody(body, len)) return {};
  return plat::Utf16LeToUtf8(body.data(), body.size());
}

// The length passed on is in bytes, two for each UTF-16 unit. The buffer dies when this function
// returns, so the getters called afterwards depend on what the parser kept for itself.
bool ParseMobile(MobileConsoleParser& p, uint16_t id, const std::string& xml) {
  auto body = plat::Utf8ToUtf16Le(xml);
  return p.Parse(id, body.data(), static_cast<int>(body.size()));
}

TEST(MobileRequests, ConnectInfoAndFamilyRules) {
  MobileConsoleParser p;
  std::string v;
  EXPECT_FALSE(p.GetConnectID(v));  // never parsed
  // Two objects share the name "Connect Info". ID is in both and the later one wins, giving
  // "second", while Password and ControlPort are still found although only the first object has
  // them.
  const std::string connect = Mobile("<object name=\"Connect Info\"><attribute name=\"ID\">admin</attribute>"
                                     "<attribute name=\"Password\"/><attribute name=\"ControlPort\">51002</attribute></object>"
                                     "<object name=\"Connect Info\"><attribute name=\"ID\">second</attribute></object>");
  // The same body is refused under 0x8001 and accepted under 0x9FFF, so the id alone decides here.
  // The connect getters then work although 0x9FFF is not the id that connect requests use
  // elsewhere.
  EXPECT_FALSE(ParseMobile(p, 0x8001, connect));
  ASSERT_TRUE(ParseMobile(p, 0x9FFF, connect));
  ASSERT_TRUE(p.GetConnectID(v));
  EXPECT_EQ(v, "second");
  // An attribute element without text counts as found, so the getter succeeds with an empty value
  // instead of reporting a missing attribute.
  ASSERT_TRUE(p.GetConnectPW(v));
  EXPECT_EQ(v, "");
  ASSERT_TRUE(p.GetControlPort(v));
  EXPECT_EQ(v, "51002");
  // The id is in the accepted range but the root has the wrong case. The refusal must come before
  // any state changes, so the id of the last good parse stays.
  EXPECT_FALSE(ParseMobile(p, 0x9001, Mobile("<object name=\"Stop Play\"/>", "Mobile")));
  EXPECT_EQ(p.GetMessageW(), 0x9FFF);
  // An unrelated object stands first under the root, so MobileProtocol has to be found by its name
  // and not by its position.
  ASSERT_TRUE(ParseMobile(p, 0x9002, std::string(kDecl) + "<mobile><object name=\"Other\"/><object name=\"MobileProtocol\">"
                                                          "<object name=\"Stop Play\"><attribute name=\"Type\">All</attribute>"
                                                          "</object></object></mobile>"));
  ASSERT_TRUE(p.GetStopScheduleType(v));
  EXPECT_EQ(v, "All");
}

TEST(MobileRequests, LevelTwoAndLists) {
  MobileConsoleParser p;
  ASSERT_TRUE(ParseMobile(p, 0x9010, Mobile(
      "<object name=\"Contents Delete\"><object name=\"Contents Type\"><attribute name=\"Type\">Image</attribute></object>"
      "<object name=\"Contents Info\"><attribute name=\"Name\">a&amp;b.png</attribute><attribute name=\"ID\">1</attribute></object>"
      "<object name=\"Contents Info\"><attribute name=\"Name\">c.png</attribute><attribute name=\"ID\">2</attribute></object>"
      "</object><object name=\"Contents Type\"><attribute name=\"Type\">Beside</attribute></object>")));
  std::string v;
  ASSERT_TRUE(p.GetDeletingContentsType(v));
  EXPECT_EQ(v, "Image");  // inside the first request object, not the one beside it
  // The list getter appends and does not clear. Starting with "kept", ids ends with three entries
  // and names with two, so a caller who needs matching indexes must pass lists of equal length.
  std::vector<std::string> ids = {"kept"}, names;
  ASSERT_TRUE(p.GetDeleteingContentsInfoList(ids, names));
  EXPECT_EQ(ids, (std::vector<std::string>{"kept", "1", "2"}));
  EXPECT_EQ(names, (std::vector<std::string>{"a&b.png", "c.png"}));

  // The second of three records has no Name. Reading stops there with false: the first record
  // stays in the lists, nothing of the second is added, not even its Type, and the third is not
  // reached.
  ASSERT_TRUE(ParseMobile(p, 0x9011, Mobile(
      "<object name=\"Contents Add\">"
      "<object name=\"Contents Info\"><attribute name=\"Type\">T1</attribute><attribute name=\"Name\">N1</attribute><attribute name=\"ID\">I1</attribute></object>"
      "<object name=\"Contents Info\"><attribute name=\"Type\">T2</attribute><attribute name=\"ID\">I2</attribute></object>"
      "<object name=\"Contents Info\"><attribute name=\"Type\">T3</attribute><attribute name=\"Name\">N3</attribute><attribute name=\"ID\">I3</attribute></object>"
      "</object>")));
  std::vector<std::string> types, n2, i2;
  EXPECT_FALSE(p.GetAddContentsList(types, n2, i2));
  EXPECT_EQ(types, std::vector<std::string>{"T1"});
  EXPECT_EQ(n2, std::vector<std::string>{"N1"});
  EXPECT_EQ(i2, std::vector<std::string>{"I1"});
  // The parsed request holds only "Contents Add", so there is no move information to find.
  std::vector<std::string> moves;
  EXPECT_FALSE(p.GetContentsMoveInfo(moves));
}

TEST(MobileReplies, ConnectResultStatusAndState) {
  MobileConsoleParser p;
  EXPECT_FALSE(p.SetConnectInfo(static_cast<_TlmResultStatus>(2), "/opt/tilora", ""));
  ASSERT_TRUE(p.SetConnectInfo(TLM_RESULT_ERROR, "/opt/tilora & co", ""));
  EXPECT_EQ(p.GetMessageW(), 0x9001);
  // Values are wrapped in CDATA, so the ampersand in the path is written as it is and not as an
  // entity. The empty last argument leaves no attribute behind.
  EXPECT_EQ(Built(p), Mobile("<object name=\"Connect Result\">"
                             "<attribute type=\"string\" name=\"Status\"><![CDATA[Error]]></attribute>"
                             "<attribute type=\"string\" name=\"InstallPath\"><![CDATA[/opt/tilora & co]]></attribute>"
                             "</object>"));
  std::vector<uint8_t> body;
  uint32_t len = 0;
  ASSERT_TRUE(p.GetMessageBody(body, len));
  // The length counts bytes, is even, and includes the two zero bytes that end the UTF-16 text.
  // Reading the body does not use it up: a second read gives the same bytes.
  EXPECT_EQ(len % 2, 0u);
  EXPECT_EQ(body[len - 1] | body[len - 2], 0);
  std::vector<uint8_t> again;
  ASSERT_TRUE(p.GetMessageBody(again, len));
  EXPECT_EQ(again, body);

  ASSERT_TRUE(p.SetResultStatus(0x9020, "Contents Delete", TLM_RESULT_OK, "done"));
  EXPECT_NE(Built(p).find("name=\"Desc\"><![CDATA[done]]>"), std::string::npos);
  // The type of the last argument picks the overload: text becomes a Desc attribute, while a
  // number leaves Desc out.
  ASSERT_TRUE(p.SetResultStatus(0x9020, "Contents Delete", TLM_RESULT_OK, 5));
  EXPECT_EQ(Built(p).find("Desc"), std::string::npos);
  EXPECT_FALSE(p.SetResultStatus(0x9020, "", TLM_RESULT_OK, "x"));

  ASSERT_TRUE(p.SetState("Signage", "L1", "Lobby", true, 2, {"PC1", "PC2"}, {"10.0.0.1", "10.0.0.2"}, {"On", "Off"}));
  std::string text = Built(p);
  EXPECT_NE(text.find("<![CDATA[Editor]]>"), std::string::npos);
  EXPECT_NE(text.find("<object name=\"Client Info\"><attribute type=\"string\" name=\"Name\"><![CDATA[PC2]]>"),
            std::string::npos);
  // Lists of different lengths are refused, not walked past.
  EXPECT_FALSE(p.SetState("Signage", "L1", "Lobby", false, 2, {"PC1", "PC2"}, {"10.0.0.1"}, {"On", "Off"}));
  // The refused call must not have started to overwrite the reply, so the text built before it is
  // still there.
  EXPECT_EQ(Built(p), text);
}

TEST(MobileReplies, ClientLayoutAndFragments) {
  // A type local to this test can be passed, so SetClientLayoutInfo must be a template that relies
  // on the member names. Renaming a member here or in the real record breaks the build, not the
  // output.
  struct Monitor {  // the layout model's record shape
    std::string strID, strMapID, strModelName, strSpare;
    int nPositionX, nPositionY, nWidth, nHeight, nAngle, nResolutionWidth, nResolutionHeight, nPanelWidth,
        nPanelHeight, nBezelLeftRight, nBezelTopBottom;
  };
  std::vector<Monitor> monitors = {{"M1", "VM001", "Panel 55", "", 0, 0, 1920, 1080, 0, 1920, 1080, 1210, 680, 3, 4},
                                   {"M2", "VM002", "Panel 55", "", 1920, 0, 1920, 1080, 90, 1920, 1080, 1210, 680, 3, 4}};
  MobileConsoleParser p;
  // An empty list succeeds and leaves out the whole "Monitors Info" object. The monitor count of 2
  // is not compared with the size of the list.
  ASSERT_TRUE(p.SetClientLayoutInfo(2, "Regular", "True", 3840, 1080, "No", std::vector<Monitor>{}));
  EXPECT_EQ(Built(p).find("Monitors Info"), std::string::npos);
  ASSERT_TRUE(p.SetClientLayoutInfo(2, "Regular", "True", 3840, 1080, "No", monitors));
  std::string text = Built(p);
  EXPECT_EQ(p.GetMessageW(), 0x9006);
  EXPECT_NE(text.find("<object name=\"Monitors Info\"><object name=\"Monitor\">"), std::string::npos);
  EXPECT_NE(text.find("<attribute type=\"integer\" name=\"Angle\">90</attribute>"), std::string::npos);

  std::string buf;
  int total = 0;
  // The size is above 4294967295, so it would be cut if it passed through 32 bits. The duration of
  // 0 is written as 60.
  ASSERT_TRUE(p.SetVideoInfo(buf, total, "V1", "clip.mp4", "VIDEO", 5000000000ULL, "clip.jpg", 1920, 1080, 0));
  EXPECT_NE(buf.find("<attribute type=\"integer\" name=\"Size\">5000000000</attribute>"), std::string::npos);
  EXPECT_NE(buf.find("<attribute type=\"integer\" name=\"Duration\">60</attribute>"), std::string::npos);
  // Each fragment setter replaces buf but adds its length to total. After the second call buf
  // holds only the new fragment, and total is the first length plus the size of buf.
  int first = total;
  ASSERT_TRUE(p.SetTLLInfo(buf, total, "L1", "wall.tll", 100, 0x01DB2C3D4E5F6071ULL, "TLL", "wall.jpg", {}));
  EXPECT_NE(buf.find("<object name=\"SceneThumbName\"></object>"), std::string::npos);
  EXPECT_EQ(total, first + static_cast<int>(buf.size()));
  std::string dev;
  int devTotal = 0;
  // The three lists describe the same entries, so lengths of 2, 1 and 2 are refused.
  EXPECT_FALSE(p.SetMatrixSwitcherDeviceInfo(dev, devTotal, "X", "M", "T", "10.0.0.9", 23, "TRUE", "Admin", "pw",
                                             {"a", "b"}, {"A"}, {1, 2}));
  ASSERT_TRUE(p.SetMatrixSwitcherDeviceInfo(dev, devTotal, "X", "M", "T", "10.0.0.9", 23, "TRUE", "Admin", "s3cret",
                                            {"a"}, {"A"}, {1}));
  std::string lines;
  // The sink writes into a local string by reference, so it is removed again before the test ends.
  // It covers building, reading back and one more setter.
  plat::SetDebugSink([&](std::string_view l) { lines += std::string(l); });
  ASSERT_TRUE(p.SetMsInfo(0x9030, dev));
  std::vector<uint8_t> body;
  uint32_t len = 0;
  ASSERT_TRUE(p.GetMessageBody(body, len));
  // This harmless message shows that the sink does receive output. Without it, the check that the
  // password is absent would also pass if nothing were logged.
  ASSERT_TRUE(p.SetContentsNumber(3));
  plat::SetDebugSink({});
  EXPECT_EQ(lines.find("s3cret"), std::string::npos);  // a password never reaches the debugger output
  EXPECT_NE(lines.find("Contents Num"), std::string::npos);
}

TEST(MobileReplies, SampleSwitcherHasNoBuiltInPassword) {
  MobileConsoleParser p;
  ASSERT_TRUE(p.SetMaxtrixSInfo());
  std::string text = Built(p);
  EXPECT_NE(text.find("name=\"Password\"><![CDATA[]]>"), std::string::npos);
  EXPECT_NE(text.find("<attribute type=\"integer\" name=\"Port\">23</attribute>"), std::string::npos);
  // The password is stored in the parser and appears once the sample is built again.
  p.SetSamplePassword("from-settings");
  ASSERT_TRUE(p.SetMaxtrixSInfo());
  EXPECT_NE(Built(p).find("from-settings"), std::string::npos);
  EXPECT_EQ(p.GetMessageW(), 0x9017);
}

}  // namespace
