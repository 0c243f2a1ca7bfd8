/*
 * Runs ProgramLauncher against real system programs and judges it from outside: by the files touch
 * creates, the time a call takes and the lines caught from the debug output. The fixture gives
 * each test an empty scratch directory and removes it afterwards. The tests need sleep, touch and
 * true under /usr/bin.
 */
#include <launchpad/ProgramLauncher.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <platform/DebugOut.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

class ProgramLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory;
    // leftovers under a reused id are cleared first.
    dir_ = fs::temp_directory_path() / ("launcher-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ProgramLauncherTest, CreateProcessStartsAProgramAndWaitsForIt) {
  ProgramLauncher pl;
  fs::path out = dir_ / "made by child";
  // The argument carries a blank and shell characters: it must arrive as one word, unexpanded.
  std::string cmd = "touch \"" + out.string() + "\"";
  auto begin = Clock::now();
  // The child sleeps 300 ms, so a return before 250 ms would mean that nobody waited.
  ASSERT_TRUE(pl.CreateProcessW("/usr/bin/sleep", "sleep 0.3", 0, true));
  EXPECT_GE(Clock::now() - begin, 250ms);
  ASSERT_TRUE(pl.CreateProcessW("/usr/bin/touch", cmd, 0, true));
  EXPECT_TRUE(fs::exists(out));
  // A shell would expand $(id) even inside double quotes, and the file of this literal name would
  // be missing.
  fs::path odd = dir_ / "$(id);x";
  ASSERT_TRUE(pl.CreateProcessW("/usr/bin/touch", "touch \"" + odd.string() + "\"", 0, true));
  EXPECT_TRUE(fs::exists(odd));
}

TEST_F(ProgramLauncherTest, CreateProcessRefusesEmptyTextsAndTriesAMissingProgramThreeTimes) {
  std::mutex m;
  std::vector<std::string> lines;
  // The sink refers to locals of this test, so it is replaced before they go.
  plat::SetDebugSink([&](std::string_view l) {
    std::lock_guard<std::mutex> g(m);
    lines.emplace_back(l);
  });
  ProgramLauncher pl;
  EXPECT_FALSE(pl.CreateProcessW("/usr/bin/true", "", 0, false));
  EXPECT_FALSE(pl.CreateProcessW("", "true", 0, false));
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_TRUE(lines.empty());
  }
  auto begin = Clock::now();
  EXPECT_FALSE(pl.CreateProcessW((dir_ / "no-such-program").string(), "no-such-program", 0, true));
  EXPECT_LT(Clock::now() - begin, 5s);
  plat::SetDebugSink({});
  std::lock_guard<std::mutex> g(m);
  int attempts = 0;
  // Adds one for each line that mentions an attempt.
  for (auto& l : lines) attempts += l.find("attempt") != std::string::npos;
  EXPECT_EQ(attempts, 3);
}

TEST_F(ProgramLauncherTest, CreateProcessWithoutWaitReturnsAtOnce) {
  ProgramLauncher pl;
  auto begin = Clock::now();
  ASSERT_TRUE(pl.CreateProcessW("/usr/bin/sleep", "sleep 2", 0, false));
  // The bound lies below the child's 2 s, so a call that waited would fail here.
  EXPECT_LT(Clock::now() - begin, 1500ms);
}

TEST_F(ProgramLauncherTest, ShellFormRunsAProgramWithParametersAndWaits) {
  ProgramLauncher pl;
  fs::path out = dir_ / "shell form";
  auto begin = Clock::now();
  ASSERT_TRUE(pl.ShellExecuteW("touch", "\"" + out.string() + "\"", true, ProgramLauncher::kSwHide));
  auto took = Clock::now() - begin;
  EXPECT_TRUE(fs::exists(out));
  // A program that ends at once still costs one 500 ms pause.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 5s);
  // Empty parameters are fine here, unlike an empty command line for CreateProcessW.
  EXPECT_TRUE(pl.ShellExecuteW("/usr/bin/true", "", false, ProgramLauncher::kSwShowNormal));
  EXPECT_FALSE(pl.ShellExecuteW((dir_ / "missing").string(), "", true, 0));
  EXPECT_FALSE(pl.ShellExecuteW("", "", false, 0));
}

}  // namespace
