/*
 * Tests TiloraParser as builder and as reader of wall messages, and its use together with
 * MessageControl. Builder tests compare the exact XML text, including which attributes are left
 * out, and check that a refused setter leaves the earlier body alone. Reader tests parse either
 * handwritten XML or a body built by another parser, then call getters whose answer depends on the
 * message id given to Parse. Output variables often start with a marker value, so a test can tell
 * "not written" from "written as zero". The scramble key and the debug sink are shared by the
 * whole process and are put back after use.
 */
#include <gtest/gtest.h>

#include <platform/DebugOut.h>
#include <wireparse/MessageControl.h>
#include <wireparse/TiloraParser.h>

#include "XmlTestUtil.h"

namespace {

const uint8_t kTiloraNode[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};

// Wraps attributes in the full nesting of a wall message. It serves as expected text for the
// builder tests and as input for the reader tests, and it inserts its arguments unescaped, so
// callers pass ready XML.
std::string Body(const std::string& message, const std::string& attrs) {
  return std::string(kDecl) + "<tilora><object name=\"Tilora Management\"><object name=\"" + message + "\">" + attrs +
         "</object></object></tilora>";
}

// Collects debug output for as long as the object lives. The sink is global and holds a pointer to
// this object, so the object must not be copied or moved away from, and only one should be active
// at a time.
class CapturedDebug {
 public:
  CapturedDebug() {
    plat::SetDebugSink([this](std::string_view l) { lines += std::string(l); });
  }
  // An empty sink is installed before the string dies; otherwise later debug output would write
  // into a destroyed object.
  ~CapturedDebug() { plat::SetDebugSink({}); }
  std::string lines;
};

TEST(TiloraGolden, PlayIdleContentFramedForANodeKeyAndClock) {
  // The golden bytes are scrambled, so the key must be fixed before framing. The receiving half
  // below relies on the same key.
  SetScrambleKey({0x11, 0x22, 0x33, 0x44});
  TiloraParser p;
  ASSERT_TRUE(p.SetPlayIdleContent("idle.tll"));
  MessageControl mc;
  // A fixed clock makes the framed bytes repeatable; with the real time the comparison with the
  // fixture could not hold.
  mc.SetClock([] { return 0x01DB2C3D4E5F6071ULL; });
  // The header is given 0x1010, yet the finished message is received as 0x1013: the id of the
  // parser's body decides.
  ASSERT_TRUE(mc.SetMessageHeader(kTiloraNode, 2, 2, 0x1010));
  std::vector<uint8_t> out;
  uint16_t len = 0;
  ASSERT_TRUE(mc.GetContent(out, len, &p));
  auto golden = ReadHexFixture("play_idle_content_1013.hex");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(out, golden);
  EXPECT_EQ(len, golden.size());

  // And back: the receiving side unscrambles and reads the file name.
  MessageControl rx;
  ASSERT_EQ(rx.SetMessageData(golden), 0x1013);
  TiloraParser r;
  ASSERT_TRUE(rx.Parse(&r));
  std::string f;
  ASSERT_TRUE(r.GetFilename(f));
  EXPECT_EQ(f, "idle.tll");
  ResetScrambleKey();
}

TEST(TiloraBuild, ExampleBodiesAndTheirExactText) {
  TiloraParser p;
  ASSERT_TRUE(p.SetPlayIdleContent("idle.tll"));
  EXPECT_EQ(BuiltText(p), Body("Play Idle Content",
                               "<attribute type=\"string\" name=\"Filename\"><![CDATA[idle.tll]]></attribute>"));
  std::vector<uint8_t> body;
  uint16_t len = 0;
  ASSERT_TRUE(p.GetMessageBody(body, len));
  EXPECT_EQ(len % 2, 0);
  // The text is pure ASCII, so each character takes exactly one two-byte UTF-16 unit.
  EXPECT_EQ(len, 2 * BuiltText(p).size());
  EXPECT_NE(body[len - 2] | body[len - 1], 0);  // no terminator
  // Reading the body does not use it up here; a second call returns the same bytes.
  std::vector<uint8_t> again;
  ASSERT_TRUE(p.GetMessageBody(again, len));
  EXPECT_EQ(again, body);

  // Scene -1 leaves the Scene No attribute out, while the empty last schedule id is still written.
  // Of the six flags the first, fourth and sixth are set, which gives Content Update, Scene
  // Control and Edit Mode in that order.
  ASSERT_TRUE(p.SetState("S1", "", "C1", "T1", -1, true, false, false, true, false, true));
  EXPECT_EQ(BuiltText(p),
            Body("State",
                 "<attribute type=\"string\" name=\"Schedule ID\"><![CDATA[S1]]></attribute>"
                 "<attribute type=\"string\" name=\"Last Schedule ID\"><![CDATA[]]></attribute>"
                 "<attribute type=\"string\" name=\"Content ID\"><![CDATA[C1]]></attribute>"
                 "<attribute type=\"string\" name=\"Text ID\"><![CDATA[T1]]></attribute>"
                 "<attribute name=\"Content Update\"/><attribute name=\"Scene Control\"/><attribute name=\"Edit Mode\"/>"));
  EXPECT_EQ(p.GetMessageW(), 0x1001);
  ASSERT_TRUE(p.SetState("S1", "S0", "C1", "T1", 4, false, false, false, false, false, false));
  // With all flags false the scene number is the last attribute, so the closing object tag follows
  // it directly.
  EXPECT_NE(BuiltText(p).find("<attribute type=\"integer\" name=\"Scene No\">4</attribute></object>"), std::string::npos);

  ASSERT_TRUE(p.SetResultStatus(0x1002, "Contents Update", TL_RESULT_ERROR, "disk full", "C9", "Signage"));
  EXPECT_EQ(BuiltText(p), Body("Result",
                               "<attribute type=\"string\" name=\"Class\"><![CDATA[Contents Update]]></attribute>"
                               "<attribute type=\"string\" name=\"Status\"><![CDATA[Error]]></attribute>"
                               "<attribute type=\"string\" name=\"ID\"><![CDATA[C9]]></attribute>"
                               "<attribute type=\"string\" name=\"Description\"><![CDATA[disk full]]></attribute>"
                               "<attribute type=\"string\" name=\"OperMode\"><![CDATA[Signage]]></attribute>"));
  EXPECT_EQ(p.GetMessageW(), 0x1002);
  // A description is only expected with the error status above; with OK the given text must not
  // reach the body.
  ASSERT_TRUE(p.SetResultStatus(0x1012, "Play", TL_RESULT_OK, "ignored", "", ""));
  EXPECT_EQ(BuiltText(p).find("Description"), std::string::npos);

  ASSERT_TRUE(p.SetUpdate(0x1002, "VM001", "C1", "a.tll", 3));
  EXPECT_EQ(BuiltText(p), Body("Contents Update",
                               "<attribute type=\"string\" name=\"VMID\">VM001</attribute>"
                               "<attribute type=\"string\" name=\"Content ID\">C1</attribute>"
                               "<attribute type=\"string\" name=\"Filename\"><![CDATA[a.tll]]></attribute>"
                               "<attribute type=\"integer\" name=\"SceneNum\">3</attribute>"));
  // An empty id leaves the attribute out altogether, unlike the empty last schedule id in a state
  // message.
  ASSERT_TRUE(p.SetStopContents("Content", ""));
  EXPECT_EQ(BuiltText(p), Body("Stop Play", "<attribute type=\"string\" name=\"Type\"><![CDATA[Content]]></attribute>"));
}

TEST(TiloraBuild, RefusedArgumentsKeepThePreviousBody) {
  TiloraParser p;
  ASSERT_TRUE(p.SetPlayIdleContent("keep.tll"));
  // BuiltText is compared again after all the refusals, so a setter that cleared or half filled
  // the body before checking its arguments would be caught.
  const std::string before = BuiltText(p);
  CapturedDebug dbg;
  // These three calls leave out one required id each: schedule, content and text. Each has its own
  // debug line, and all three lines are looked for below.
  EXPECT_FALSE(p.SetState("", "", "C", "T", 0, false, false, false, false, false, false));
  EXPECT_FALSE(p.SetState("S", "", "", "T", 0, false, false, false, false, false, false));
  EXPECT_FALSE(p.SetState("S", "", "C", "", 0, false, false, false, false, false, false));
  EXPECT_NE(dbg.lines.find("TiloraParser::SetState()-#"), std::string::npos);
  EXPECT_NE(dbg.lines.find("Empty Schedule ID!!"), std::string::npos);
  EXPECT_NE(dbg.lines.find("Empty Content ID!!"), std::string::npos);
  EXPECT_NE(dbg.lines.find("Empty Text ID!!"), std::string::npos);
  // Machine ids of four and six characters fail; the five-character "VM001" passes at the end of
  // the test with otherwise the same arguments.
  EXPECT_FALSE(p.SetPlayContents("VM01", "C", "f", 1));
  EXPECT_FALSE(p.SetPlayContents("VM0001", "C", "f", 1));
  EXPECT_FALSE(p.SetPlayContents("VM001", "", "f", 1));
  EXPECT_FALSE(p.SetPlayIdleContent(""));
  EXPECT_FALSE(p.SetResultStatus(0x1012, "Class", TL_RESULT_NONE, "", "", ""));
  EXPECT_FALSE(p.SetResultStatus(0x1012, "", TL_RESULT_OK, "", "", ""));
  // The update setter accepts 0x1002 in the tests above but not 0x1003, although the remaining
  // arguments are valid.
  EXPECT_FALSE(p.SetUpdate(0x1003, "VM001", "C", "f", 1));
  EXPECT_FALSE(p.SetUpdate(0x1002, "VM001", "", "f", 1));
  EXPECT_FALSE(p.SetTextProcessing(""));
  EXPECT_FALSE(p.SetReqSchUpdate(""));
  EXPECT_FALSE(p.SetReqSchCancel(""));
  EXPECT_FALSE(p.SetStopContents("", "x"));
  EXPECT_EQ(BuiltText(p), before);
  EXPECT_EQ(p.GetMessageW(), 0x1013);
  // Proves that the parser is still usable after the refusals and that the failures came from the
  // arguments.
  EXPECT_TRUE(p.SetPlayContents("VM001", "C", "f", 1));
}

TEST(TiloraBuild, ScheduleRequestAndResponseAreTheSameBody) {
  TiloraParser a, b;
  ASSERT_TRUE(a.SetReqSchUpdate("SCH-1"));
  ASSERT_TRUE(b.SetScheduleUpdateResponse("SCH-1"));
  // Both directions share one layout, so a receiver cannot tell request from response by the body
  // alone.
  EXPECT_EQ(BuiltText(a), BuiltText(b));
  EXPECT_EQ(a.GetMessageW(), 0x1004);
}

TEST(TiloraRead, GettersAcceptTheirMessagesOnly) {
  struct Case {
    uint16_t id;
    std::string message;
    std::string attrs;
  };
  // The attributes have no type, which reading does not need, and the scene number ends in letters
  // to exercise the number parsing.
  const std::string cu = "<attribute name=\"VMID\">VM001</attribute><attribute name=\"Content ID\">C1</attribute>"
                         "<attribute name=\"Filename\">f.tll</attribute><attribute name=\"SceneNum\">12ab</attribute>";
  TiloraParser p;
  ASSERT_TRUE(ParseText(p, 0x1002, Body("Contents Update", cu)));
  std::string v;
  ASSERT_TRUE(p.GetVMID(v));
  EXPECT_EQ(v, "VM001");
  // GetFileID and GetContentID both answer from the Content ID attribute of this message.
  ASSERT_TRUE(p.GetFileID(v));
  EXPECT_EQ(v, "C1");
  ASSERT_TRUE(p.GetContentID(v));
  EXPECT_EQ(v, "C1");
  ASSERT_TRUE(p.GetFilename(v));
  EXPECT_EQ(v, "f.tll");
  // A marker that the message cannot produce, so the 12 below must have been written by the
  // getter.
  int16_t scene = -7;
  ASSERT_TRUE(p.GetSceneNumber(scene));
  // Reading stops at the first character that is no digit, so "12ab" gives 12.
  EXPECT_EQ(scene, 12);
  // An update message has neither a schedule id nor a stop object, so these getters refuse it.
  EXPECT_FALSE(p.GetScheduleID(v));
  EXPECT_FALSE(p.GetStopObjectID(v));

  // The same object under the play id is read; under the state id it is not.
  ASSERT_TRUE(ParseText(p, 0x1010, Body("Play Contents", cu)));
  ASSERT_TRUE(p.GetFilename(v));
  ASSERT_TRUE(ParseText(p, 0x1001, Body("State", "<attribute name=\"Scene No\">x</attribute>")));
  {
    CapturedDebug dbg;
    EXPECT_FALSE(p.GetVMID(v));
    EXPECT_FALSE(p.GetFileID(v));
    EXPECT_FALSE(p.GetFilename(v));
    EXPECT_NE(dbg.lines.find("Invalid Tilora Message"), std::string::npos);
    EXPECT_NE(dbg.lines.find("FileID] Invalid Tilora Message."), std::string::npos);
    EXPECT_NE(dbg.lines.find("Filename] Invalid Tilora Message."), std::string::npos);
  }
  scene = -7;
  // The attribute exists, so the call succeeds even though "x" has no digits; the marker -7 is
  // replaced by 0.
  ASSERT_TRUE(p.GetSceneNumber(scene));
  EXPECT_EQ(scene, 0);  // no digits

  // Values outside int16_t are held at its limits instead of wrapping: 40000 would wrap to -25536
  // but has to give 32767. The 11-digit case also exceeds 32 bits.
  struct SceneCase {
    const char* text;
    int16_t want;
  } scenes[] = {{"32767", 32767}, {"40000", 32767}, {"-40000", -32768}, {"99999999999", 32767}, {"-5", -5}};
  for (const auto& c : scenes) {
    ASSERT_TRUE(ParseText(p, 0x1010, Body("Play Contents", std::string("<attribute name=\"SceneNum\">") + c.text +
                                                               "</attribute>")));
    ASSERT_TRUE(p.GetSceneNumber(scene));
    EXPECT_EQ(scene, c.want) << c.text;
  }
  ASSERT_TRUE(ParseText(p, 0x1011, Body("Stop Play", "<attribute name=\"Type\">Content</attribute><attribute name=\"ID\">X1</attribute>")));
  // A stop message has no scene number, so the getter must fail and leave the 9 in place, in
  // contrast to the digitless text above.
  scene = 9;
  EXPECT_FALSE(p.GetSceneNumber(scene));
  EXPECT_EQ(scene, 9);
  ASSERT_TRUE(p.GetStopObjectType(v));
  EXPECT_EQ(v, "Content");
  ASSERT_TRUE(p.GetStopObjectID(v));
  EXPECT_EQ(v, "X1");
  ASSERT_TRUE(ParseText(p, 0x1005, Body("Schedule Cancel", "<attribute name=\"ID\">S5</attribute>")));
  ASSERT_TRUE(p.GetCancelObjectID(v));
  EXPECT_EQ(v, "S5");
  ASSERT_TRUE(ParseText(p, 0x1006, Body("Text Process", "<attribute name=\"Text ID\">T3</attribute>")));
  ASSERT_TRUE(p.GetTextID(v));
  EXPECT_EQ(v, "T3");
  // The text id is also reachable through the second getter for the same message.
  ASSERT_TRUE(p.GetTextProcessingID(v));
}

TEST(TiloraRead, ResultStatusAndOperMode) {
  TiloraParser p;
  ASSERT_TRUE(p.SetResultStatus(0x1012, "Contents Update", TL_RESULT_OK_FALSE, "", "C1", "Scene Control"));
  std::vector<uint8_t> body;
  uint16_t len = 0;
  ASSERT_TRUE(p.GetMessageBody(body, len));
  TiloraParser r;
  EXPECT_EQ(r.GetResultStatus("Contents Update"), TL_RESULT_NONE);  // nothing parsed
  ASSERT_TRUE(r.Parse(0x1012, body.data(), len));
  EXPECT_EQ(r.GetResultStatus("Contents Update"), TL_RESULT_OK_FALSE);
  // The status is given out only for the class it was reported for, so a result for another
  // operation is not mistaken for this one.
  EXPECT_EQ(r.GetResultStatus("Other"), TL_RESULT_NONE);
  int mode = 5;
  ASSERT_TRUE(r.GetOperMode(mode));
  // The text "Scene Control" maps to mode 1.
  EXPECT_EQ(mode, 1);
  std::string v;
  ASSERT_TRUE(r.GetResultClass(v));
  EXPECT_EQ(v, "Contents Update");
  ASSERT_TRUE(r.GetResultID(v));
  EXPECT_EQ(v, "C1");

  ASSERT_TRUE(ParseText(r, 0x1012, Body("Result", "<attribute name=\"Status\">Ok</attribute><attribute name=\"Class\">A</attribute>")));
  EXPECT_EQ(r.GetResultStatus("A"), TL_RESULT_NONE);  // Status before Class
  mode = 5;
  // Without an OperMode attribute the caller's value is untouched. The next case differs: an
  // attribute with an unknown text also fails, but sets the mode to -1.
  EXPECT_FALSE(r.GetOperMode(mode));
  EXPECT_EQ(mode, 5);
  // The valid "Signage" comes first and the unknown "Manual" second, so the failure shows that the
  // later attribute decides.
  ASSERT_TRUE(ParseText(r, 0x1012, Body("Result", "<attribute name=\"OperMode\">Signage</attribute>"
                                                  "<attribute name=\"OperMode\">Manual</attribute>")));
  EXPECT_FALSE(r.GetOperMode(mode));
  EXPECT_EQ(mode, -1);
}

TEST(TiloraRead, StateFlagsAsTheServerReadsThem) {
  TiloraParser p;
  // The first, second and fifth flags are set: Content Update, Schedule Update and Signage. The
  // lookups below report the last two of them.
  ASSERT_TRUE(p.SetState("S1", "S0", "C1", "T1", 2, true, true, false, false, true, false));
  std::vector<uint8_t> body;
  uint16_t len = 0;
  ASSERT_TRUE(p.GetMessageBody(body, len));
  TiloraParser r;
  ASSERT_TRUE(r.Parse(0x1001, body.data(), len));
  EXPECT_FALSE(r.HasAttribute("Content Update"));  // written so, but not a flag of the lookup
  EXPECT_TRUE(r.HasAttribute("Schedule Update"));
  EXPECT_TRUE(r.HasAttribute("Signage"));
  EXPECT_FALSE(r.HasAttribute("Text Update"));
  std::string v;
  ASSERT_TRUE(r.GetLastScheduleID(v));
  EXPECT_EQ(v, "S0");
  int16_t scene = 0;
  ASSERT_TRUE(r.GetSceneNumber(scene));
  EXPECT_EQ(scene, 2);
}

}  // namespace
