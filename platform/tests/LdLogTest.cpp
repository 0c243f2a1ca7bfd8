#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/DebugOut.h"
#include "platform/LdLog.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LdLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tl_ldlog_" + std::to_string(getpid()));
    fs::remove_all(root_);
    setenv("TILORA_ROOT", root_.c_str(), 1);
    LdLogWriter::SetLogFolder({});
    LdLogWriter::SetLogName("unit");
    LdLogWriter::SetMaxFileSize(kLdLogMaxFileSize);
    SetDebugSink([this](std::string_view l) { debug_.emplace_back(l); });
  }
  void TearDown() override {
    SetDebugSink({});
    unsetenv("TILORA_ROOT");
    LdLogWriter::SetLogName({});
    fs::remove_all(root_);
  }
  fs::path root_;
  std::vector<std::string> debug_;
};

}  // namespace

TEST_F(LdLogTest, AppendsOneRecordBelowTheLogFolderAndToDebugOutput) {
  LdLogWriter::Write("ReqListener", 135, kLdLogError, "start failed : [ERROR:10049] \n");
  LdLogWriter::Printf("Other", 7, kLdLogInfo, "n=%d", 3);
  EXPECT_EQ(LdLogWriter::CurrentFile(), root_ / "log" / "unit.log");
  std::string text = ReadAll(root_ / "log" / "unit.log");
  std::istringstream lines(text);
  std::string l1, l2;
  std::getline(lines, l1);
  std::getline(lines, l2);
  // yyyy/mm/dd hh:mm:ss.mmm|LEVEL|source-#line|text
  ASSERT_GT(l1.size(), 24u);
  EXPECT_EQ(l1[4], '/');
  EXPECT_EQ(l1[23], '|');
  EXPECT_EQ(l1.substr(24), "ERROR|ReqListener-#135|start failed : [ERROR:10049] ");
  EXPECT_EQ(l2.substr(24), "INFO|Other-#7|n=3");
  ASSERT_EQ(debug_.size(), 2u);
  EXPECT_EQ(debug_[0], "start failed : [ERROR:10049] ");
}

TEST_F(LdLogTest, LineBreaksInsideATextCannotForgeRecords) {
  LdLogWriter::Write("S", 1, kLdLogWarning, "a\nb\r\nc");
  std::string text = ReadAll(LdLogWriter::CurrentFile());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find("|a b  c\n"), std::string::npos);
}

TEST_F(LdLogTest, RollsBySizeAndKeepsALimitedNumberOfFiles) {
  LdLogWriter::SetMaxFileSize(200);
  std::string text(60, 'x');
  for (int i = 0; i < 40; ++i) LdLogWriter::Write("S", i, kLdLogInfo, text);
  fs::path folder = root_ / "log";
  EXPECT_LE(fs::file_size(folder / "unit.log"), 200u);
  EXPECT_TRUE(fs::exists(folder / "unit.1.log"));
  EXPECT_TRUE(fs::exists(folder / ("unit." + std::to_string(kLdLogKeep) + ".log")));
  EXPECT_FALSE(fs::exists(folder / ("unit." + std::to_string(kLdLogKeep + 1) + ".log")));
  // The newest record is in the current file.
  EXPECT_NE(ReadAll(folder / "unit.log").find("S-#39|"), std::string::npos);
}

TEST_F(LdLogTest, AFailingLoggerNeverAffectsTheCaller) {
  // The log folder cannot be made: a file stands where it should be.
  fs::create_directories(root_);
  std::ofstream(root_ / "blocker") << "x";
  LdLogWriter::SetLogFolder(root_ / "blocker" / "log");
  LdLogWriter::Write("S", 1, kLdLogError, "still goes to debug output");
  ASSERT_EQ(debug_.size(), 1u);
  LdLogWriter::SetLogFolder({});
}

TEST_F(LdLogTest, ConcurrentWritersKeepRecordsWhole) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LdLogWriter::Printf("T", t, kLdLogInfo, "record %d of %d", i, t);
    });
  for (auto& t : ts) t.join();
  std::istringstream lines(ReadAll(LdLogWriter::CurrentFile()));
  std::string l;
  int n = 0;
  while (std::getline(lines, l)) {
    ++n;
    EXPECT_NE(l.find("|record "), std::string::npos) << l;
  }
  EXPECT_EQ(n, 800);
}

// A thread the program leaves running at exit (a sender still waiting on a hung window) may
// write a line while the statics are torn down: the log and the debug output must still be
// there for it. The child exits with the writer going; a sanitizer or a crash fails it.
TEST_F(LdLogTest, LinesWrittenWhileTheProgramExitsAreSafe) {
  SetDebugSink({});
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Debug lines go to standard error: to nowhere here, the exit status tells.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    // Names long enough to live on the heap, so that a use after their end shows.
    LdLogWriter::SetLogFolder(root_ / "written" / "at" / "exit");
    LdLogWriter::SetLogName("a-program-that-is-exiting");
    SetDebugTag("a-program-that-is-exiting");
    SetDebugEnabled(true);
    std::thread([] {
      for (;;) {
        LdLogWriter::Printf("exit", __LINE__, kLdLogInfo, "%s\n", "a line at exit");
        DebugPrintf("%s", "a debug line at exit");
      }
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::exit(0);
  }
  // A sanitizer's report from the writer can hang beside the exit's own leak check.
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 600 && got == 0; ++i) {
    got = ::waitpid(pid, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the exiting child hung for 60 s";
  }
  ASSERT_EQ(got, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}
