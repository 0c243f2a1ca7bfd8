/*
 * Runs FlushRecords against a real SQLite file and reads the result back over a separate
 * connection. Tests queue rows in a RecordBook, flush them at a chosen time into the test's own
 * folder, and check both sides: what landed in Face.db and what stayed in the book for the next
 * flush. The purge flag goes in and out of the flush, which clears it only once the purge is done.
 */
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include "../AudienceDb.h"
#include "TestEnv.h"

namespace {

using namespace cg;

// Stored times are compared as local text, so the inputs are built from local fields too and the
// tests hold in any zone. A tm_isdst of -1 lets mktime work out summer time for the date.
int64_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

struct Db {
  explicit Db(const std::filesystem::path& file) { EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK); }
  ~Db() { sqlite3_close(db); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  // Gives one string per row with the columns joined by a bar: an ID of 5 with a count of 1 reads
  // "5|1". A statement that fails to prepare leaves s null, so the failure is noted and the result
  // is empty.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (s != nullptr && sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(s);
    return rows;
  }
  sqlite3* db = nullptr;
};

class AudienceDbTest : public ::testing::Test {
 protected:
  // The folder bears the test's name, so tests do not share a database, and what an earlier run
  // left is removed. It is not made again here: the flush has to create it.
  void SetUp() override {
    folder_ = cgtest::Root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(folder_);
  }
  void Queue(uint32_t id, int64_t in, int64_t out) {
    std::lock_guard<std::mutex> g(book_.Lock());
    book_.Audience().push_back(AudienceRow{id, 4, 10, 5, in, out});
  }
  std::filesystem::path folder_;
  RecordBook book_;
  bool purge_ = false;
};

TEST_F(AudienceDbTest, FirstFlushCreatesSchemaAndStoresRows) {
  const int64_t t = LocalTime(2015, 2, 24, 9, 5, 0);
  Queue(12, t - 3, t);
  {
    std::lock_guard<std::mutex> g(book_.Lock());
    book_.Pedestrians().push_back(PassRow{0, t, 7});
  }
  FlushResult r = FlushRecords(book_, folder_, purge_, t);
  EXPECT_TRUE(r.opened);
  EXPECT_EQ(r.audienceStored, 1);
  EXPECT_EQ(r.pedestrianStored, 1);
  EXPECT_TRUE(book_.Audience().empty());
  EXPECT_TRUE(book_.Pedestrians().empty());

  Db db(folder_ / "Face.db");
  // sqlite_master keeps the text of CREATE TABLE as it was given, so the two comparisons fix the
  // columns, their order and even the spacing.
  auto schema = db.Rows("SELECT sql FROM sqlite_master WHERE type='table' ORDER BY name");
  ASSERT_EQ(schema.size(), 2u);
  EXPECT_EQ(schema[0],
            "CREATE TABLE AUDIENCE (KEYID INTEGER PRIMARY KEY, ID INTEGER unsigned NOT NULL, TYPE INTEGER unsigned, "
            "INTIME NUMERIC, OUTTIME NUMERIC, DWELLTIME INTEGER unsigned, ATTENTIONTIME INTEGER unsigned, CAMID INT, "
            "RESERVED1 INT)");
  EXPECT_EQ(schema[1],
            "CREATE TABLE PEDESTRIAN (KEYID INTEGER PRIMARY KEY, ID INTEGER unsigned NOT NULL, DETECTTIME NUMERIC, "
            "TYPE MEDIUMINT unsigned, CAMID INT, RESERVED1 INT)");
  // INTIME is t - 3, thus 09:04:57. DWELLTIME is the queued 10, not the 3 seconds between the two
  // times, and CAMID stays NULL.
  EXPECT_EQ(db.Rows("SELECT ID, TYPE, INTIME, OUTTIME, DWELLTIME, ATTENTIONTIME, CAMID, typeof(ID) FROM AUDIENCE"),
            std::vector<std::string>{"12|4|2015-02-24 09:04:57|2015-02-24 09:05:00|10|5|NULL|integer"});
  EXPECT_EQ(db.Rows("SELECT ID, TYPE, DETECTTIME FROM PEDESTRIAN"),
            std::vector<std::string>{"0|7|2015-02-24 09:05:00"});

  // Rows survive a reopen; existing tables are kept.
  Queue(13, t, t);
  EXPECT_EQ(FlushRecords(book_, folder_, purge_, t).audienceStored, 1);
  EXPECT_EQ(db.Rows("SELECT ID FROM AUDIENCE ORDER BY KEYID"), (std::vector<std::string>{"12", "13"}));
}

TEST_F(AudienceDbTest, PurgeAtNextFlushKeepsSevenDays) {
  // Row 1 came in one second before the cutoff and left after it; row 2 came in right on it. Only
  // row 1 goes, so the purge judges INTIME and keeps a row equal to the cutoff.
  Queue(1, LocalTime(2015, 3, 2, 23, 59, 59), LocalTime(2015, 3, 3, 0, 0, 5));
  Queue(2, LocalTime(2015, 3, 3, 0, 0, 0), LocalTime(2015, 3, 3, 0, 0, 5));
  Queue(3, LocalTime(2015, 3, 9, 8, 0, 0), LocalTime(2015, 3, 9, 8, 0, 5));
  {
    std::lock_guard<std::mutex> g(book_.Lock());
    book_.Pedestrians().push_back(PassRow{0, LocalTime(2015, 2, 20, 10, 0, 0), 7});
    book_.Pedestrians().push_back(PassRow{1, LocalTime(2015, 3, 3, 10, 0, 0), 7});
  }
  const int64_t now = LocalTime(2015, 3, 10, 14, 0, 0);
  // Seven days back from 10 March 14:00 is 3 March, taken at its midnight whatever the hour of the
  // purge.
  EXPECT_EQ(PurgeCutoff(now), "2015-03-03 00:00:00");
  FlushRecords(book_, folder_, purge_, now);  // no request: nothing goes
  Db db(folder_ / "Face.db");
  EXPECT_EQ(db.Rows("SELECT count(*) FROM AUDIENCE")[0], "3");

  purge_ = true;
  FlushResult r = FlushRecords(book_, folder_, purge_, now);
  EXPECT_TRUE(r.purged);
  EXPECT_FALSE(purge_);
  EXPECT_EQ(db.Rows("SELECT ID FROM AUDIENCE ORDER BY ID"), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(db.Rows("SELECT ID FROM PEDESTRIAN"), std::vector<std::string>{"1"});
}

TEST_F(AudienceDbTest, LockHeldByAnotherProcessWritesNothingAndKeepsRecords) {
  std::filesystem::create_directories(folder_);
  const std::string lockPath = (folder_ / "Face.db.lock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child opens the lock file itself after the fork, so this process has no share in its
  // flock. The byte on the pipe is sent once the lock is held; without it the flush could come
  // first.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
    ::flock(fd, LOCK_EX);
    (void)!::write(ready[1], "x", 1);
    ::usleep(200 * 1000);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  Queue(1, 100, 101);
  {
    std::lock_guard<std::mutex> g(book_.Lock());
    book_.Pedestrians().push_back(PassRow{0, 100, 7});
  }
  purge_ = true;
  FlushResult r = FlushRecords(book_, folder_, purge_, 200);
  // A flush that waited out the child's 200 ms would get the lock and open the database, so this
  // also shows that it gives up early.
  EXPECT_FALSE(r.opened);
  EXPECT_EQ(book_.Audience().size(), 1u);
  EXPECT_EQ(book_.Pedestrians().size(), 1u);
  EXPECT_TRUE(purge_);  // still asked for
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Face.db"));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // Once the other program is done the next flush stores them.
  r = FlushRecords(book_, folder_, purge_, 200);
  EXPECT_EQ(r.audienceStored, 1);
  EXPECT_EQ(r.pedestrianStored, 1);
}

TEST_F(AudienceDbTest, FailingInsertIsRolledBackAndTheRestLands) {
  {
    bool none = false;
    FlushRecords(book_, folder_, none, 0);  // creates the tables
  }
  Db db(folder_ / "Face.db");
  db.Exec("CREATE TRIGGER refuse7 BEFORE INSERT ON AUDIENCE WHEN NEW.ID = 7 BEGIN SELECT RAISE(ABORT, 'no'); END;");
  // The refused row stands in the middle: 5 before it and 9 after it must both land, and 7 alone
  // stays queued.
  for (uint32_t id : {5u, 7u, 9u}) Queue(id, 1000, 1001);
  {
    std::lock_guard<std::mutex> g(book_.Lock());
    book_.Pedestrians().push_back(PassRow{0, 1000, 7});
  }
  FlushResult r = FlushRecords(book_, folder_, purge_, 1001);
  EXPECT_EQ(r.audienceStored, 2);
  EXPECT_EQ(r.audienceFailed, 1);
  EXPECT_EQ(r.pedestrianStored, 1);
  ASSERT_EQ(book_.Audience().size(), 1u);
  EXPECT_EQ(book_.Audience()[0].id, 7u);
  EXPECT_EQ(db.Rows("SELECT ID FROM AUDIENCE ORDER BY KEYID"), (std::vector<std::string>{"5", "9"}));
  EXPECT_NE(cgtest::LogText().find("AMS : INSERT_AUDIENCE_DATA FAIL"), std::string::npos);

  db.Exec("DROP TRIGGER refuse7;");
  r = FlushRecords(book_, folder_, purge_, 1002);
  EXPECT_EQ(r.audienceStored, 1);
  EXPECT_TRUE(book_.Audience().empty());
  // One of each shows that the retry inserted 7 only; the rows stored by the earlier flush were
  // not written twice.
  EXPECT_EQ(db.Rows("SELECT ID, count(*) FROM AUDIENCE GROUP BY ID ORDER BY ID"),
            (std::vector<std::string>{"5|1", "7|1", "9|1"}));
  EXPECT_EQ(db.Rows("SELECT count(*) FROM PEDESTRIAN")[0], "1");
}

TEST_F(AudienceDbTest, ValuesAreBoundNotSpliced) {
  // A time text is never part of the statement: a hostile zone name cannot change it.
  Queue(0xFFFFFFFFu, 0, 0);
  EXPECT_EQ(FlushRecords(book_, folder_, purge_, 0).audienceStored, 1);
  Db db(folder_ / "Face.db");
  // 4294967295 - 4294967296 = -1. The word unsigned in the column type does not prevent it, as
  // SQLite gives the column plain integer affinity.
  EXPECT_EQ(db.Rows("SELECT ID FROM AUDIENCE")[0], "-1");  // the signed 32-bit value rows always held
}

}  // namespace
