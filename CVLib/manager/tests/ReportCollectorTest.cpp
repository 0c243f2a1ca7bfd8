/*
 * Feeds a ReportCollector scripted audience and pedestrian records at chosen times and checks what
 * reaches the host. A test calls Pass, which sets the host's clock, fills a UAPassRecords and
 * calls Collect; a report that falls due arrives through Host::Adapter within that call and is
 * stored as a Seen. Time comes only from the milliseconds a test passes in, so nothing here sleeps
 * and the period checks are exact. The collector must be initialised once before it collects,
 * which the fixture does with a period of 1000 ms, 100 records and a margin of 10.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <manager/ReportCollector.h>

namespace {

// A copy of what the host saw in one report.
struct Seen {
  UAReport report;
  std::vector<UAAudienceRecord> audience;
  std::vector<UAPedestrianRecord> pedestrians;
  int64_t atMs;
};

struct Host {
  std::vector<Seen> reports;
  int64_t nowMs = 0;
  // Runs inside Collect. The record arrays are copied by their counts, because the tests look at
  // earlier reports after later passes; they read these copies and not the pointers inside the
  // copied report.
  static void Adapter(void* self, UAReport* r) {
    auto* h = static_cast<Host*>(self);
    Seen s{*r, {r->audience, r->audience + r->audienceCount}, {r->pedestrians, r->pedestrians + r->pedestrianCount},
           h->nowMs};
    h->reports.push_back(s);
  }
};

// Splits milliseconds into whole seconds and microseconds: 3533 becomes 3 s and 533000 us.
UATimeValue At(int64_t ms) {
  return UATimeValue{static_cast<int32_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000)};
}

class Collector : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(c_.Initialize(7, 1000, UAReportRoute{&host_, &Host::Adapter}, 864, 486, 100, 10));
  }
  bool Pass(int64_t ms, std::vector<UAAudienceRecord> live, std::vector<UAAudienceRecord> finals = {},
            std::vector<UAPedestrianRecord> liveP = {}, std::vector<UAPedestrianRecord> finalP = {}) {
    host_.nowMs = ms;
    UAAudienceRecord a{};
    UAPedestrianRecord p{};
    UAPassRecords r;
    r.liveAudience = live.empty() ? &a : live.data();
    r.liveAudienceCount = static_cast<int>(live.size());
    r.finalAudience = finals.empty() ? &a : finals.data();
    r.finalAudienceCount = static_cast<int>(finals.size());
    r.livePedestrians = liveP.empty() ? &p : liveP.data();
    r.livePedestrianCount = static_cast<int>(liveP.size());
    r.finalPedestrians = finalP.empty() ? &p : finalP.data();
    r.finalPedestrianCount = static_cast<int>(finalP.size());
    // Frame numbers start at 1 and rise by one for each pass of a test.
    return c_.Collect(&r, ++frame_, At(ms));
  }
  // Dwell is the span from first to now, so Viewer(0, 0, 3533, true) is a final record with a
  // dwell of 3533.
  static UAAudienceRecord Viewer(uint32_t id, int64_t first, int64_t now, bool final = false) {
    UAAudienceRecord v{};
    v.id = id;
    v.firstSeen = static_cast<uint32_t>(first);
    v.lastSeen = static_cast<uint32_t>(now);
    v.dwellTime = static_cast<uint32_t>(now - first);
    v.finalRecord = final ? 1 : 0;
    return v;
  }

  ReportCollector c_;
  Host host_;
  int frame_ = 0;
};

// One viewer present from 0 to 3.5 s at 30 passes a second: reports at 1, 2 and 3 s carry
// its live record with rising dwell; the report after it left carries its final record.
TEST_F(Collector, ViewerPresentThreeAndAHalfSeconds) {
  // Passes fall on multiples of 33 ms, so the reports come a little late: at 1023, 2046 and 3069.
  // The last pass of this loop is at 3498.
  for (int64_t ms = 0; ms <= 3500; ms += 33) ASSERT_TRUE(Pass(ms, {Viewer(0, 0, ms)}));
  for (int64_t ms = 3533; ms <= 4500; ms += 33) {
    // The final record is handed over once, at 3533, but the fourth report goes out only at 4094.
    // The collector has to keep the record over the passes between, which bring nothing.
    ASSERT_TRUE(Pass(ms, {}, ms == 3533 ? std::vector<UAAudienceRecord>{Viewer(0, 0, 3533, true)}
                                        : std::vector<UAAudienceRecord>{}));
  }
  ASSERT_EQ(host_.reports.size(), 4u);
  const int64_t due[] = {1000, 2000, 3000, 4000};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Seen& s = host_.reports[i];
    // Each period runs from the pass that sent the previous report.
    const int64_t previous = i == 0 ? 0 : host_.reports[i - 1].atMs;
    EXPECT_GE(s.atMs - previous, 1000);
    EXPECT_LT(s.atMs - previous, 1033);
    // Each report can be up to one pass late, and the delay adds up because the next period starts
    // from the late pass. The allowance therefore grows by 33 ms per report: 1033, 2066, 3099,
    // 4132.
    EXPECT_LT(s.atMs, due[i] + 33 * static_cast<int64_t>(i + 1));
    EXPECT_EQ(s.report.valid, 1);
    EXPECT_EQ(s.report.audienceTotal, 1u);
    ASSERT_EQ(s.audience.size(), 1u);
    EXPECT_EQ(s.audience[0].id, 0u);
    EXPECT_EQ(s.audience[0].finalRecord, i == 3 ? 1 : 0);
    if (i > 0) {
      // The dwell values are 1023, 2046, 3069 and, from the final record, 3533.
      EXPECT_GT(s.audience[0].dwellTime, host_.reports[i - 1].audience[0].dwellTime);
    }
  }
}

// Full buffers force a report on the same pass; the period timer keeps its own beat.
TEST_F(Collector, ForcedReportLeavesThePeriodAlone) {
  // The first pass only starts the period.
  ASSERT_TRUE(Pass(0, {}));
  std::vector<UAAudienceRecord> finals;
  // The 91 finals are split over two passes: 89 go in first and stay below the limit, the other
  // two bring the total to 91.
  for (uint32_t i = 0; i < 91; ++i) finals.push_back(Viewer(i, 0, 100, true));
  // 90 left behind are still below the limit of 100 - 10 ...
  ASSERT_TRUE(Pass(100, {}, std::vector<UAAudienceRecord>(finals.begin(), finals.begin() + 89)));
  EXPECT_TRUE(host_.reports.empty());
  // ... 91 reach it: sent at once.
  ASSERT_TRUE(Pass(200, {}, std::vector<UAAudienceRecord>(finals.begin() + 89, finals.end())));
  ASSERT_EQ(host_.reports.size(), 1u);
  EXPECT_EQ(host_.reports[0].audience.size(), 91u);
  EXPECT_EQ(host_.reports[0].report.audienceTotal, 91u);
  // The period still runs from 0: the next report comes at 1000, not 1200.
  ASSERT_TRUE(Pass(999, {}));
  EXPECT_EQ(host_.reports.size(), 1u);
  // A period is over when exactly 1000 ms have gone by, so 999 sends nothing and 1000 does.
  ASSERT_TRUE(Pass(1000, {}));
  ASSERT_EQ(host_.reports.size(), 2u);
  // The forced report took the finals with it; none is sent twice.
  EXPECT_EQ(host_.reports[1].audience.size(), 0u);
  ASSERT_TRUE(Pass(1999, {}));
  EXPECT_EQ(host_.reports.size(), 2u);
  ASSERT_TRUE(Pass(2000, {}));
  EXPECT_EQ(host_.reports.size(), 3u);
}

// A pass that hands over more than the margin cannot write past the buffer.
TEST_F(Collector, OversizedPassIsCut) {
  // All 150 records share id 1 and still take 100 places, so records are not merged by id. No
  // period has passed at time 0; the full buffer alone causes the report.
  std::vector<UAAudienceRecord> many(150, Viewer(1, 0, 0, true));
  ASSERT_TRUE(Pass(0, {}, many));
  ASSERT_EQ(host_.reports.size(), 1u);
  EXPECT_EQ(host_.reports[0].audience.size(), 100u);
}

TEST_F(Collector, CameraLossMovesTheTotals) {
  c_.SetCountedPassers(5);
  c_.SetMainViewer(true, 2);
  UAPedestrianRecord walker{};
  walker.id = 0;
  ASSERT_TRUE(Pass(0, {Viewer(0, 0, 0), Viewer(1, 0, 0)}, {}, {walker}));
  // The same two viewers and the same walker appear in both passes, yet the totals are 2 and 1: a
  // total counts ids, not records.
  ASSERT_TRUE(Pass(1000, {Viewer(0, 0, 1000), Viewer(1, 0, 1000)}, {}, {walker}));
  ASSERT_EQ(host_.reports.size(), 1u);
  EXPECT_EQ(host_.reports[0].report.audienceTotal, 2u);
  EXPECT_EQ(host_.reports[0].report.pedestrianTotal, 1u);
  EXPECT_EQ(host_.reports[0].report.countedPassers, 5u);
  EXPECT_EQ(host_.reports[0].report.countedPassers2, 5u);
  EXPECT_EQ(host_.reports[0].report.mainViewerPresent, 1);
  EXPECT_EQ(host_.reports[0].report.mainViewerId, 2u);

  // The reset clears the passer count and the call count but leaves the audience and pedestrian
  // totals and the main viewer.
  c_.ResetKeepTotals();
  EXPECT_EQ(c_.CountedPassers(), 0u);
  EXPECT_EQ(c_.Calls(), 0);
  // The users of the loss stay counted; a new one adds to them. The period starts again.
  ASSERT_TRUE(Pass(1500, {Viewer(2, 1500, 1500)}));
  EXPECT_EQ(host_.reports.size(), 1u);
  // 1000 ms after the first pass that followed the reset. Viewer 2 raises the total from 2 to 3,
  // while the walker of the earlier passes keeps the pedestrian total at 1.
  ASSERT_TRUE(Pass(2500, {Viewer(2, 1500, 2500)}));
  ASSERT_EQ(host_.reports.size(), 2u);
  EXPECT_EQ(host_.reports[1].report.audienceTotal, 3u);
  EXPECT_EQ(host_.reports[1].report.pedestrianTotal, 1u);
  EXPECT_EQ(host_.reports[1].report.countedPassers, 0u);
  EXPECT_EQ(host_.reports[1].report.mainViewerPresent, 1);  // left as it was
}

TEST(CollectorSetup, RefusesWhatCannotWork) {
  ReportCollector c;
  Host host;
  UAReportRoute route{&host, &Host::Adapter};
  // The capacity has to exceed the margin: 10 with 10 leaves nothing, 11 with 10 leaves one place
  // and is accepted below. A refused call does not use up the object, so the same collector can
  // still be initialised.
  EXPECT_FALSE(c.Initialize(1, 1000, route, 8, 8, 10, 10));  // no room for one pass
  EXPECT_FALSE(c.Initialize(1, 1000, route, 8, 8, 5, -1));
  ASSERT_TRUE(c.Initialize(1, 1000, route, 8, 8, 11, 10));
  EXPECT_FALSE(c.Initialize(1, 1000, route, 8, 8, 11, 10));  // already initialised
  EXPECT_FALSE(c.Collect(nullptr, 1, At(0)));
  UAPassRecords missing;
  EXPECT_FALSE(c.Collect(&missing, 1, At(0)));
  ReportCollector notReady;
  UAAudienceRecord a{};
  UAPedestrianRecord p{};
  // These records are complete, with real addresses and zero counts, so the refusal can only come
  // from the collector not being initialised.
  UAPassRecords r{&a, 0, &a, 0, &p, 0, &p, 0};
  EXPECT_FALSE(notReady.Collect(&r, 1, At(0)));
}

// Reads hex bytes parted by blanks and drops what follows a '#'. A line without '#' stays whole,
// since find then gives npos and substr takes everything. A missing file gives an empty vector,
// which the callers' size checks catch.
std::vector<uint8_t> ReadHex(const std::string& name) {
  const char* src = std::getenv("TILORA_TEST_SRC");
  std::ifstream in(std::string(src != nullptr ? src : ".") + "/tests/fixtures/" + name);
  std::vector<uint8_t> bytes;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream ss(line);
    std::string tok;
    while (ss >> tok) bytes.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  }
  return bytes;
}

// Records built from scripted values reach the host byte for byte as laid out.
TEST_F(Collector, RecordsMatchGoldenBytes) {
  UAAudienceRecord v{};
  v.id = 7;
  v.ageClass = 2;
  v.gender = 1;
  v.dwellTime = 3500;
  v.attentionTime = 1200;
  v.firstSeen = 100000;
  v.lastSeen = 103500;
  const int32_t box[4] = {10, 20, 120, 130};
  std::memcpy(v.box, box, sizeof box);
  v.firstFrame = 0;
  v.finalRecord = 1;
  v.eyeCentre[0] = 50;
  v.eyeCentre[1] = 60;
  v.noseCentre[0] = 55;
  v.noseCentre[1] = 80;
  v.holdCounter = -1;
  v.poseDone = 1;
  v.pitch = 1.5f;
  v.roll = -2.0f;
  v.yaw = 10.25f;
  UAPedestrianRecord gone{};
  gone.id = 3;
  gone.becameAudience = 1;
  gone.finalRecord = 1;
  gone.firstSeen = 5000;
  gone.writtenAt = 9000;
  UAPedestrianRecord walking{};
  walking.id = 4;
  walking.firstSeen = 6000;
  const int32_t pbox[4] = {100, 50, 40, 80};
  std::memcpy(walking.box, pbox, sizeof pbox);

  // Starts the period, so that the pass at 1000 sends the report.
  ASSERT_TRUE(Pass(0, {}));
  ASSERT_TRUE(Pass(1000, {}, {v}, {walking}, {gone}));
  ASSERT_EQ(host_.reports.size(), 1u);
  const Seen& s = host_.reports[0];
  ASSERT_EQ(s.audience.size(), 1u);
  ASSERT_EQ(s.pedestrians.size(), 2u);
  std::vector<uint8_t> golden = ReadHex("audience_record.hex");
  // The size is checked first, because memcmp reads 80 bytes from the file's data whatever its
  // length.
  ASSERT_EQ(golden.size(), 80u);
  EXPECT_EQ(std::memcmp(&s.audience[0], golden.data(), 80), 0);
  golden = ReadHex("pedestrian_records.hex");
  // Two pedestrian records of 32 bytes each, the walking one and the gone one, compared in one go;
  // their order in the report matters too.
  ASSERT_EQ(golden.size(), 64u);
  EXPECT_EQ(std::memcmp(s.pedestrians.data(), golden.data(), 64), 0);
  EXPECT_EQ(s.report.pedestrianTotal, 2u);
}

}  // namespace
