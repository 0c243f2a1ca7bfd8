// The media state table: majority votes once every participant reported, the per-group
// tables' limit, and reports that would write outside the tables.
#include <gtest/gtest.h>

#include "mediasync/MediaStateChecker.h"

namespace {

using mediasync::MediaStateChecker;

TEST(MediaStateCheckerTest, MajorityOnceEveryParticipantReported) {
  struct Case {
    std::vector<int16_t> reports;
    int participants;
    int16_t want;
  } cases[] = {
      {{2, 2, 3}, 3, 2},
      {{1, 3, 3}, 3, 3},
      {{1, 3}, 2, 1},       // a tie: the lowest index
      {{2, 2}, 3, -1},      // one participant has not reported yet
      {{0, 0, 0}, 0, -1},   // nobody announced taking part
  };
  for (const Case& c : cases) {
    MediaStateChecker t;
    for (int i = 0; i < c.participants; ++i) EXPECT_TRUE(t.AddSource(100 + i, 7, -1, false));
    int16_t got = -1;
    for (size_t i = 0; i < c.reports.size(); ++i) got = t.VoteSourceIndex(c.reports[i], 7, 100 + i, 4, false);
    EXPECT_EQ(got, c.want) << "reports " << c.reports.size() << " participants " << c.participants;
  }
}

TEST(MediaStateCheckerTest, ExclusiveModeMatchesOnTheSyncGroupOnly) {
  MediaStateChecker t;
  t.AddSource(1, 5, -1, true);
  t.AddSource(2, 6, 9, true);  // another group of the same media-contents id
  EXPECT_EQ(t.SourceCount(), 2);
  EXPECT_EQ(t.VoteSourceIndex(3, 5, 1, 9, true), 3);
  // Not exclusive: the same id makes the two one group, which now waits for sender 2.
  EXPECT_EQ(t.VoteSourceIndex(3, 5, 1, 9, false), -1);
}

TEST(MediaStateCheckerTest, PerGroupTablesHold256GroupsAndKeepTheirValues) {
  MediaStateChecker t;
  for (int16_t id = 0; id < 256; ++id) t.SetCurrentSourceIndex(id, static_cast<int16_t>(id % 7));
  t.SetCurrentSourceIndex(256, 3);  // the 257th group is dropped
  EXPECT_EQ(t.GetCurrentSourceIndex(256), -1);
  EXPECT_EQ(t.GetCurrentSourceIndex(255), 255 % 7);
  t.SetCurrentSourceIndex(255, 1);  // replacing an entry still works
  EXPECT_EQ(t.GetCurrentSourceIndex(255), 1);
  t.SetCurrentSourceIndex(-1, 4);
  EXPECT_EQ(t.GetCurrentSourceIndex(-1), -1);

  t.SetMediaChanged(3, true);
  t.SetMediaChangedTime(3, 1234);
  t.SetMediaSyncTime(3, 99);
  EXPECT_TRUE(t.GetMediaChanged(3));
  EXPECT_EQ(t.GetMediaChangedTime(3), 1234u);
  EXPECT_EQ(t.GetMediaSyncTime(3), 99u);
  EXPECT_FALSE(t.GetMediaChanged(4));
  t.ResetStates();
  EXPECT_FALSE(t.GetMediaChanged(3));
  EXPECT_EQ(t.GetMediaSyncTime(3), 0u);
  EXPECT_EQ(t.GetCurrentSourceIndex(0), -1);
}

TEST(MediaStateCheckerTest, HostileReportsStayInsideTheTables) {
  MediaStateChecker t;
  t.AddSource(1, 2, -1, false);
  // Indexes outside the histogram are refused, never counted.
  for (int16_t bad : {int16_t{300}, int16_t{256}, int16_t{-2}, int16_t{32767}, int16_t{-32768}})
    EXPECT_EQ(t.VoteSourceIndex(bad, 2, 1, 3, false), -1) << bad;
  EXPECT_EQ(t.VoteCount(), 0);
  EXPECT_EQ(t.VoteSourceIndex(255, 2, 1, 3, false), 255);

  // 5,000 distinct senders: the tables stop at their size and refuse the rest.
  MediaStateChecker f;
  int added = 0;
  for (uint32_t s = 0; s < 5000; ++s) added += f.AddSource(s, 1, -1, false) ? 1 : 0;
  EXPECT_EQ(added, MediaStateChecker::kMaxSources);
  EXPECT_EQ(f.SourceCount(), MediaStateChecker::kMaxSources);
  for (uint32_t s = 0; s < 5000; ++s) f.VoteSourceIndex(static_cast<int16_t>(s % 256), 1, s, 1, false);
  EXPECT_EQ(f.VoteCount(), MediaStateChecker::kMaxSources);
  // A known sender still updates its entry.
  EXPECT_TRUE(f.AddSource(10, 1, -1, false));
  f.ResetSources();
  f.ResetVotes();
  EXPECT_EQ(f.SourceCount(), 0);
  EXPECT_TRUE(f.AddSource(4999, 1, -1, false));
}

}  // namespace
