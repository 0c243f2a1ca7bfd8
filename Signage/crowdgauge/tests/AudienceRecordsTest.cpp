/*
 * Feeds hand-built engine reports to RecordBook::OnReport and checks what comes of them: rows
 * queued for the database, a score message to the slide element's window and the boxes kept for
 * the preview. The book's clock and margin come from the fixture, so row times and the counted
 * area are exact. The element is played by a real bus window that notes each message and can be
 * made slow to answer.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <platform/WindowBus.h>

#include "../AudienceRecords.h"
#include "TestEnv.h"

namespace {

using namespace cg;

// The default box, x 100 and 80 wide, lies well inside the margins, so such a person counts for
// the score.
UAAudienceRecord Person(uint32_t id, uint8_t gender, uint8_t age = 1, int32_t x = 100, bool left = false) {
  UAAudienceRecord a{};
  a.id = id;
  a.gender = gender;
  a.ageClass = age;
  a.box[0] = x;
  a.box[1] = 50;
  a.box[2] = 80;
  a.box[3] = 80;
  a.finalRecord = left ? 1 : 0;
  return a;
}

// The report only points into the vectors: they must outlive it and not grow while it is in use.
UAReport Report(std::vector<UAAudienceRecord>& people, std::vector<UAPedestrianRecord>* passers = nullptr) {
  UAReport r{};
  r.valid = 1;
  r.audienceCount = static_cast<uint32_t>(people.size());
  r.audience = people.empty() ? nullptr : people.data();
  if (passers != nullptr) {
    r.pedestrianCount = static_cast<uint32_t>(passers->size());
    r.pedestrians = passers->data();
  }
  return r;
}

// A stand-in for the slide element's message-only window.
struct Element {
  explicit Element(int delayMs = 0)
      : window(plat::BusWindow::Create(kElementWindow, [this, delayMs](const plat::WindowMessage& m) -> int64_t {
          if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
          std::lock_guard<std::mutex> g(lock);
          seen.push_back({m.msg, m.wParam});
          return 0;
        })) {}
  std::vector<std::pair<uint32_t, uint64_t>> Seen() {
    std::lock_guard<std::mutex> g(lock);
    return seen;
  }
  std::mutex lock;
  std::vector<std::pair<uint32_t, uint64_t>> seen;
  // Declared last because its handler uses lock and seen: it is made after them and destroyed
  // before them.
  std::unique_ptr<plat::BusWindow> window;
};

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cgtest::Root();
    book_.SetClock([this] { return now_; });
    book_.SetLimit([this] { return limit_; });
  }
  RecordBook book_;
  int64_t now_ = 1'000'000;
  long limit_ = 30;
};

// Age classes 2 and 3 cross over: for gender 1 they give 3 and 2, for gender 2 they give 6 and 5.
// A gender or age outside 1 and 2 or 1 to 3 gives 7.
TEST(TypeCodeTest, Table) {
  struct Case {
    uint8_t gender, age;
    uint32_t type;
  } cases[] = {{1, 1, 1}, {1, 2, 3}, {1, 3, 2}, {1, 0, 7}, {1, 255, 7}, {2, 1, 4}, {2, 2, 6},
               {2, 3, 5}, {2, 4, 7}, {0, 1, 7}, {3, 2, 7}, {255, 3, 7}};
  for (const Case& c : cases) EXPECT_EQ(TypeCode(c.gender, c.age), c.type) << int(c.gender) << "/" << int(c.age);
}

// Part seconds are dropped, so 3500 ms gives 3, but a stay is at least 1 s even when the times run
// backwards (-5).
TEST(StayTest, Rounding) {
  struct Case {
    int64_t ms, s;
  } cases[] = {{-5, 1}, {0, 1}, {800, 1}, {1000, 1}, {1001, 1}, {3500, 3}, {61999, 61}, {62000, 62}};
  for (const Case& c : cases) EXPECT_EQ(StaySeconds(c.ms), c.s) << c.ms;
}

TEST_F(RecordsTest, LeftPersonsAndFinalPassersBecomeRows) {
  std::vector<UAAudienceRecord> people = {Person(3, 2, 1, 100, true), Person(4, 1, 2, 200, false),
                                          Person(5, 0, 3, 300, true)};
  people[0].firstSeen = 1000;
  people[0].lastSeen = 4500;  // 3,500 ms
  people[0].dwellTime = 3500;
  people[0].attentionTime = 4000;  // larger than dwell: logged, stored anyway
  people[2].firstSeen = 10;
  people[2].lastSeen = 810;
  std::vector<UAPedestrianRecord> passers(7);
  for (size_t i = 0; i < passers.size(); ++i) passers[i].finalRecord = i == 2 ? 0 : 1;
  UAReport r = Report(people, &passers);
  book_.OnReport(&r);
  book_.OnReport(nullptr);

  std::lock_guard<std::mutex> g(book_.Lock());
  ASSERT_EQ(book_.Audience().size(), 2u);
  const AudienceRow& a = book_.Audience()[0];
  EXPECT_EQ(a.id, 3u);
  EXPECT_EQ(a.type, 4u);
  EXPECT_EQ(a.outTime, now_);
  // 3500 ms make 3 s. Row times hang on the book's clock, not on the engine's: out is now and in
  // is counted back from it.
  EXPECT_EQ(a.inTime, now_ - 3);
  EXPECT_EQ(a.attention, 4000u);
  EXPECT_EQ(book_.Audience()[1].type, 7u);
  EXPECT_EQ(book_.Audience()[1].inTime, now_ - 1);
  ASSERT_EQ(book_.Pedestrians().size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    // Of seven passers the third is not final, and the six rows are still numbered 0 to 5 without
    // a gap.
    EXPECT_EQ(book_.Pedestrians()[i].id, i);
    EXPECT_EQ(book_.Pedestrians()[i].type, 7u);
  }
  EXPECT_NE(cgtest::LogText().find("AMS : *** Att is bigger than Dwell!!! Att 4000 Dwell 3500"), std::string::npos);
}

TEST_F(RecordsTest, ScoreMessageToTheElement) {
  Element element;
  ASSERT_NE(element.window, nullptr);
  // Two men (4, 9) and a woman (5): 5*1.1 + 10*1.1 - 6*1.2 = 9.3.
  std::vector<UAAudienceRecord> people = {Person(4, 1), Person(9, 1), Person(5, 2)};
  UAReport r = Report(people);
  book_.OnReport(&r);
  EXPECT_NEAR(book_.LastScore(), 9.3, 1e-9);
  book_.OnReport(&r);  // the same people: nothing more
  // A tie is not more men.
  std::vector<UAAudienceRecord> tie = {Person(1, 1), Person(2, 2)};
  // The score moves from 9.3 to 2*1.1 - 3*1.2 = -1.4, and a second message goes out, this time
  // with 0.
  UAReport r2 = Report(tie);
  book_.OnReport(&r2);
  // Touching the margin (x equal to the limit) or beyond the right margin: not counted.
  std::vector<UAAudienceRecord> outside = {Person(7, 1, 1, 30), Person(8, 2, 1, 864 - 30 - 80)};
  // The man's left edge is at 30 and the woman's right edge at 754 + 80 = 834 = 864 - 30, so both
  // just touch their margin.
  UAReport r3 = Report(outside);
  book_.OnReport(&r3);
  const double before = book_.LastScore();
  EXPECT_EQ(element.Seen(), (std::vector<std::pair<uint32_t, uint64_t>>{{3004, 1}, {3004, 0}}));
  EXPECT_EQ(before, book_.LastScore());
  EXPECT_EQ(cgtest::Count(cgtest::LogText(), "AMS : Send Audience Info to Element : Male, men 2, fe 1"), 1);
}

TEST_F(RecordsTest, WithoutTheElementTheScoreIsStillRemembered) {
  std::vector<UAAudienceRecord> people = {Person(1, 2)};
  UAReport r = Report(people);
  const auto t0 = std::chrono::steady_clock::now();
  book_.OnReport(&r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(plat::kBusSendTimeoutMs));
  // A woman takes off (id + 1) * 1.2, here 2 * 1.2 = 2.4.
  EXPECT_NEAR(book_.LastScore(), -2.4, 1e-9);
}

TEST_F(RecordsTest, HungElementHoldsTheEngineThreadOnlyForTheTimeOut) {
  Element element(3000);
  ASSERT_NE(element.window, nullptr);
  book_.SetSendTimeoutMs(300);
  std::vector<UAAudienceRecord> people = {Person(1, 1)};
  UAReport r = Report(people);
  const auto t0 = std::chrono::steady_clock::now();
  book_.OnReport(&r);
  // The element sleeps 3000 ms before it answers, so ending below 2500 shows that the 300 ms limit
  // cut the wait; the rest is slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_NE(cgtest::LogText().find("AMS : Send Audience Info to Element failed"), std::string::npos);
  EXPECT_NEAR(book_.LastScore(), 2.2, 1e-9);
}

TEST_F(RecordsTest, PreviewBoxesFollowTheLatestReport) {
  std::vector<UAAudienceRecord> people = {Person(4, 1, 1, 120), Person(5, 2, 1, 400)};
  UAReport r = Report(people);
  book_.OnReport(&r);
  auto boxes = book_.PreviewCopy();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].id, 5u);
  EXPECT_EQ(boxes[1].box[0], 400);
  // An empty report replaces the boxes as well, so no box outlives its person.
  std::vector<UAAudienceRecord> none;
  UAReport empty = Report(none);
  book_.OnReport(&empty);
  EXPECT_TRUE(book_.PreviewCopy().empty());
}

}  // namespace
