// A run of the demonstration that cannot do its job says why and exits non-zero: its output
// disk runs full mid-run, or another run already uses its folder. Each run is one PC on a
// network namespace of the test's own (nothing reaches the host's network or wall ports).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <wallsim/Wall.h>

namespace fs = std::filesystem;

namespace {

fs::path Bin(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

std::string ReadAll(const fs::path& f) {
  std::ifstream in(f);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs a shell script in new network and mount namespaces, with one adapter as a PC has;
// its exit status (-1 when it did not exit).
int InNamespaces(const std::string& script, const fs::path& scriptFile) {
  std::ofstream(scriptFile) << "set -u\nmount --make-rprivate /\nip link set lo up\n"
                               "ip link add pc0 type veth peer name wire0\nip addr add 10.97.0.1/24 dev pc0\n"
                               "ip link set wire0 up\nip link set pc0 up\n"
                            << script;
  const int status = std::system(("unshare -m -n bash " + scriptFile.string()).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit status a script wrote as "rc=N" into its log; -1 when none.
int RcIn(const std::string& log, const std::string& tag) {
  const size_t at = log.find(tag + "=");
  return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + tag.size() + 1);
}

}  // namespace

// The disk of the output folder runs full once the wall plays: the run stops, names the
// full disk and exits non-zero instead of saying "done" over truncated pictures and logs.
TEST(WallDemoFailTest, FullOutputDiskEndsTheRunWithItsCause) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path out = fs::temp_directory_path() / ("walldemo-full-" + std::to_string(::getpid()));
  fs::remove_all(out);
  fs::create_directories(out);
  const fs::path said = out.string() + ".txt", log = out.string() + ".log";
  const std::string script =
      "mount -t tmpfs -o size=256m tmpfs " + out.string() + "\n" + Bin("walldemo").string() +
      " --one-pc --quick --out " + out.string() + " > " + said.string() +
      " 2>&1 &\np=$!\n"
      // Full as soon as the players play (the content is made and delivered by then).
      "for i in $(seq 1 1200); do grep -q playing " + said.string() +
      " && break; kill -0 $p 2>/dev/null || break; sleep 0.1; done\n"
      "dd if=/dev/zero of=" + out.string() + "/fill bs=1M 2>/dev/null\n"
      "wait $p\necho rc=$? > " + log.string() + "\nls " + out.string() + " >> " + log.string() + "\n";
  ASSERT_EQ(InNamespaces(script, out.string() + ".sh"), 0);
  const std::string text = ReadAll(said), result = ReadAll(log);
  fs::remove(said), fs::remove(log), fs::remove(out.string() + ".sh");
  fs::remove_all(out);
  EXPECT_NE(text.find("playing"), std::string::npos) << text;
  EXPECT_EQ(RcIn(result, "rc"), 1) << text;
  EXPECT_NE(text.find("failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("is full"), std::string::npos) << text;
  EXPECT_EQ(text.find("done:"), std::string::npos) << text;
}

// A second run in a folder a run is using is refused at once, naming the other run; the
// first run goes on, and when it is stopped (Ctrl-C) it says so and exits non-zero too.
TEST(WallDemoFailTest, SecondRunInTheSameFolderIsRefused) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path out = fs::temp_directory_path() / ("walldemo-twice-" + std::to_string(::getpid()));
  fs::remove_all(out);
  const fs::path first = out.string() + ".1", second = out.string() + ".2", log = out.string() + ".log";
  const std::string demo = Bin("walldemo").string() + " --one-pc --quick --out " + out.string();
  const std::string script =
      demo + " > " + first.string() + " 2>&1 &\np=$!\n"
      "for i in $(seq 1 600); do grep -q 'a wall of' " + first.string() + " && break; sleep 0.1; done\n" +
      demo + " > " + second.string() + " 2>&1\necho second=$? > " + log.string() + "\n" +
      "kill -0 $p && echo running >> " + log.string() + "\nkill -INT $p\nwait $p\necho first=$? >> " + log.string() + "\n";
  ASSERT_EQ(InNamespaces(script, out.string() + ".sh"), 0);
  const std::string one = ReadAll(first), two = ReadAll(second), result = ReadAll(log);
  for (const fs::path& f : {first, second, log, fs::path(out.string() + ".sh")}) fs::remove(f);
  fs::remove_all(out);
  EXPECT_EQ(RcIn(result, "second"), 1) << two;
  EXPECT_NE(two.find("another run is using " + out.string()), std::string::npos) << two;
  EXPECT_NE(result.find("running"), std::string::npos) << "the first run went on\n" << one;
  EXPECT_EQ(RcIn(result, "first"), 130) << one;
  EXPECT_NE(one.find("stopped (interrupted)"), std::string::npos) << one;
  EXPECT_EQ(one.find("done:"), std::string::npos) << one;
}

// A folder of one's own content that holds nothing to play ends the run at once, naming the
// folder and why, with a non-zero exit; nothing is started.
TEST(WallDemoFailTest, ContentFolderWithNothingToPlayIsRefused) {
  const fs::path top = fs::temp_directory_path() / ("walldemo-nothing-" + std::to_string(::getpid()));
  fs::remove_all(top);
  fs::create_directories(top / "empty");
  fs::create_directories(top / "other");
  std::ofstream(top / "other" / "readme.txt") << "x";
  std::ofstream(top / "other" / "clip.mp4") << "not a video";
  std::ofstream(top / "afile") << "x";
  const struct {
    const char* dir;
    const char* says;
  } cases[] = {{"missing", "does not exist"},
               {"empty", "is empty"},
               {"other", "holds no video or picture file the player plays"},
               {"afile", "is not a folder"}};
  for (const auto& c : cases) {
    const fs::path said = top / (std::string(c.dir) + ".txt");
    const int status = std::system((Bin("walldemo").string() + " --one-pc --quick --content " + (top / c.dir).string() +
                                    " --out " + (top / "out").string() + " > " + said.string() + " 2>&1")
                                       .c_str());
    const std::string text = ReadAll(said);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.dir << ": " << text;
    EXPECT_NE(text.find("failed: --content: " + (top / c.dir).string() + " " + c.says), std::string::npos)
        << c.dir << ": " << text;
    EXPECT_EQ(text.find("done:"), std::string::npos) << text;
  }
  // The file that looks like a video is named with why it was left out.
  EXPECT_NE(ReadAll(top / "other.txt").find("clip.mp4: does not decode"), std::string::npos) << ReadAll(top / "other.txt");
  fs::remove_all(top);
}
