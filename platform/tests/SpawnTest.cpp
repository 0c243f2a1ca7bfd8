#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/LastError.h"
#include "platform/Spawn.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

TEST(SpawnTest, CommandLinesSplitLikeTheOriginalRunTime) {
  struct Case {
    const char* line;
    std::vector<std::string> argv;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"player.exe -a  -b", {"player.exe", "-a", "-b"}},
      {"\"C:\\Program Files\\x.exe\" \"two words\"", {"C:\\Program Files\\x.exe", "two words"}},
      {"a\\\\b c\\", {"a\\\\b", "c\\"}},          // backslashes not before a quote stay
      {"a\\\"b", {"a\"b"}},                       // an odd run escapes the quote
      {"\"a\\\\\" b", {"a\\", "b"}},              // an even run halves, the quote ends
      {"\"a\"\"b\" c", {"a\"b", "c"}},            // a doubled quote inside quotes
      {"\"\" x", {"", "x"}},                      // an empty quoted argument is kept
      {"$(id);rm -rf / `x` |y", {"$(id);rm", "-rf", "/", "`x`", "|y"}},  // no shell meaning
      {"\"unterminated arg", {"unterminated arg"}},
  };
  for (auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.argv) << c.line;
}

TEST(SpawnTest, ExitCodesWaitsAndMissingPrograms) {
  pid_t p = SpawnProcess("/bin/sh", {"sh", "-c", "exit 7"});
  ASSERT_GT(p, 0);
  EXPECT_EQ(WaitProcess(p, 10000), 7);

  p = SpawnProcess("/usr/bin/sleep", {"sleep", "5"});
  ASSERT_GT(p, 0);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitProcess(p, 100).has_value());
  EXPECT_EQ(GetLastError(), kWaitTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  ::kill(p, SIGTERM);
  EXPECT_EQ(WaitProcess(p, 10000), 128 + SIGTERM);

  // A missing program fails in the caller, not as a child that exits 127.
  EXPECT_EQ(SpawnProcess("/no/such/program", {}), -1);
  EXPECT_EQ(SpawnProcess("", {}), -1);
  SpawnOptions search;
  search.searchPath = true;
  p = SpawnProcess("true", {"true"}, search);
  ASSERT_GT(p, 0);
  EXPECT_EQ(WaitProcess(p, 10000), 0);
  EXPECT_EQ(SpawnProcess("true", {"true"}), -1);  // without the search, no PATH look-up
}

TEST(SpawnTest, NullStdioGivesTheChildNoInput) {
  SpawnOptions o;
  o.nullStdio = true;
  // cat reads /dev/null: it ends at once instead of waiting on our input.
  pid_t p = SpawnProcess("/bin/cat", {"cat"}, o);
  ASSERT_GT(p, 0);
  EXPECT_EQ(WaitProcess(p, 10000), 0);
}

}  // namespace
