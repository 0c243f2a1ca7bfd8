// The demonstration wall for half an hour: every player keeps running with flat resident
// memory and open files. Long, so it runs only when WALLDEMO_SOAK_MINUTES is set.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <wallsim/Wall.h>

namespace fs = std::filesystem;

// Runs walldemo as a child process, then judges it by its exit status and by the text of the
// soak.txt it leaves in the output folder.
TEST(WallSoakTest, FourPlayersKeepMemoryAndOpenFilesFlat) {
  const char* minutes = std::getenv("WALLDEMO_SOAK_MINUTES");
  // atoi gives 0 for text without a leading number, so "abc" skips like "0" does, while "30x"
  // counts as 30.
  if (minutes == nullptr || std::atoi(minutes) < 1) GTEST_SKIP() << "set WALLDEMO_SOAK_MINUTES (30 for the full run)";
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path out = fs::temp_directory_path() / ("walldemo-soak-" + std::to_string(::getpid()));
  fs::remove_all(out);
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path() / "walldemo";
  const std::string cmd = bin.string() + " --soak-minutes " + std::to_string(std::atoi(minutes)) + " --out " +
                          out.string() + " 2>&1";
  int status = std::system(cmd.c_str());
  std::ifstream in(out / "soak.txt");
  std::stringstream report;
  report << in.rdbuf();
  std::printf("%s", report.str().c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << report.str();
  // A missing soak.txt leaves the report empty, which passes this check; the search for PC 4 below
  // is what fails then.
  EXPECT_EQ(report.str().find("GROWING"), std::string::npos) << report.str();
  EXPECT_NE(report.str().find("PC 4:"), std::string::npos) << report.str();
  // Failed EXPECTs still get here, so the printed report is what remains of such a run.
  fs::remove_all(out);
}
