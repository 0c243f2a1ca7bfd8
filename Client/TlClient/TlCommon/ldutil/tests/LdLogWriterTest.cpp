/*
 * Checks the log writer and the scoped lock with real files, processes and threads. The fixture
 * points the process-wide logger at a folder named after the process id, and the tests read the
 * files back line by line to judge record format, level filtering and writing by two processes at
 * once. Because the logger is one shared instance, SetUp sets path, name, level and file limit
 * anew, so what one test changes does not reach the next.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ldutil/LdAutoLock.h>
#include <ldutil/LdLogWriter.h>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

class LdLogWriterTest : public ::testing::Test {
 protected:
  // The log folder is only named here and not created, so the logger itself has to make it,
  // missing parents included.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ldutil." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    LdLoggerNew& l = LdLoggerNew::GetInstance();
    l.SetLogPath(dir_ / "base" / "Log");
    l.SetLogName("ldtest");
    l.SetLogLevel(LDLOG_LEVEL_TRACE, 0);
    l.SetMaxFileBytes(0);
  }
  void TearDown() override {
    LdLoggerNew::GetInstance().SetLogLevel(LdLoggerNew::kDefaultLevel, 0);
    fs::remove_all(dir_);
  }
  fs::path File() { return dir_ / "base" / "Log" / "ldtest.log"; }
  fs::path dir_;
};

TEST_F(LdLogWriterTest, WritesOneRecordPerCallIntoTheLogFolder) {
  EXPECT_EQ(LdLoggerNew::GetInstance().CurrentFile(), File());
  LdLogWriter(".\\TiloAgent", 212, LDLOG_LEVEL_INFO)("%s()-#%d: started %s\n", "TiloAgent::Run", 212, "now");
  // The break inside the text becomes one space and the trailing CR LF disappears; the leading 1
  // does not show in the record.
  LdLogWriter(".\\TiloAgent", 213, LDLOG_LEVEL_ERROR)(1, "two\nlines\r\n");
  std::vector<std::string> lines = Lines(File());
  ASSERT_EQ(lines.size(), 2u);
  // Groups 1 to 4 catch level, source, line number and text. Date, time and the pair of numbers
  // before the source are checked for their shape only.
  std::regex record(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(\d)\] \d+:\d+ (\S+)\((\d+)\) (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, record)) << lines[0];
  EXPECT_EQ(m[1].str(), "3");
  EXPECT_EQ(m[2].str(), ".\\TiloAgent");
  EXPECT_EQ(m[3].str(), "212");
  EXPECT_EQ(m[4].str(), "TiloAgent::Run()-#212: started now");
  // A line break inside the text cannot start a record of its own.
  ASSERT_TRUE(std::regex_match(lines[1], m, record)) << lines[1];
  EXPECT_EQ(m[4].str(), "two lines");
}

TEST_F(LdLogWriterTest, WriteLevelFiltersByImportance) {
  struct Case {
    int writeLevel;
    std::set<int> written;
  };
  // A message is written when its level is at least 1 and not above the write level: of the levels
  // 0 to 6, write level 2 lets through 1 and 2, and write level 5 still drops 0 and 6.
  const std::vector<Case> cases = {
      {5, {1, 2, 3, 4, 5}}, {2, {1, 2}}, {1, {1}}, {0, {}}, {3, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    // Without this, records written under the case before would be counted for this one.
    fs::remove(File());
    LdLoggerNew::GetInstance().SetLogLevel(c.writeLevel, 0);
    for (int level = 0; level <= 6; ++level)
      LdLogWriter("src", level, static_cast<LDLOG_LEVEL>(level))("level %d", level);
    std::set<int> got;
    // The level is the number behind the first '['. When nothing was written there may be no file,
    // which Lines turns into an empty list.
    for (const std::string& l : Lines(File())) got.insert(std::stoi(l.substr(l.find('[') + 1)));
    EXPECT_EQ(got, c.written) << "write level " << c.writeLevel;
  }
}

// Two processes write one log, with roll-overs on the way: every line arrives whole.
TEST_F(LdLogWriterTest, TwoProcessesLoseNoLine) {
  constexpr int kLines = 1500;
  for (uint64_t maxBytes : {uint64_t{0}, uint64_t{64 * 1024}}) {
    fs::remove_all(dir_ / "base" / "Log");
    LdLoggerNew::GetInstance().SetMaxFileBytes(maxBytes);
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child leaves through _exit, which runs no destructors and flushes no stream, so a
        // line still waiting in a buffer would be missing from the count.
        for (int i = 0; i < kLines; ++i)
          LdLogWriter("writer", k, LDLOG_LEVEL_INFO)("child %d line %05d %s", k, i, "padding-padding-padding");
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    for (pid_t pid : kids) {
      int st = 0;
      ASSERT_EQ(::waitpid(pid, &st, 0), pid);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::set<std::string> seen;
    size_t total = 0;
    std::regex tail(R"( writer\((\d)\) child (\d) line (\d{5}) padding-padding-padding$)");
    for (const auto& e : fs::directory_iterator(dir_ / "base" / "Log")) {
      if (e.path().extension() != ".log") continue;
      for (const std::string& l : Lines(e.path())) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, tail)) << l;
        // Both numbers come from the same k, so a difference would show a line mixed from two
        // records.
        EXPECT_EQ(m[1].str(), m[2].str());
        seen.insert(m[2].str() + ":" + m[3].str());
        ++total;
      }
    }
    // total counts lines and seen counts different ones; 2 * 1500 = 3000 in both means that none
    // was lost and none written twice.
    EXPECT_EQ(total, 2u * kLines) << "max " << maxBytes;
    EXPECT_EQ(seen.size(), 2u * kLines) << "max " << maxBytes;
    // The text alone has 42 characters, 126000 for 3000 lines, so the limit of 65536 bytes is
    // passed and a rolled file must exist.
    if (maxBytes != 0) {
      EXPECT_TRUE(fs::exists(dir_ / "base" / "Log" / "ldtest.1.log"));
    }
  }
}

TEST(LdAutoLockTest, HoldsTheLockForItsLife) {
  std::recursive_mutex m;
  {
    LdAutoLock a(m);
    LdAutoLock nested(m);  // the callers' sections are re-entered on one thread
    // The owner of a recursive mutex could lock it again, so only a second thread can show that it
    // is held.
    std::thread other([&] { EXPECT_FALSE(m.try_lock()); });
    other.join();
  }
  // A recursive mutex is free only after as many unlocks as locks, so this also proves that both
  // objects released it.
  std::thread other([&] {
    EXPECT_TRUE(m.try_lock());
    m.unlock();
  });
  other.join();
}

}  // namespace
