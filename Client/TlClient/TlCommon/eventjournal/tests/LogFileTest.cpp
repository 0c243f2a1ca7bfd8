#include <eventjournal/LogFile.h>
#include <platform/DebugOut.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "LogTestUtil.h"

namespace fs = std::filesystem;

namespace {

plat::SystemTime At(int y, int mo, int d, int h, int mi, int s) {
  plat::SystemTime t;
  t.wYear = y;
  t.wMonth = mo;
  t.wDay = d;
  t.wHour = h;
  t.wMinute = mi;
  t.wSecond = s;
  return t;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/tl-logfile-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    now_ = At(2016, 3, 1, 9, 5, 7);
  }
  void TearDown() override {
    plat::SetDebugSink({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  LogFileWriter::Clock Clock() {
    return [this] { return now_; };
  }
  std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> n;
    for (auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
  static void Grow(const fs::path& p, off_t size) { ASSERT_EQ(::truncate(p.c_str(), size), 0); }

  fs::path dir_;
  plat::SystemTime now_;
};

TEST_F(LogFileTest, MissingFolderIsMadeAndTheFinishedNameHoldsBothTimes) {
  fs::path folder = dir_ / "deep" / "log";
  {
    LogFileWriter w(folder, Clock());
    EXPECT_EQ(w.GetLogPath(), folder.string() + "/");
    EXPECT_EQ(w.CurrentFile(), folder / "TLLog_2016-03-01_09-05-07");
    w.WriteLog("x\r\n");
    now_ = At(2016, 3, 1, 11, 40, 59);
  }
  EXPECT_EQ(Names(folder), std::vector<std::string>{"TLLog_2016-03-01_09-05-07_TLLog_2016-03-01_11-40-59.log"});
  EXPECT_EQ(logtest::ReadLogText(folder / "TLLog_2016-03-01_09-05-07_TLLog_2016-03-01_11-40-59.log"), "x\r\n");
}

// At the end of the process the file gets its final name, and a late line makes no new file.
TEST_F(LogFileTest, ClosedForGoodAtExit) {
  LogFileWriter w(dir_, Clock());
  w.WriteLog("before\r\n");
  now_ = At(2016, 3, 1, 9, 6, 0);
  w.CloseForGood();
  now_ = At(2016, 3, 1, 9, 7, 0);
  w.WriteLog("late\r\n");
  EXPECT_TRUE(w.CurrentFile().empty());
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"TLLog_2016-03-01_09-05-07_TLLog_2016-03-01_09-06-00.log"});
}

// The size is looked at only on every 1001st write; a file of 4,194,304 bytes or more
// is then closed, named and replaced, and that write goes to the new file.
TEST_F(LogFileTest, SizeCheckOnEvery1001stWrite) {
  struct Case {
    off_t sizeAtCheck;
    bool rolled;
  } cases[] = {{4194303, false}, {4194304, true}, {6000000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sizeAtCheck);
    fs::path folder = dir_ / std::to_string(c.sizeAtCheck);
    now_ = At(2016, 3, 1, 9, 5, 7);
    LogFileWriter w(folder, Clock());
    fs::path first = w.CurrentFile();
    for (int i = 0; i < 1000; ++i) w.WriteLog("line\r\n");
    // Made large behind the writer's back: the first 1000 writes never looked.
    Grow(first, c.sizeAtCheck);
    now_ = At(2016, 3, 1, 10, 0, 0);
    w.WriteLog("the 1001st\r\n");
    if (!c.rolled) {
      EXPECT_EQ(w.CurrentFile(), first);
      EXPECT_EQ(fs::file_size(first), static_cast<uintmax_t>(c.sizeAtCheck) + 24);
      // The counter restarted: the next 1000 writes check nothing.
      Grow(first, 5000000);
      for (int i = 0; i < 1000; ++i) w.WriteLog("more\r\n");
      EXPECT_EQ(w.CurrentFile(), first);
      w.WriteLog("check\r\n");
      EXPECT_NE(w.CurrentFile(), first);
      continue;
    }
    EXPECT_EQ(w.CurrentFile(), folder / "TLLog_2016-03-01_10-00-00");
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"TLLog_2016-03-01_09-05-07_TLLog_2016-03-01_10-00-00.log",
                                                       "TLLog_2016-03-01_10-00-00"}));
    EXPECT_EQ(fs::file_size(folder / "TLLog_2016-03-01_09-05-07_TLLog_2016-03-01_10-00-00.log"),
              static_cast<uintmax_t>(c.sizeAtCheck));
    EXPECT_EQ(logtest::ReadLogText(w.CurrentFile()), "the 1001st\r\n");
  }
}

// The name is held by another writer that started in the same second: this one takes
// the next free number and loses nothing. A file left without final name by a writer
// that was killed is named by the next writer, its last write as closing time.
TEST_F(LogFileTest, TakenNameGetsANumberAndAKilledWritersFileItsFinalName) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LogFileWriter dying(dir_, Clock());
    for (int i = 0; i < 10; ++i) dying.WriteLog("before the kill " + std::to_string(i) + "\r\n");
    ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(Names(dir_), std::vector<std::string>{"TLLog_2016-03-01_09-05-07"});

  LogFileWriter first(dir_, Clock());
  EXPECT_EQ(first.CurrentFile(), dir_ / "TLLog_2016-03-01_09-05-07");
  LogFileWriter second(dir_, Clock());
  EXPECT_EQ(second.CurrentFile(), dir_ / "TLLog_2016-03-01_09-05-07_1");
  first.WriteLog("first\r\n");
  second.WriteLog("second\r\n");

  std::vector<std::string> names = Names(dir_);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "TLLog_2016-03-01_09-05-07");
  EXPECT_EQ(names[1], "TLLog_2016-03-01_09-05-07_1");
  // Closed at its last write, whenever that was: TLLog_<opened>_TLLog_yyyy-mm-dd_hh-mm-ss.log
  const std::string prefix = "TLLog_2016-03-01_09-05-07_TLLog_";
  EXPECT_EQ(names[2].rfind(prefix, 0), 0u) << names[2];
  EXPECT_EQ(names[2].size(), prefix.size() + 19 + 4) << names[2];
  EXPECT_EQ(fs::path(names[2]).extension(), ".log");
  std::vector<std::string> left = logtest::SplitCrLf(logtest::ReadLogText(dir_ / names[2]));
  ASSERT_EQ(left.size(), 10u);
  EXPECT_EQ(left[9], "before the kill 9");
  EXPECT_EQ(logtest::ReadLogText(first.CurrentFile()), "first\r\n");
  EXPECT_EQ(logtest::ReadLogText(second.CurrentFile()), "second\r\n");

  // Both close in the same second as well: each finished name is its own.
  now_ = At(2016, 3, 1, 9, 6, 0);
  first.CloseForGood();
  second.CloseForGood();
  names = Names(dir_);
  EXPECT_NE(std::find(names.begin(), names.end(), "TLLog_2016-03-01_09-05-07_TLLog_2016-03-01_09-06-00.log"),
            names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "TLLog_2016-03-01_09-05-07_1_TLLog_2016-03-01_09-06-00.log"),
            names.end());
}

// A folder that can't be made: no file for now, the lines reach only the debug output,
// and a later second tries again.
TEST_F(LogFileTest, NoFolderIsRetriedOnceTheSecondMovesOn) {
  std::vector<std::string> debug;
  plat::SetDebugSink([&](std::string_view l) { debug.emplace_back(l); });
  { std::ofstream(dir_ / "blocker") << "a file where the folder should be"; }
  LogFileWriter w(dir_ / "blocker" / "log", Clock());
  EXPECT_TRUE(w.CurrentFile().empty());
  w.WriteLog("lost\r\n");
  w.WriteLog("");
  ASSERT_GE(debug.size(), 3u);
  EXPECT_NE(debug[0].find("|DEBUG|Can't create file ("), std::string::npos) << debug[0];
  EXPECT_NE(debug[debug.size() - 2].find("log file has not opened."), std::string::npos);
  EXPECT_NE(debug.back().find("Buffer is NULL"), std::string::npos);

  fs::remove(dir_ / "blocker");
  now_ = At(2016, 3, 1, 9, 5, 8);
  w.WriteLog("kept\r\n");
  EXPECT_EQ(w.CurrentFile(), dir_ / "blocker" / "log" / "TLLog_2016-03-01_09-05-08");
  EXPECT_EQ(logtest::ReadLogText(w.CurrentFile()), "kept\r\n");
}

// Logging flat out rolls the file over many times within one second (or always in the
// same second, with a clock that stands still): every line lands in exactly one file.
TEST_F(LogFileTest, FullSpeedRolloversLoseNoLine) {
  struct Case {
    const char* what;
    bool stillClock;
  } cases[] = {{"clock standing still", true}, {"system clock", false}};
  constexpr int kThreads = 2, kLines = 22000;
  const std::string pad(230, 'p');  // about 500 bytes a line in the file
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path folder = dir_ / (c.stillClock ? "still" : "system");
    {
      LogFileWriter w(folder, c.stillClock ? Clock() : LogFileWriter::Clock());
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; i < kLines; ++i) w.WriteLog(std::to_string(t * kLines + i) + " " + pad + "\r\n");
        });
      for (auto& th : threads) th.join();
    }
    std::vector<int> seen(kThreads * kLines, 0);
    int files = 0;
    for (auto& e : fs::directory_iterator(folder)) {
      ++files;
      EXPECT_EQ(e.path().extension(), ".log") << e.path();
      std::string text = logtest::ReadLogText(e.path());
      ASSERT_NE(text, "!BOM") << e.path();
      for (const std::string& line : logtest::SplitCrLf(text)) {
        size_t space = line.find(' ');
        ASSERT_NE(space, std::string::npos) << line.substr(0, 40);
        ASSERT_EQ(line.substr(space + 1), pad);
        int id = std::stoi(line.substr(0, space));
        ASSERT_TRUE(id >= 0 && id < kThreads * kLines);
        ++seen[id];
      }
    }
    EXPECT_GE(files, 5);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kThreads * kLines);
  }
}

TEST_F(LogFileTest, RolloverUnderManyWritersLosesNoLine) {
  // Every look at the clock is a second later, so every rolled file has its own name.
  std::atomic<int> tick{0};
  LogFileWriter w(dir_, [&] {
    int t = tick++;
    return At(2016, 3, 1 + t / 86400, t / 3600 % 24, t / 60 % 60, t % 60);
  });
  constexpr int kThreads = 4, kLines = 3000;
  std::atomic<bool> grow{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) w.WriteLog("t" + std::to_string(t) + " " + std::to_string(i) + "\r\n");
    });
  // Keep pushing the open file past the limit so the checks roll it over.
  std::thread grower([&] {
    while (grow) {
      fs::path cur = w.CurrentFile();
      if (!cur.empty()) {
        int fd = ::open(cur.c_str(), O_WRONLY | O_APPEND);
        if (fd >= 0) {
          struct stat st {};
          ::fstat(fd, &st);
          if (st.st_size < 4194304) {
            std::vector<char> pad(4194304 - st.st_size + 2, '\0');
            ssize_t n = ::write(fd, pad.data(), pad.size());
            (void)n;
          }
          ::close(fd);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto& th : threads) th.join();
  grow = false;
  grower.join();
  // Every line is in exactly one file, whole.
  int lines = 0;
  for (auto& e : fs::directory_iterator(dir_)) {
    std::string text = logtest::ReadLogText(e.path());
    ASSERT_NE(text, "!BOM");
    for (size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// Three closed files of 8 MiB against the default 20 MiB: the oldest goes.
TEST_F(LogFileTest, CleanerDeletesOldestAndSparesTheOpenFile) {
  struct File {
    const char* name;
    off_t size;
    int age;  // seconds before now
  } files[] = {
      {"TLLog_2016-03-01_09-00-00_TLLog_2016-03-01_10-00-00.log", 8388608, 300},
      {"TLLog_2016-03-01_10-00-00_TLLog_2016-03-01_11-00-00.log", 8388608, 200},
      {"TLLog_2016-03-01_11-00-00_TLLog_2016-03-01_12-00-00.log", 8388608, 100},
      {"notes.txt", 50000000, 1000},  // not a log file: never counted nor touched
  };
  time_t now = ::time(nullptr);
  for (const auto& f : files) {
    { std::ofstream(dir_ / f.name); }
    Grow(dir_ / f.name, f.size);
    struct timespec times[2] = {{now - f.age, 0}, {now - f.age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / f.name).c_str(), times, 0), 0);
  }
  LogFileDeleter cleaner(dir_);
  EXPECT_EQ(cleaner.GetLogSizeMax(), 20971520u);
  cleaner.Worker();
  EXPECT_EQ(cleaner.GetTotalSize(), 16777216u);
  EXPECT_FALSE(fs::exists(dir_ / files[0].name));
  EXPECT_TRUE(fs::exists(dir_ / files[1].name));
  EXPECT_TRUE(fs::exists(dir_ / files[2].name));
  EXPECT_TRUE(fs::exists(dir_ / "notes.txt"));

  // The file being written is the oldest and biggest of all, and still stays.
  now_ = At(2000, 1, 1, 0, 0, 0);
  LogFileWriter w(dir_, Clock());
  fs::path open = w.CurrentFile();
  Grow(open, 30000000);
  struct timespec old[2] = {{now - 5000, 0}, {now - 5000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, open.c_str(), old, 0), 0);
  cleaner.SetLogSizeMax(1);
  cleaner.Worker();
  EXPECT_TRUE(fs::exists(open));
  EXPECT_FALSE(fs::exists(dir_ / files[1].name));
  EXPECT_FALSE(fs::exists(dir_ / files[2].name));
  EXPECT_EQ(cleaner.GetTotalSize(), 0u);
}

// A writer killed in the middle leaves its file unlocked and without final name: the
// cleaner names it, counts it and deletes it like the others. A pipe that carries a
// log name never blocks a run.
TEST_F(LogFileTest, CleanerNamesAndCleansAKilledWritersFile) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LogFileWriter dying(dir_, Clock());
    for (int i = 0; i < 100; ++i) dying.WriteLog("line\r\n");
    ::raise(SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(::mkfifo((dir_ / "TLLog_pipe").c_str(), 0600), 0);
  uintmax_t size = fs::file_size(dir_ / "TLLog_2016-03-01_09-05-07");

  LogFileDeleter cleaner(dir_);
  cleaner.Worker();
  std::vector<std::string> names = Names(dir_);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind("TLLog_2016-03-01_09-05-07_TLLog_", 0), 0u) << names[0];
  EXPECT_EQ(fs::path(names[0]).extension(), ".log");
  EXPECT_EQ(names[1], "TLLog_pipe");
  EXPECT_EQ(cleaner.GetTotalSize(), size);

  cleaner.SetLogSizeMax(0);
  cleaner.Worker();
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"TLLog_pipe"});
  EXPECT_EQ(cleaner.GetTotalSize(), 0u);
}

TEST_F(LogFileTest, CleanerLimitAndThread) {
  LogFileDeleter cleaner(dir_);
  struct Case {
    unsigned long n;
    uint64_t limit;
  } cases[] = {{5, 5242880}, {1023, 1023ull * 1048576}, {1024, 1023ull * 1048576}, {0, 0}, {70000, 0}};
  for (const auto& c : cases) {
    cleaner.SetLogSizeMax(c.n);
    EXPECT_EQ(cleaner.GetLogSizeMax(), c.limit) << c.n;
  }
  // As a thread: the first run comes at once after the start.
  cleaner.SetLogSizeMax(1);
  { std::ofstream(dir_ / "TLLog_old.log"); }
  Grow(dir_ / "TLLog_old.log", 2 * 1048576);
  ASSERT_TRUE(cleaner.Start());
  for (int i = 0; i < 500 && fs::exists(dir_ / "TLLog_old.log"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(dir_ / "TLLog_old.log"));
  cleaner.Stop();
  EXPECT_TRUE(cleaner.Join(10000));
  EXPECT_EQ(cleaner.GetName(), "LogFileDeleter");
  EXPECT_EQ(cleaner.GetPeriod(), 20000u);
}

}  // namespace
