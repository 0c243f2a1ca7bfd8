/*
 * Checks how a display's state is read over HTTP and turned into stored procedure calls with bound
 * parameters. A test sets the fake display's reply, calls Read for the status map or ReadD for an
 * ordered item group, and then asks for the matching statement. Both statements need a client id
 * from SetClientInfo, which also clears the status, so it has to come before the read. A failed
 * read leaves the earlier status in place.
 */
#include "sockhub/KPXInfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FakeKpxDisplay.h"

using namespace std::chrono;
using kpxtest::FakeKpxDisplay;

namespace {

// A literal copy of what goes over the wire, so any change in the headers the client sends fails
// the request comparisons.
const std::string kHeaderBlock = "User-Agent: Tilorex/1.0 (Windows; 32bit)\r\nAccept: */*\r\n\r\n";

std::string HttpAnswer(const std::string& body, const std::string& status = "HTTP/1.0 200 OK") {
  return status + "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Items of an item reply, in order, under the group element.
std::string ItemBody(const std::vector<std::pair<std::string, std::string>>& items) {
  // Names and values go in as they stand, so a caller with special characters has to escape them
  // for XML first.
  std::string body = "<kpx><getd>";
  for (const auto& [k, v] : items) body += "<" + k + ">" + v + "</" + k + ">";
  return body + "</getd></kpx>";
}

// Holds the awkward cases together: blanks around a value, an apostrophe, a comment, one key in
// two spellings and an element that is not in the key table.
const std::string kStatusBody =
    "<?xml version=\"1.0\"?>\n"
    "<kpx>\n"
    "  <PowerCtrl>1</PowerCtrl>\n"
    "  <MicomVersion> 2.31 </MicomVersion>\n"
    "  <ModelName>Wall 46'</ModelName>\n"
    "  <!-- the firmware writes comments too -->\n"
    "  <input>33</input>\n"
    "  <INPUT>35</INPUT>\n"
    "  <holiday20>12/25</holiday20>\n"
    "  <NotInTheTable>x</NotInTheTable>\n"
    "</kpx>\n";

class KPXInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::make_unique<FakeKpxDisplay>(KPXInfo::kPort);
    // A skip in SetUp keeps the test body from running, so a machine whose control port is in use
    // reports skipped tests and not failures.
    if (display_->Address().empty()) GTEST_SKIP() << "the display control port is taken on every loopback address";
  }
  std::unique_ptr<FakeKpxDisplay> display_;
};

// The comparison is case-sensitive. Callers add 1 to the result because the client id is the first
// statement parameter; an unknown key records a failure and falls back to 0.
size_t Index(const std::string& key) {
  for (int i = 0; i < KPXInfo::kKeyCount; ++i)
    if (KPXInfo::GetKeyStr(i) == key) return static_cast<size_t>(i);
  ADD_FAILURE() << key;
  return 0;
}

TEST(KPXInfoKeys, TableEndsAndOutsideIndexes) {
  EXPECT_EQ(KPXInfo::GetKeyStr(0), "ontime_time");
  EXPECT_EQ(KPXInfo::GetKeyStr(3), "PowerCtrl");
  EXPECT_EQ(KPXInfo::GetKeyStr(72), "TiloraUserCtrl_Divide");
  EXPECT_EQ(KPXInfo::GetKeyStr(116), "amblient_mode");
  EXPECT_EQ(KPXInfo::GetKeyStr(146), "holiday20");
  // The table has 147 keys, 0 to 146. An index outside it, on either side, gives the first key
  // instead of an error.
  EXPECT_EQ(KPXInfo::GetKeyStr(147), "ontime_time");
  EXPECT_EQ(KPXInfo::GetKeyStr(-1), "ontime_time");
}

TEST_F(KPXInfoTest, StatusReadFillsTheMapAndTheStatementCarriesEveryKey) {
  display_->SetReply(HttpAnswer(kStatusBody));
  KPXInfo info(display_->Address());
  KPXStatement st;
  EXPECT_FALSE(info.GetSQLUpdateStatement(st));  // nothing read yet
  ASSERT_TRUE(info.Read());
  auto req = display_->Requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0], "GET /kpx?cmd=get&id=status HTTP/1.0\r\n" + kHeaderBlock);

  const auto& map = info.GetStatus();
  // The status map is keyed in lower case, whatever spelling the display used.
  EXPECT_EQ(map.at("powerctrl"), "1");
  EXPECT_EQ(map.at("micomversion"), "2.31");
  EXPECT_EQ(map.at("input"), "35");  // the later of two spellings wins
  EXPECT_EQ(map.at("notinthetable"), "x");
  // Seven elements arrive, but input and INPUT share one key, which leaves six.
  EXPECT_EQ(map.size(), 6u);  // elements only, no comment

  EXPECT_FALSE(info.GetSQLUpdateStatement(st));  // no client id yet
  info.SetClientInfo("MON-7", display_->Address());
  EXPECT_TRUE(info.GetStatus().empty());  // a new client forgets the old state
  ASSERT_TRUE(info.Read());
  ASSERT_TRUE(info.GetSQLUpdateStatement(st));
  // The client id plus one parameter for each of the 147 keys, however few the display reported.
  // PowerCtrl has index 3 and so is parameter 4.
  ASSERT_EQ(st.params.size(), 148u);
  std::string markers = "?";
  for (int i = 0; i < 147; ++i) markers += ", ?";
  EXPECT_EQ(st.text, "{call UpdateMonitorKPX(" + markers + ")}");
  EXPECT_EQ(st.params[0], "MON-7");
  EXPECT_EQ(st.params[1 + Index("PowerCtrl")], "1");
  EXPECT_EQ(st.params[1 + Index("MicomVersion")], "2.31");
  EXPECT_EQ(st.params[1 + Index("ModelName")], "Wall 46'");  // bound as it stands
  EXPECT_EQ(st.params[1 + Index("input")], "35");
  EXPECT_EQ(st.params[1 + Index("holiday20")], "12/25");
  // A key the display left out is bound as an empty text, which keeps the positions of all the
  // others fixed.
  EXPECT_EQ(st.params[1 + Index("volumectrl")], "");  // not reported
}

TEST_F(KPXInfoTest, HostileValuesCannotChangeAStatement) {
  const std::vector<std::string> hostile = {
      "x'); DROP TABLE Monitor; --",
      "\\'; DELETE FROM Monitor WHERE 1=1; --",
      "N'',N''); EXEC xp_cmdshell 'rm -rf /'; --",
      "\xCA\xBC; SELECT 1 --",  // a look-alike quote
      "a\r\nGO\r\nTRUNCATE TABLE Monitor",
  };
  // Harmless values give the reference texts. Since values are only bound, the statement text has
  // to be the same for every other value too.
  KPXInfo plain(display_->Address());
  plain.SetClientInfo("MON-1", display_->Address());
  display_->SetReply(HttpAnswer("<kpx><PowerCtrl>1</PowerCtrl></kpx>"));
  ASSERT_TRUE(plain.Read());
  KPXStatement reference, referenceTimer;
  ASSERT_TRUE(plain.GetSQLUpdateStatement(reference));
  display_->SetReply(HttpAnswer(ItemBody({{"param2", "1"}})));
  ASSERT_TRUE(plain.ReadD("0x8B"));
  ASSERT_TRUE(plain.GetTimerUpdateStateMent(4, referenceTimer));

  for (const auto& h : hostile) {
    std::string xmlText;  // the same text as it travels inside the XML reply
    // The apostrophe travels as an entity. A carriage return needs a character reference because
    // an XML parser turns a raw one into a line feed, and the comparison with the original text
    // would then fail.
    for (char c : h) xmlText += c == '\'' ? std::string("&apos;") : c == '\r' ? std::string("&#13;") : std::string(1, c);
    KPXInfo info(display_->Address());
    // The same text also serves as the client id, so both the id and a display value are checked
    // as parameters.
    info.SetClientInfo(h, display_->Address());
    display_->SetReply(HttpAnswer("<kpx><PowerCtrl>" + xmlText + "</PowerCtrl></kpx>"));
    ASSERT_TRUE(info.Read()) << h;
    KPXStatement st, timer;
    ASSERT_TRUE(info.GetSQLUpdateStatement(st));
    EXPECT_EQ(st.text, reference.text) << h;
    EXPECT_EQ(st.params[0], h);
    EXPECT_EQ(st.params[1 + Index("PowerCtrl")], h);

    display_->SetReply(HttpAnswer(ItemBody({{"param2", xmlText}})));
    ASSERT_TRUE(info.ReadD("0x8B"));
    ASSERT_TRUE(info.GetTimerUpdateStateMent(4, timer));
    EXPECT_EQ(timer.text, referenceTimer.text) << h;
    ASSERT_EQ(timer.params.size(), 3u);
    EXPECT_EQ(timer.params[0], h);
    // A param2 that does not follow param1 is not taken as the minutes of a time; it passes
    // through unchanged with the separator behind it.
    EXPECT_EQ(timer.params[2], h + "|");
  }
}

TEST_F(KPXInfoTest, FailedReadsKeepWhatWasRead) {
  KPXInfo info(display_->Address(), 400);
  // The status line may also say HTTP/1.1.
  display_->SetReply(HttpAnswer("<kpx><PowerCtrl>1</PowerCtrl></kpx>", "HTTP/1.1 200 OK"));
  ASSERT_TRUE(info.Read());
  ASSERT_EQ(info.GetStatus().at("powerctrl"), "1");

  // Where a reply carries a power value it is 0, while the stored one is 1, so taking over
  // anything from a failed reply would show in the map.
  struct Case {
    const char* what;
    std::string reply;
  } cases[] = {
      {"not found", HttpAnswer("<kpx><PowerCtrl>0</PowerCtrl></kpx>", "HTTP/1.0 404 Not Found")},
      {"no blank line", "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n<kpx><PowerCtrl>0</PowerCtrl></kpx>"},
      {"body no XML", HttpAnswer("<kpx><PowerCtrl>0</Power")},
      {"empty body", HttpAnswer("")},
      {"not HTTP", "<kpx><PowerCtrl>0</PowerCtrl></kpx>"},
      {"closed at once", ""},
      {"reply over the buffer", HttpAnswer("<kpx><PowerCtrl>0</PowerCtrl>" + std::string(41000, ' ') + "</kpx>")},
  };
  for (const auto& c : cases) {
    display_->SetReply(c.reply);
    EXPECT_FALSE(info.Read()) << c.what;
    EXPECT_EQ(info.GetStatus().at("powerctrl"), "1") << c.what;
    EXPECT_EQ(info.GetStatus().size(), 1u) << c.what;
  }

  // A display that takes the connection and never answers costs one time-out.
  display_->SetReply("", FakeKpxDisplay::Silent);
  auto t0 = steady_clock::now();
  EXPECT_FALSE(info.ReadD("0x10"));
  auto took = steady_clock::now() - t0;
  // The limit given to the constructor is 400 ms; the check allows 50 ms less for timing.
  EXPECT_GE(took, milliseconds(350));
  EXPECT_LT(took, seconds(20));

  // Nobody listening at all.
  KPXInfo nowhere("127.0.0.1", 400);
  // A fake display picks a second octet of at least 10, so one started by a test running alongside
  // is never at this address.
  EXPECT_FALSE(nowhere.Read());
}

TEST_F(KPXInfoTest, ItemReadKeepsTheGroupInOrderAndEscapesTheId) {
  display_->SetReply(HttpAnswer(
      "<kpx><getd><param_count>2</param_count><Param1>3</Param1><param2>x</param2><ack>ack</ack></getd>"
      "<other><param9>no</param9></other></kpx>"));
  KPXInfo info(display_->Address());
  ASSERT_TRUE(info.ReadD("0x8B"));
  ASSERT_TRUE(info.ReadD("a b&c=d\r\nX-Injected: 1"));
  auto req = display_->Requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0], "GET /kpx?cmd=getd&id=0x8B HTTP/1.0\r\n" + kHeaderBlock);
  // Spaces, & and line breaks in the id are escaped, so it stays one value on the request line; =
  // and : are left alone.
  EXPECT_EQ(req[1], "GET /kpx?cmd=getd&id=a%20b%26c=d%0D%0AX-Injected:%201 HTTP/1.0\r\n" + kHeaderBlock);
  // Only the first group under the root counts, and unlike the status map the names keep their
  // spelling. The same reply was read twice, so four items and not eight show that a read replaces
  // the list.
  std::vector<KPXValMap> want = {{"param_count", "2"}, {"Param1", "3"}, {"param2", "x"}, {"ack", "ack"}};
  EXPECT_EQ(info.GetItems(), want);

  // A root without a group is a successful read of no items.
  display_->SetReply(HttpAnswer("<kpx/>"));
  EXPECT_TRUE(info.ReadD("0x8B"));
  EXPECT_TRUE(info.GetItems().empty());
}

// Parameters 1 to 3 are hour, minute and flag of the on time and 4 its switch; 5 to 8 are the same
// for the off time. Parameters 9 to 13 are passed on as they are, 14 is the source and 15 the
// holiday switch. The count, ack and checksum yield no value.
const std::vector<std::pair<std::string, std::string>> kTimer4Items = {
    {"param_count", "15"}, {"param1", "7"},   {"param2", "5"},   {"param3", "2"},  {"param4", "1"},
    {"param5", "12"},      {"param6", "30"},  {"param7", "1"},   {"param8", "0"},  {"param9", "1"},
    {"param10", "0x7F"},   {"param11", "2"},  {"param12", "0x41"}, {"param13", "20"}, {"param14", "33"},
    {"param15", "1"},      {"ack", "ack"},    {"CheckSum", "0x3A"}};

TEST_F(KPXInfoTest, TimerStatementOfAWholeTimerGroup) {
  display_->SetReply(HttpAnswer(ItemBody(kTimer4Items)));
  KPXInfo info(display_->Address());
  info.SetClientInfo("MON-7", display_->Address());
  ASSERT_TRUE(info.ReadD("0xA4"));
  KPXStatement st;
  ASSERT_TRUE(info.GetTimerUpdateStateMent(4, st));
  EXPECT_EQ(st.text, "{call UpdateMonitorEachKPX(?, ?, ?)}");
  ASSERT_EQ(st.params.size(), 3u);
  EXPECT_EQ(st.params[0], "MON-7");
  // Eleven names for the eleven values below: the fifteen parameters shrink by four because each
  // time takes three of them.
  EXPECT_EQ(st.params[1],
            "ontime4_time|ontime4|offtime4_time|offtime4|offtime4_repeat|offtime4_manualweekly|"
            "ontime4_repeat|ontime4_manualweekly|ontime4_volume|ontime4_source|ontime4_holiday");
  // 7:05 in the afternoon, on; 12:30 with the morning flag, off; the repeat and weekly
  // fields as the display gave them; HDMI; holidays on.
  EXPECT_EQ(st.params[2], "19:05|On|12:30|Off|1|0x7F|2|0x41|20|HDMI|On");

  ASSERT_TRUE(info.GetTimerUpdateStateMent(7, st));
  EXPECT_EQ(st.params[1].substr(0, 19), "ontime7_time|ontime");
  // The values are still built for a timer without a key list, and the call succeeds with an empty
  // list of names.
  ASSERT_TRUE(info.GetTimerUpdateStateMent(3, st));  // no key list for other timers
  EXPECT_EQ(st.params[1], "");
  EXPECT_EQ(st.params[2], "19:05|On|12:30|Off|1|0x7F|2|0x41|20|HDMI|On");
}

TEST_F(KPXInfoTest, TimerValueConversions) {
  // Flag 1 keeps the display's hour; any other flag adds 12, and turns 12 into 0. The
  // stored monitoring records carry these texts as they are.
  struct Case {
    // Each converted item ends with a separator except param15, which is why "2" followed by
    // param9 gives "Offz|". For a time, 7 with flag 2 becomes 19, and 12 with flag 2 would be 24
    // and becomes 0. An hour outside 1 to 12 or a minute of 60 leaves only the separator.
    std::vector<std::pair<std::string, std::string>> items;
    std::string values;
  } cases[] = {
      // The 12 o'clock table, and a plain hour beside it.
      {{{"param1", "12"}, {"param2", "5"}, {"param3", "2"}}, "00:05|"},
      {{{"param1", "12"}, {"param2", "5"}, {"param3", "1"}}, "12:05|"},
      {{{"param1", "12"}, {"param2", "0"}, {"param3", "0"}}, "00:00|"},
      {{{"param5", "12"}, {"param6", "59"}, {"param7", "3"}}, "00:59|"},
      {{{"param5", "12"}, {"param6", "30"}, {"param7", "1"}}, "12:30|"},
      {{{"param1", "7"}, {"param2", "5"}, {"param3", "1"}}, "07:05|"},
      {{{"param1", "7"}, {"param2", "5"}, {"param3", "2"}}, "19:05|"},
      {{{"param1", "1"}, {"param2", "0"}, {"param3", "2"}}, "13:00|"},
      {{{"param5", "11"}, {"param6", "59"}, {"param7", "0"}}, "23:59|"},
      {{{"param1", "13"}, {"param2", "5"}, {"param3", "1"}}, "|"},
      {{{"param1", "0"}, {"param2", "5"}, {"param3", "1"}}, "|"},
      {{{"param1", "7"}, {"param2", "60"}, {"param3", "1"}}, "|"},
      // A time cut short by the end of the list is no time; the rest is consumed.
      {{{"param9", "a"}, {"param1", "7"}, {"param2", "5"}}, "a||"},
      {{{"param5", "7"}}, "|"},
      {{{"param4", "2"}, {"param8", "0"}, {"param8", "junk"}}, "On|Off|Off|"},
      {{{"param14", "4"}, {"param14", "96"}, {"param14", "5"}, {"param14", "x"}}, "S-Video|Media|Unknown|Unknown|"},
      {{{"param15", "1"}}, "On"},
      {{{"param15", "2"}, {"param9", "z"}}, "Offz|"},
      {{{"PARAM_COUNT", "3"}, {"Ack", "ack"}, {"checksum", "1"}, {"param9", "v"}}, "v|"},
  };
  // One reader serves all cases: the client id stays set, and each ReadD replaces the items of the
  // case before.
  KPXInfo info(display_->Address());
  info.SetClientInfo("MON-7", display_->Address());
  for (const auto& c : cases) {
    display_->SetReply(HttpAnswer(ItemBody(c.items)));
    ASSERT_TRUE(info.ReadD("0xA4"));
    KPXStatement st;
    ASSERT_TRUE(info.GetTimerUpdateStateMent(5, st));
    EXPECT_EQ(st.params[2], c.values) << c.items[0].first << "=" << c.items[0].second;
  }
}

TEST_F(KPXInfoTest, TimerStatementRefusals) {
  // In all four cases the reply is well-formed and ReadD succeeds; the refusal comes only when the
  // statement is built. Names and values of ack and checksum are matched without regard to case,
  // as NAK and CHECKSUM show.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> items;
    bool ok;
  } cases[] = {
      {"refused", {{"param1", "7"}, {"ack", "NAK"}}, false},
      {"checksum error", {{"param1", "7"}, {"CHECKSUM", "Error"}}, false},
      {"accepted", {{"param1", "7"}, {"ack", "ack"}, {"CheckSum", "0x10"}}, true},
      {"no items", {}, false},
  };
  KPXInfo info(display_->Address());
  info.SetClientInfo("MON-7", display_->Address());
  for (const auto& c : cases) {
    display_->SetReply(HttpAnswer(ItemBody(c.items)));
    ASSERT_TRUE(info.ReadD("0xA4"));
    KPXStatement st;
    EXPECT_EQ(info.GetTimerUpdateStateMent(4, st), c.ok) << c.what;
  }
  display_->SetReply(HttpAnswer(ItemBody(kTimer4Items)));
  // The items are the complete group that gave a statement before, so the missing client id is the
  // only reason for the refusal.
  KPXInfo anonymous(display_->Address());
  ASSERT_TRUE(anonymous.ReadD("0xA4"));
  KPXStatement st;
  EXPECT_FALSE(anonymous.GetTimerUpdateStateMent(4, st));  // no client id
}

}  // namespace
