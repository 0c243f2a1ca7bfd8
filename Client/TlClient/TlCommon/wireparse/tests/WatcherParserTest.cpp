/*
 * Checks the program-watching messages that WatcherParser builds and reads: the bytes of a
 * heartbeat response, the text of failure reports and the message ids that Parse accepts. Bodies
 * are UTF-16LE XML, so the tests compare them either as raw bytes with a fixture or as UTF-8
 * through the helpers. Expected text is spelled out in full, so a change in attribute order or
 * wording fails here.
 */
#include <gtest/gtest.h>

#include <wireparse/MessageControl.h>
#include <wireparse/WatcherParser.h>

#include "XmlTestUtil.h"

namespace {

TEST(Watcher, HeartbeatResponseForThePlayerIsByteExact) {
  WatcherParser p;
  ASSERT_TRUE(p.SetHeartbeatResponse("TlPlayer"));
  std::vector<uint8_t> body;
  uint16_t len = 0;
  ASSERT_TRUE(p.GetMessageBody(body, len));
  EXPECT_EQ(body, ReadHexFixture("heartbeat_tlplayer_5002.body.hex"));
  EXPECT_EQ(p.GetMessageW(), 0x5002);

  // Framed, the body travels as it is (not a wall id).
  const uint8_t node[6] = {1, 2, 3, 4, 5, 6};
  MessageControl mc;
  ASSERT_TRUE(mc.SetMessageHeader(node, 2, 2, 0x5002));
  std::vector<uint8_t> out;
  ASSERT_TRUE(mc.GetContent(out, len, &p));
  // The first 24 bytes of the framed content are the header; what follows must equal the unframed
  // body.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 24, out.end()), body);

  WatcherParser r;
  ASSERT_TRUE(r.Parse(0x5002, body.data(), static_cast<int>(body.size())));
  std::string name;
  ASSERT_TRUE(r.GetClientAppName(name));
  EXPECT_EQ(name, "TlPlayer");
  // An empty name is accepted here, whereas SetFailureReport refuses an empty file name.
  EXPECT_TRUE(p.SetHeartbeatResponse(""));
}

TEST(Watcher, FailReportNamesTheProgram) {
  struct Case {
    const char* file;
    // An unknown file gives an empty program name, so its description starts with the blank: " is
    // not respond."
    const char* program;
  } cases[] = {{"SCREENRUNNER.EXE", "TlPlayer"}, {"nodewarden.exe", "TlAgent"}, {"TaskWarden.exe", "TlJobAgent"},
               {"logcourier.exe", "TlLogSender"}, {"setupwright.exe", "TlSetup"}, {"other.exe", ""}};
  for (const auto& c : cases) {
    WatcherParser p;
    ASSERT_TRUE(p.SetFailureReport(c.file));
    EXPECT_EQ(p.GetMessageW(), 0x5003);
    std::string want = std::string(kDecl) +
                       "<programwatcher><object name=\"Program Watching\"><object name=\"Fail Report\">"
                       "<attribute type=\"string\" name=\"Program\">" + c.program + "</attribute>"
                       "<attribute type=\"string\" name=\"Severity\">ERROR</attribute>"
                       "<attribute type=\"string\" name=\"Description\">" + c.program + " is not respond.</attribute>"
                       "</object></object></programwatcher>";
    EXPECT_EQ(BuiltText(p), want);
    // Only "Heartbeat" groups are read, so a fail report does not parse back.
    std::vector<uint8_t> body;
    uint16_t len = 0;
    ASSERT_TRUE(p.GetMessageBody(body, len));
    WatcherParser r;
    EXPECT_FALSE(r.Parse(0x5003, body.data(), len));
  }
  WatcherParser p;
  EXPECT_FALSE(p.SetFailureReport(""));
}

TEST(Watcher, IdTestAndRequestBody) {
  const std::string hb = std::string(kDecl) +
                         "<programwatcher><object name=\"Heartbeat\"><object name=\"ClientApp\">"
                         "<attribute name=\"AppName\">x</attribute></object></object></programwatcher>";
  struct Case {
    uint16_t id;
    // The body is the same for each id, so the id alone decides: leading hex digits 0, 1, 4 and 5
    // pass, while 2, 7 and D are refused.
    bool ok;
  } cases[] = {{0x1001, true}, {0x5001, true}, {0x4001, true}, {0x0001, true}, {0x2001, false}, {0x7001, false},
               {0xD001, false}};
  for (const auto& c : cases) {
    WatcherParser p;
    EXPECT_EQ(ParseText(p, c.id, hb), c.ok) << std::hex << c.id;
  }
  WatcherParser p;
  ASSERT_TRUE(ParseText(p, 0x5001, hb));
  // Starts non-empty to show that a failing getter clears the caller's string.
  std::string name = "stale";
  EXPECT_FALSE(p.GetClientAppName(name));
  EXPECT_EQ(name, "");
}

}  // namespace
