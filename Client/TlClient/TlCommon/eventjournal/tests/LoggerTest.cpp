/*
 * Checks Logger from both its ends: the debug sink, which hands over each line as text, and the
 * log file, which is read back from disk. The log file belongs to a process-wide writer, so it
 * keeps growing across the tests here, and each test picks out its own lines by a marker or a
 * message text. The data root has to be in the environment before the first line is logged, which
 * a static initializer sees to.
 */
#include <eventjournal/LogFile.h>
#include <eventjournal/Logger.h>
#include <platform/DebugOut.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "LogTestUtil.h"

namespace fs = std::filesystem;

namespace {

// The process's writer lives below this data root from its first line on.
char g_rootBuf[] = "/tmp/tl-logger-XXXXXX";
// Exit handlers run in reverse order of registration. This one is registered before g_root is
// fully built, so g_root is already destroyed when it runs; it therefore works from the plain
// buffer, which mkdtemp filled in place.
const std::string g_root = [] {
  if (::mkdtemp(g_rootBuf) == nullptr) std::abort();
  ::setenv("TILORA_ROOT", g_rootBuf, 1);
  // Runs after the writer closed its file at exit.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_rootBuf, ec);
  });
  return std::string(g_rootBuf);
}();

// The sink may be called from other threads, so m_ guards every access to debug_.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::SetDebugSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(m_);
      debug_.emplace_back(line);
    });
  }
  // The sink holds a pointer to this fixture and must be gone before the fixture is destroyed.
  void TearDown() override { plat::SetDebugSink({}); }

  std::vector<std::string> Debug() {
    std::lock_guard<std::mutex> g(m_);
    return debug_;
  }
  // Reads the whole file anew on each call, lines of earlier tests included.
  static std::vector<std::string> FileLines() {
    return logtest::SplitCrLf(logtest::ReadLogText(LogFileWriter::GetInstance().CurrentFile()));
  }
  static bool FileHas(const std::string& needle) {
    for (const auto& l : FileLines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  std::mutex m_;
  std::vector<std::string> debug_;
};

TEST_F(LoggerTest, LineFormatAndLevels) {
  // Level 7 has no name: its level field stays empty, yet the line is still written to the file.
  struct Case {
    int level;
    const char* text;
    bool inFile;
  } cases[] = {
      {Logger::Debug, "DEBUG", false},
      {Logger::Trace, "TRACE", true},
      {Logger::Warning, "WARNING", true},
      {Logger::Error, "ERROR", true},
      {7, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::string marker = "case-" + std::to_string(c.level) + "-" + std::to_string(::getpid());
    // Comparing counts shows that one call gives exactly one line.
    size_t before = Debug().size();
    Logger("CConfigManager::Open", 321, static_cast<Logger::Level>(c.level))("%s %d %s", marker.c_str(), 42, "ü");
    auto debug = Debug();
    ASSERT_EQ(debug.size(), before + 1);
    // For level 7 in process 900 the part after the time is "||case-7-900 42
    // ü|CConfigManager::Open-#321". The non-ASCII letter also has to survive the way through the
    // file's encoding.
    std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\|)" + std::string(c.text) + R"(\|)" + marker +
                    R"( 42 ü\|CConfigManager::Open-#321$)");
    EXPECT_TRUE(std::regex_match(debug.back(), form)) << debug.back();
    EXPECT_EQ(FileHas(marker), c.inFile);
    if (c.inFile) {
      auto lines = FileLines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), debug.back());  // the same line, ending CR LF in the file
    }
  }
  EXPECT_EQ(Logger::GetLevelStr(static_cast<Logger::Level>(-1)), "");
  EXPECT_EQ(Logger::m_writeLevel.load(), Logger::Trace);
}

// With no one reading the debug output, a debug line goes nowhere and the other levels
// still reach the file.
TEST_F(LoggerTest, LinesWithoutDebugReader) {
  plat::SetDebugSink({});
  const bool wasEnabled = plat::DebugWanted();
  plat::SetDebugEnabled(false);
  for (int level : {static_cast<int>(Logger::Debug), -1, static_cast<int>(Logger::Trace),
                    static_cast<int>(Logger::Error)}) {
    SCOPED_TRACE(level);
    // The + 1 turns level -1 into "quiet-0-", so no marker gets a double dash.
    std::string marker = "quiet-" + std::to_string(level + 1) + "-" + std::to_string(::getpid());
    Logger(__func__, __LINE__, static_cast<Logger::Level>(level))("%s", marker.c_str());
    EXPECT_EQ(FileHas(marker), level > Logger::Debug);
  }
  plat::SetDebugEnabled(wasEnabled);
  EXPECT_TRUE(Debug().empty());
}

TEST_F(LoggerTest, FileStartsWithMarkAndEndsEveryLineWithCrLf) {
  Logger(__func__, __LINE__, Logger::Trace)("one");
  Logger(__func__, __LINE__, Logger::Trace)("two");
  fs::path file = LogFileWriter::GetInstance().CurrentFile();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.parent_path(), fs::path(g_root) / "log");
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(TLLog_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")));
  auto bytes = logtest::ReadBytes(file);
  ASSERT_GE(bytes.size(), 4u);
  // FF FE is the byte order mark of UTF-16 little-endian; with two bytes to a unit, the file's
  // size must be even.
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFE);
  EXPECT_EQ(bytes.size() % 2, 0u);
  for (const auto& l : FileLines()) EXPECT_NE(l[0], '!') << "line without CR LF: " << l;
}

TEST_F(LoggerTest, MessageLimitIs511Units) {
  // Tells units from bytes: 255 pairs are 510 units but 1020 bytes. One more letter makes 511 and
  // passes, one more pair makes 512 and fails.
  const std::string pair = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  std::string twoUnits255;
  for (int i = 0; i < 255; ++i) twoUnits255 += pair;
  struct Case {
    std::string message;
    bool logged;
  } cases[] = {
      {std::string(511, 'a'), true},
      {std::string(512, 'b'), false},
      {twoUnits255 + "c", true},   // 511 units
      {twoUnits255 + pair, false},  // 512 units
  };
  for (const auto& c : cases) {
    size_t before = Debug().size();
    Logger("Limit", 1, Logger::Trace)("%s", c.message.c_str());
    auto debug = Debug();
    ASSERT_EQ(debug.size(), before + 1);
    if (c.logged) {
      EXPECT_NE(debug.back().find("|" + c.message + "|"), std::string::npos);
      EXPECT_TRUE(FileHas(c.message));
    } else {
      // A message over the limit is dropped whole, not cut; this line takes its place in the debug
      // output, so the count still grows by one.
      EXPECT_EQ(debug.back(), "[ERROR]  Logger::operator() - StringCbVPrintf\n");
      EXPECT_FALSE(FileHas(c.message));
    }
  }
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
  plat::SetDebugSink([](std::string_view) {});
  constexpr int kThreads = 6, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // The thread number doubles as the source line, giving "Worker-#0" to "Worker-#5"; the
      // single \d in the pattern relies on fewer than ten threads.
      for (int i = 0; i < kLines; ++i) Logger("Worker", t, Logger::Warning)("thread %d line %d end", t, i);
    });
  for (auto& th : threads) th.join();
  int seen = 0;
  std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\|WARNING\|thread \d line \d+ end\|Worker-#\d$)");
  for (const auto& l : FileLines()) {
    if (l.find("thread ") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(l, form)) << l;
    ++seen;
  }
  // 6 threads with 300 lines each make 1800. The count covers the whole file, so no other test may
  // log the text "thread ".
  EXPECT_EQ(seen, kThreads * kLines);
}

}  // namespace
