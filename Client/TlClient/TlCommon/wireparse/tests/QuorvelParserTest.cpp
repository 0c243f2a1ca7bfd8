/*
 * Tests the XML bodies that QuorvelParser builds and reads, mostly by building with one parser and
 * parsing with another. A parser holds a parsed tree and a built body separately, so building a
 * reply leaves the request readable. The message id given to Parse says how the body is to be
 * taken, and setters choose the id of what they build. Refused setters keep the previous body,
 * which several tests check by comparing before and after.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <wireparse/MessageControl.h>
#include <wireparse/QuorvelParser.h>

#include "XmlTestUtil.h"

namespace {

// Messages sit two levels below the root: a group object, then the message object. The text is
// compared whole, so attribute order and spacing count.
std::string Qv(const std::string& group, const std::string& message, const std::string& inner) {
  return std::string(kDecl) + "<quorvel><object name=\"" + group + "\"><object name=\"" + message + "\">" + inner +
         "</object></object></quorvel>";
}

// The interface reports a 16-bit length here, unlike the 32-bit one of the mobile parser. The
// tests rely on the size of the vector.
std::vector<uint8_t> Built(IMsgParser& p) {
  std::vector<uint8_t> body;
  uint16_t len = 0;
  p.GetMessageBody(body, len);
  return body;
}

TEST(Quorvel, StreamControlBodyAsThePlayerSendsIt) {
  QuorvelParser p;
  ASSERT_TRUE(p.SetStreamControl("VM001", 52001, -1));
  EXPECT_EQ(p.GetMessageW(), 0x7007);
  auto body = Built(p);
  EXPECT_EQ(body, ReadHexFixture("stream_control_7007.body.hex"));
  // Framed with version 2.0 it is 24 + body bytes, unscrambled.
  MessageControl mc;
  const uint8_t node[6] = {0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(mc.SetMessageHeader(node, 2, 0, 0x7007));
  std::vector<uint8_t> out;
  uint16_t len = 0;
  ASSERT_TRUE(mc.GetContent(out, len, &p));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 24, out.end()), body);
  // An empty id is not left blank but replaced by the text VMID_NULL, so the receiver still finds
  // a value.
  ASSERT_TRUE(p.SetStreamControl("", 1, 2));
  EXPECT_NE(BuiltText(p).find(">VMID_NULL<"), std::string::npos);
  // 3000 characters take 6000 bytes in UTF-16, over the limit even before the markup is added.
  EXPECT_FALSE(p.SetStreamControl(std::string(3000, 'v'), 1, 2));  // past the receiver's 4096-byte datagram
}

TEST(Quorvel, StateBodyWithFlagsAndTerminator) {
  QUORVEL_DATA st;
  st.streamName = "Screen 1";
  st.streamType = "ZAVO";
  st.type = "PC";
  st.streamAddress = "239.0.0.7";
  st.streamPort = 52001;
  st.streamResolution = "1920x1080";
  st.streamQuality = "High";
  st.streamFrame = 25;
  st.streaming = 1;
  QuorvelParser p;
  std::string name = "Desk & Co";
  ASSERT_TRUE(p.SetState(st, name, "10.0.0.9"));
  EXPECT_EQ(name, "Desk & Co");  // the caller's name is its own, whatever the result
  std::string text = BuiltText(p);
  // Special characters become entities here, not CDATA as in the mobile replies. The comparison
  // also fixes that StreamQuality is labelled integer while it carries text, and that a streaming
  // value of 1 becomes an element with neither type nor text.
  EXPECT_EQ(text, Qv("Quorvel Management", "State",
                     "<attribute type=\"string\" name=\"Name\">Desk &amp; Co</attribute>"
                     "<attribute type=\"string\" name=\"STName\">Screen 1</attribute>"
                     "<attribute type=\"string\" name=\"StreamType\">ZAVO</attribute>"
                     "<attribute type=\"string\" name=\"Type\">PC</attribute>"
                     "<attribute type=\"string\" name=\"IPAddress\">10.0.0.9</attribute>"
                     "<attribute type=\"string\" name=\"StreamIPAddress\">239.0.0.7</attribute>"
                     "<attribute type=\"integer\" name=\"StreamPort\">52001</attribute>"
                     "<attribute type=\"string\" name=\"StreamResolution\">1920x1080</attribute>"
                     "<attribute type=\"integer\" name=\"StreamQuality\">High</attribute>"
                     "<attribute type=\"integer\" name=\"StreamFrame\">25</attribute>"
                     "<attribute name=\"Streaming\"/>"));
  auto body = Built(p);
  // The sum works because the text is plain ASCII, where one UTF-8 byte matches one two-byte
  // UTF-16 unit.
  EXPECT_EQ(body.size(), 2 * (text.size() + 1));  // the terminator counts
  EXPECT_EQ(p.GetMessageW(), 0x7003);
  QUORVEL_DATA empty;
  // A record left at its defaults and a name of 260 characters are both refused, and neither may
  // disturb the body built above.
  EXPECT_FALSE(p.SetState(empty, name, "x"));
  EXPECT_FALSE(p.SetState(st, std::string(260, 'n'), "x"));
  EXPECT_EQ(Built(p), body);
}

TEST(Quorvel, RequestsResponsesAndRefusals) {
  QuorvelParser p;
  // The setter checks the id it is given: 0x7003 is refused, while 0x7001 is accepted further
  // down. The next call is refused because one of its ports is 0.
  EXPECT_FALSE(p.SetConsoleRequest("10.0.0.1", 1, 0x7003));
  EXPECT_FALSE(p.SetRegisterConsoleReponse("239.1.1.1", 5000, 0));
  ASSERT_TRUE(p.SetRegisterConsoleReponse("239.1.1.1", 5000, 5001));
  auto body = Built(p);
  QuorvelParser r;
  ASSERT_TRUE(r.Parse(0x7002, body.data(), static_cast<int>(body.size())));
  EXPECT_EQ(r.GetQVGroupPort(), 5000);
  EXPECT_EQ(r.GetLogServerPort(), 5001);
  std::string v;
  ASSERT_TRUE(r.GetQVGroupAddress(v));
  EXPECT_EQ(v, "239.1.1.1");

  ASSERT_TRUE(p.SetConsoleRequest("10.0.0.1", 51010, 0x7001));
  body = Built(p);
  ASSERT_TRUE(r.Parse(0x7001, body.data(), static_cast<int>(body.size())));
  EXPECT_EQ(r.GetQuorvelPort(), 51010);
  ASSERT_TRUE(r.GetConsoleAddress(v));
  EXPECT_EQ(v, "10.0.0.1");
  // A build does not touch the parsed tree.
  ASSERT_TRUE(r.SetDiscoveryReponse("10.0.0.9", "10.0.0.1"));
  // r still holds the console request parsed above, which has no client address. Finding one here
  // would mean that the reply just built had leaked into the parsed tree.
  EXPECT_FALSE(r.GetClientAddress(v));

  // The description is written just for an error; with an OK status the text is dropped without
  // failing the call.
  ASSERT_TRUE(p.SetResultStatus("Job", TL_RESULT_OK, "ignored", ""));
  EXPECT_EQ(BuiltText(p).find("Description"), std::string::npos);
  ASSERT_TRUE(p.SetResultStatus("Job", TL_RESULT_ERROR, "why", ""));
  EXPECT_EQ(BuiltText(p), Qv("Job Management", "Result",
                             "<attribute type=\"string\" name=\"Class\">Job</attribute>"
                             "<attribute type=\"string\" name=\"Status\">Error</attribute>"
                             "<attribute type=\"string\" name=\"Description\">why</attribute>"));
  EXPECT_FALSE(p.SetResultStatus("Job", TL_RESULT_OK_FALSE, "", ""));
  // An index outside the table falls back to "Name", whether too high (12) or negative (-1). 11
  // still has an entry of its own.
  EXPECT_EQ(QuorvelParser::GetAttStr(12), "Name");
  EXPECT_EQ(QuorvelParser::GetAttStr(-1), "Name");
  EXPECT_EQ(QuorvelParser::GetAttStr(11), "StreamIPAddress");
  EXPECT_EQ(QuorvelParser::ConvertTaskType("ChangeStreamInfo"), 32);
  EXPECT_EQ(QuorvelParser::ConvertTaskType("PTZ"), 40);
}

TEST(Quorvel, OnlyTheFirstTaskIsExamined) {
  QuorvelParser r;
  // The second task has an index but no type or id. Asking for index 1 gives the complete first
  // task, and asking for index 2 gives false.
  ASSERT_TRUE(ParseText(r, 0x7005,
                        Qv("Job Management", "JobProcess",
                           "<attribute name=\"Job ID\">J1</attribute>"
                           "<object name=\"Task\"><attribute name=\"index\">1</attribute><attribute name=\"type\">"
                           "Capture</attribute><attribute name=\"Task ID\">T-1</attribute></object>"
                           "<object name=\"Task\"><attribute name=\"index\">2</attribute></object>")));
  _QVTask t;
  ASSERT_TRUE(r.GetTask(1, t));
  EXPECT_EQ(t.kind, JobSchedule::Capture);
  EXPECT_EQ(t.taskId, "T-1");
  EXPECT_FALSE(r.GetTask(2, t));
  // Status stands before Class here, the reverse of the order SetResultStatus writes, and no
  // status is reported for class A.
  ASSERT_TRUE(ParseText(r, 0x7006, Qv("Job Management", "Result",
                                      "<attribute name=\"Status\">Ok</attribute><attribute name=\"Class\">A</attribute>")));
  EXPECT_EQ(r.GetResultStatus("A"), TL_RESULT_NONE);
  // The starting value 7 shows that a failed lookup leaves the caller's variable alone, so a
  // default can be set beforehand.
  int n = 7;
  EXPECT_FALSE(r.GetIntAtt("Result", "Missing", n));
  EXPECT_EQ(n, 7);
}

TEST(Quorvel, JobResponseKeepsTheRequestIdAndCarriesItsTerminator) {
  QuorvelParser p;
  ASSERT_TRUE(ParseText(p, 0x7005, Qv("Job Management", "JobProcess", "<attribute name=\"Job ID\">J9</attribute>")));
  EXPECT_FALSE(p.SetJobProcResponse("J9", ""));
  EXPECT_FALSE(p.SetJobProcResponse("", "<object name=\"Task\"/>"));
  // The second argument is ready-made markup and is inserted as it stands, so the caller must
  // supply well-formed XML. Either argument being empty is refused above.
  ASSERT_TRUE(p.SetJobProcResponse("J9", "<object name=\"Task\"><attribute name=\"index\">1</attribute></object>"));
  EXPECT_EQ(p.GetMessageW(), 0x7005);
  auto body = Built(p);
  ASSERT_GE(body.size(), 2u);
  EXPECT_EQ(body[body.size() - 1] | body[body.size() - 2], 0);
  QuorvelParser r;
  // The length includes the terminator, and Parse must accept a body that ends with it.
  ASSERT_TRUE(r.Parse(0x7005, body.data(), static_cast<int>(body.size())));
  std::string v;
  ASSERT_TRUE(r.GetJobID(v));
  EXPECT_EQ(v, "J9");
  // 20000 characters take 40000 bytes in UTF-16, which still fits a 16-bit length.
  ASSERT_TRUE(r.SetJobProcessing("J10", std::string(20000, 'd')));  // the device list has room of its own
  ASSERT_TRUE(r.SetJobProcessing("J11"));
  EXPECT_EQ(r.GetMessageW(), 0x7005);
}

TEST(Quorvel, AttributeNamesFromManyThreads) {
  std::vector<std::thread> threads;
  // Several threads may count at once, so the counter is atomic. The result is checked on the main
  // thread after joining, which also keeps the captured reference valid while the threads run.
  std::atomic<int> wrong{0};
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (QuorvelParser::GetAttStr(i % 12).empty()) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
