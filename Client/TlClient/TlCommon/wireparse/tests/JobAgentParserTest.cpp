/*
 * Tests the job agent's messages by building a body with one parser and reading it with another,
 * or by parsing hand-written XML. The message id decides which getters apply: asked about a
 * different message, they fall back to a fixed default instead of failing. Builders refuse
 * incomplete input by returning false. The Job helper supplies the nesting that the job messages
 * share, so each test states only the inner attributes.
 */
#include <gtest/gtest.h>

#include <platform/DebugOut.h>
#include <wireparse/JobAgentParser.h>

#include "XmlTestUtil.h"

namespace {

std::string Job(const std::string& message, const std::string& inner) {
  return std::string(kDecl) + "<jobagent><object name=\"Job Management\"><object name=\"" + message + "\">" + inner +
         "</object></object></jobagent>";
}

// Returns a copy of the body, so the parser that built it can be given its next message while the
// copy is still in use.
std::vector<uint8_t> Built(JobAgentParser& p) {
  std::vector<uint8_t> body;
  uint16_t len = 0;
  p.GetMessageBody(body, len);
  return body;
}

TEST(JobAgent, TaskTypeTexts) {
  EXPECT_EQ(JobAgentParser::ConvertTaskType("UpdateClient"), 22);
  EXPECT_EQ(JobAgentParser::ConvertTaskType("RotateScreen"), 19);
  EXPECT_EQ(JobAgentParser::ConvertTaskType("Diagnosis"), 39);
  // 0 is a real task type, so unknown texts get 40 instead. The match is exact, which is why
  // "remotecopy" in lower case counts as unknown.
  EXPECT_EQ(JobAgentParser::ConvertTaskType("RemoteCopy"), 0);
  EXPECT_EQ(JobAgentParser::ConvertTaskType("remotecopy"), 40);
  EXPECT_EQ(JobAgentParser::ConvertTaskType(""), 40);
  EXPECT_EQ(JobAgentParser::ConvertTaskType("SendStart"), 40);
}

TEST(JobAgent, RegistrationRoundTrip) {
  JobAgentParser b;
  ASSERT_TRUE(b.SetRegisterConsoleReponse(51004, "239.1.1.1", 52000, "239.2.2.2", 51004, 51005, 51006, 51007));
  auto body = Built(b);
  JobAgentParser r;
  ASSERT_TRUE(r.Parse(b.GetMessageW(), body.data(), static_cast<int>(body.size())));
  // 51004 is passed for two different arguments and expected from three getters, so these checks
  // cannot tell those fields apart; the other ports each have a value of their own.
  EXPECT_EQ(r.GetTAPort(), 51004);
  EXPECT_EQ(r.GetTLAgentPort(), 51004);
  EXPECT_EQ(r.GetJobGroupPort(), 52000);
  EXPECT_EQ(r.GetTAGroupPort(), 51004);
  EXPECT_EQ(r.GetFileServerPort(), 51005);
  EXPECT_EQ(r.GetLogServerPort(), 51006);
  EXPECT_EQ(r.GetSceneCtrlPort(), 51007);
  std::string v;
  ASSERT_TRUE(r.GetJobGroupAddress(v));
  EXPECT_EQ(v, "239.1.1.1");
  ASSERT_TRUE(r.GetTAGroupAddress(v));
  EXPECT_EQ(v, "239.2.2.2");
  EXPECT_EQ(r.GetCpuUsage(), 0);  // another message
  // A job group needs both a port other than 0 and an address; this call lacks the first, the next
  // one the second.
  EXPECT_FALSE(b.SetRegisterConsoleReponse(1, "g", 0, "t", 1, 1, 1, 1));
  EXPECT_FALSE(b.SetRegisterConsoleReponse(1, "", 5, "t", 1, 1, 1, 1));

  // Reusing b replaces its earlier body. The & in the host name has to be escaped on building and
  // restored on parsing.
  ASSERT_TRUE(b.SetRegisterClientReponse("WALL&PC", "10.0.0.5", "Tilora"));
  body = Built(b);
  ASSERT_TRUE(r.Parse(0x2002, body.data(), static_cast<int>(body.size())));
  ASSERT_TRUE(r.GetClientHostname(v));
  EXPECT_EQ(v, "WALL&PC");
  ASSERT_TRUE(r.GetPlayerType(v));
  EXPECT_EQ(v, "Tilora");

  ASSERT_TRUE(b.SetConsoleRequest("10.0.0.1", 52010, 0x2001));
  body = Built(b);
  ASSERT_TRUE(r.Parse(0x2001, body.data(), static_cast<int>(body.size())));
  EXPECT_EQ(r.GetConsolePort(), 52010);
  ASSERT_TRUE(r.GetConsoleAddress(v));
  EXPECT_EQ(v, "10.0.0.1");
  // The id is an argument, but not every id is accepted: 0x2001 works above, while 0x2003, the
  // state message, is refused.
  EXPECT_FALSE(b.SetConsoleRequest("10.0.0.1", 1, 0x2003));
  // The default is true, so a message that says nothing about the agent is not taken as a report
  // that it is down.
  EXPECT_TRUE(r.GetIsAliveTlAgent());  // not a state message
}

TEST(JobAgent, StateReportsTheWallAgent) {
  JobAgentParser b;
  // The two flags differ on purpose, so that mixing them up would show: the one status in the text
  // is false, like the second flag. The empty last argument still yields an attribute, but one
  // without type or text.
  ASSERT_TRUE(b.SetState("10.0.0.5", 35, 2048000, true, false, ""));
  EXPECT_EQ(BuiltText(b), Job("State", "<attribute type=\"string\" name=\"Client IP\">10.0.0.5</attribute>"
                                       "<attribute type=\"integer\" name=\"CPU Usage\">35</attribute>"
                                       "<attribute type=\"integer\" name=\"Memory Usage\">2048000</attribute>"
                                       "<attribute type=\"bool\" name=\"TlAgent Status\">false</attribute>"
                                       "<attribute name=\"Client Update\"/>"));
  auto body = Built(b);
  JobAgentParser r;
  ASSERT_TRUE(r.Parse(0x2003, body.data(), static_cast<int>(body.size())));
  EXPECT_FALSE(r.GetIsAliveTlAgent());
  EXPECT_EQ(r.GetCpuUsage(), 35);
  EXPECT_EQ(r.GetMemoryUsage(), 2048000);
  EXPECT_FALSE(b.SetState("", 1, 1, false, true, ""));
}

TEST(JobAgent, TasksOfAJob) {
  std::string tasks;
  // Index 3 is left out and Param 2 is written before Param 1, so a lookup that went by position
  // in the text would give wrong answers.
  for (int idx : {1, 2, 4})
    tasks += "<object name=\"Task\"><attribute name=\"index\">" + std::to_string(idx) +
             "</attribute><attribute name=\"type\">RemoteCopy</attribute><attribute name=\"Task ID\">T" +
             std::to_string(idx) + "</attribute><attribute name=\"Param 2\">b&amp;</attribute>"
                                   "<attribute name=\"Param 1\">" + std::string(20000, 'a') + "</attribute></object>";
  JobAgentParser r;
  ASSERT_TRUE(ParseText(r, 0x2005, Job("JobProcess", "<attribute name=\"Job ID\">J7</attribute>" + tasks)));
  std::optional<_Task> t;
  // The task with index 4 is the third in the document, so the match is made on the index
  // attribute.
  ASSERT_TRUE(r.GetTask(4, t));
  EXPECT_EQ(t->index, 4);
  EXPECT_EQ(t->taskId, "T4");
  EXPECT_EQ(t->type, JobSchedule::RemoteCopy);
  ASSERT_EQ(t->params.size(), 2u);
  // The parameters come back in the order of their numbers: Param 1 is first although it was
  // written last.
  EXPECT_EQ(t->params[0].size(), 20000u);  // long values are kept whole
  EXPECT_EQ(t->params[1], "b&");
  std::string lines;
  plat::SetDebugSink([&](std::string_view l) { lines += std::string(l); });
  EXPECT_FALSE(r.GetTask(3, t));
  // The sink holds a reference to lines, so it must be taken off before that string goes out of
  // scope.
  plat::SetDebugSink({});
  EXPECT_NE(lines.find("No GetObjectAndAttributePtrByOrder : [3]"), std::string::npos);
  std::string v;
  ASSERT_TRUE(r.GetJobID(v));
  EXPECT_EQ(v, "J7");
  ASSERT_TRUE(r.GetParamFromTask(2, v, 2));
  EXPECT_EQ(v, "b&");
}

TEST(JobAgent, ResultStatusAndRefusals) {
  JobAgentParser b;
  // Not every result code can be sent: this one is refused even with a valid name, and the next
  // call shows that an empty name is refused even with a valid code.
  EXPECT_FALSE(b.SetResultStatus("Job", TL_RESULT_OK_FALSE, "", ""));
  EXPECT_FALSE(b.SetResultStatus("", TL_RESULT_OK, "", ""));
  ASSERT_TRUE(b.SetResultStatus("Job", TL_RESULT_ERROR, "disk <full>", "J7"));
  auto body = Built(b);
  JobAgentParser r;
  ASSERT_TRUE(r.Parse(0x2006, body.data(), static_cast<int>(body.size())));
  EXPECT_EQ(r.GetResultStatus("Job"), TL_RESULT_ERROR);
  // A status belongs to the name it was set for; another name, or an empty one, gives
  // TL_RESULT_NONE.
  EXPECT_EQ(r.GetResultStatus("Other"), TL_RESULT_NONE);
  EXPECT_EQ(r.GetResultStatus(""), TL_RESULT_NONE);
  std::string v;
  ASSERT_TRUE(r.GetJobDesc(v));
  EXPECT_EQ(v, "disk <full>");

  // A job response keeps the message id and carries its terminator.
  JobAgentParser p;
  // The response is built on the parser that read the request, since it takes over that message's
  // id.
  ASSERT_TRUE(ParseText(p, 0x2005, Job("JobProcess", "<attribute name=\"Job ID\">J1</attribute>")));
  ASSERT_TRUE(p.SetJobProcResponse("J1", {"<object name=\"Task\"><attribute name=\"index\">1</attribute></object>"}));
  EXPECT_EQ(p.GetMessageW(), 0x2005);
  body = Built(p);
  EXPECT_EQ(body[body.size() - 1] | body[body.size() - 2], 0);
  EXPECT_FALSE(p.SetJobProcResponse("", {}));
}

TEST(JobAgent, SystemInfosWithAMissingValue) {
  JobAgentParser r;
  ASSERT_TRUE(ParseText(r, 0x2004, std::string(kDecl) +
                                       "<jobagent><object name=\"Device Information\"><object name=\"System\">"
                                       "<attribute name=\"ComputerName\">PC</attribute></object></object></jobagent>"));
  auto infos = r.GetSystemInfos();
  // The list has its full 12 entries once a device message was parsed, with empty strings for
  // missing values, so each value keeps its fixed position. A parser that has parsed nothing
  // returns an empty list.
  ASSERT_EQ(infos.size(), 12u);
  EXPECT_EQ(infos[0], "PC");
  EXPECT_EQ(infos[8], "");
  JobAgentParser other;
  EXPECT_TRUE(other.GetSystemInfos().empty());
  EXPECT_EQ(other.GetTaskLength(), 0);
}

}  // namespace
