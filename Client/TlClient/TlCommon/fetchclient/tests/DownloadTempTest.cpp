// Temporaries of downloads: a download client killed part-way leaves its temporary, the
// next start of one removes it (and nothing that is not such a leftover), and a complete
// file is renamed into place and its folder synced before success is told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "DownloadServer.h"
#include "fetchclient/DownloadTemp.h"
#include "fetchclient/FileReceiver.h"

namespace fs = std::filesystem;
using tltest::DownloadServer;

namespace {

constexpr uint64_t kClipBytes = 256 * 1024;
constexpr int kClipRate = 256 * 1024;  // bytes a second: a second a file, so a kill lands part-way
constexpr int kKills = 20;
constexpr auto kPatience = std::chrono::seconds(60);

void WriteSeeded(const fs::path& p, uint64_t size, uint64_t seed) {
  fs::create_directories(p.parent_path());
  std::mt19937_64 g(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(g());
  std::ofstream(p, std::ios::binary) << data;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> LinesOf(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool WaitUntil(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Every download temporary below root (links neither followed nor entered), by path.
std::set<fs::path> TempsBelow(const fs::path& root) {
  std::set<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    pid_t pid = 0;
    if (DownloadTemp::ParseName(it->path().filename().string(), pid)) out.insert(it->path());
  }
  return out;
}

// One run of the download client program.
class ChildDownload {
 public:
  ChildDownload(int port, const std::string& folder, const std::string& file, const fs::path& local,
                const fs::path& log) {
    fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "fetchclient_child";
    std::vector<std::string> args = {exe.string(), std::to_string(port), folder, file, local.string(), log.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Its debug lines go beside its step log, for a failure's reader.
    std::string err = log.string() + ".stderr";
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ChildDownload() { Kill(); }
  pid_t Pid() const { return pid_; }
  // Its temporary in folder, if it has one there now.
  std::optional<fs::path> Temp(const fs::path& folder) const {
    std::string prefix = ".dl-" + std::to_string(pid_ < 0 ? -pid_ : pid_) + "-";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind(prefix, 0) == 0) return it->path();
    return std::nullopt;
  }
  bool Exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = st;
    pid_ = -pid_;
    return true;
  }
  // Exit status once it ended by itself; -1 when it was killed or is not reaped.
  int ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = st;
    pid_ = -pid_;
  }
  bool Wait() { return WaitUntil([&] { return Exited(); }); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

class DownloadTempTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("tl_fetchtemp_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "server");
    repo_ = dir_ / "repo";
  }
  void TearDown() override {
    SetDownloadFileOpHook({});
    fs::remove_all(dir_);
  }
  fs::path dir_, repo_;
};

}  // namespace

// Twenty download clients killed at seeded random points of their files, in two content
// folders; then the next start of a client (a download into a third folder) leaves none of
// their temporaries, keeps every file that is not such a leftover, and syncs the folder
// of its own file after renaming it into place, before it reports success.
TEST_F(DownloadTempTest, KilledDownloadsLeaveNoTemporaryAfterTheNextStart) {
  const char* folders[] = {"f", "g"};
  for (int k = 0; k < kKills; ++k)
    WriteSeeded(dir_ / "server" / folders[k % 2] / ("clip" + std::to_string(k) + ".bin"), kClipBytes, 100 + k);
  WriteSeeded(dir_ / "server" / "h" / "final.bin", kClipBytes, 7);
  WriteSeeded(dir_ / "server" / "h" / "slow.bin", 4 * kClipBytes, 8);
  DownloadServer server(dir_ / "server", dir_ / "events.txt", {"--rate", std::to_string(kClipRate)});
  ASSERT_GT(server.Port(), 0) << "reference server did not start";

  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> point(0.0, 0.9);
  SCOPED_TRACE("kill points from seed " + std::to_string(seed));
  int leftAfterKill = 0;
  pid_t deadPid = 0;
  for (int k = 0; k < kKills; ++k) {
    const fs::path local = repo_ / folders[k % 2];
    const std::string name = "clip" + std::to_string(k) + ".bin";
    const auto at = static_cast<uintmax_t>(point(rng) * kClipBytes);
    ChildDownload child(server.Port(), folders[k % 2], name, local, dir_ / ("kill" + std::to_string(k) + ".log"));
    ASSERT_GT(child.Pid(), 0);
    // Killed once its temporary holds `at` bytes (or ended by itself on a slow machine).
    ASSERT_TRUE(WaitUntil([&] {
      if (child.Exited()) return true;
      auto t = child.Temp(local);
      std::error_code ec;
      return t && fs::file_size(*t, ec) >= at && !ec;
    })) << "download " << k << " neither wrote " << at << " bytes nor ended";
    pid_t pid = child.Pid();
    child.Kill();
    if (pid > 0) {
      deadPid = pid;
      if (child.Temp(local)) ++leftAfterKill;
    }
    // Each start removed what the kills before it left: one leftover at most.
    EXPECT_LE(TempsBelow(repo_).size(), 1u) << "after kill " << k;
  }
  // The kills land while the files are written (a second each at this rate).
  EXPECT_GT(leftAfterKill, 0);
  ASSERT_GT(deadPid, 0);

  // A second server, slower still, for a download that runs on through the next start.
  DownloadServer slowServer(dir_ / "server", dir_ / "events-slow.txt", {"--rate", "8192"});
  ASSERT_GT(slowServer.Port(), 0);
  ChildDownload live(slowServer.Port(), "h", "slow.bin", repo_ / "h", dir_ / "live.log");
  ASSERT_TRUE(WaitUntil([&] { return live.Temp(repo_ / "h").has_value() || live.Exited(); }));
  ASSERT_TRUE(live.Temp(repo_ / "h").has_value()) << "the slow download ended early";
  const fs::path liveTemp = *live.Temp(repo_ / "h");

  // What is not the leftover of a download of ours stays: names of other shapes, links
  // (and what they point to), folders, another live process's file, another user's file,
  // and anything behind a link to a folder outside the repository.
  const std::string dead = std::to_string(deadPid);
  WriteSeeded(dir_ / "outside" / "target.bin", 10, 1);
  WriteSeeded(dir_ / "outside" / (".dl-" + dead + "-3.part"), 10, 2);
  struct Keep {
    fs::path path;
    std::function<void(const fs::path&)> make;
  };
  auto file = [](const fs::path& p) { WriteSeeded(p, 1000, 3); };
  std::vector<Keep> keep = {
      {repo_ / "f" / ".dl-x-1.part", file},
      {repo_ / "f" / (".dl-" + dead + "-1.part.old"), file},
      {repo_ / "f" / ("a.dl-" + dead + "-1.part"), file},
      {repo_ / "f" / (".dl-" + std::to_string(getpid()) + "-4.part"), file},  // this test runs
      {repo_ / "f" / (".dl-" + dead + "-7.part"),
       [&](const fs::path& p) { fs::create_symlink(dir_ / "outside" / "target.bin", p); }},
      {repo_ / "g" / (".dl-" + dead + "-8.part"), [](const fs::path& p) { fs::create_directories(p); }},
      {repo_ / "linked", [&](const fs::path& p) { fs::create_directory_symlink(dir_ / "outside", p); }},
  };
  if (::geteuid() == 0)
    keep.push_back({repo_ / "g" / (".dl-" + dead + "-9.part"), [](const fs::path& p) {
                      WriteSeeded(p, 1000, 4);
                      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                    }});
  for (auto& k : keep) k.make(k.path);
  // A leftover of a killed download in a folder no later download goes to.
  WriteSeeded(repo_ / "g" / (".dl-" + dead + "-5.part"), 1000, 5);
  const std::set<fs::path> leftovers = [&] {
    std::set<fs::path> s = TempsBelow(repo_);
    s.erase(liveTemp);
    for (auto& k : keep) s.erase(k.path);
    return s;
  }();
  ASSERT_FALSE(leftovers.empty());

  // The next start.
  const fs::path log = dir_ / "next.log";
  ChildDownload next(server.Port(), "h", "final.bin", repo_ / "h", log);
  ASSERT_TRUE(next.Wait());
  EXPECT_EQ(next.ExitCode(), 0) << Slurp(log.string() + ".stderr");
  EXPECT_EQ(Slurp(repo_ / "h" / "final.bin"), Slurp(dir_ / "server" / "h" / "final.bin"));

  for (auto& p : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p << " was left";
  EXPECT_TRUE(fs::exists(liveTemp)) << "the temporary of a running download went";
  for (auto& k : keep) EXPECT_TRUE(fs::exists(fs::symlink_status(k.path))) << k.path << " went";
  EXPECT_EQ(Slurp(dir_ / "outside" / "target.bin").size(), 10u);
  EXPECT_TRUE(fs::exists(dir_ / "outside" / (".dl-" + dead + "-3.part")));
  std::set<fs::path> remaining = TempsBelow(repo_);
  for (auto& k : keep) remaining.erase(k.path);
  remaining.erase(liveTemp);
  EXPECT_TRUE(remaining.empty()) << remaining.size() << " temporaries left, first " << *remaining.begin();

  // Its own file: renamed into place, then its folder synced, then success reported.
  std::vector<std::string> steps = LinesOf(log);
  auto find = [&](const std::string& line, size_t from = 0) {
    for (size_t i = from; i < steps.size(); ++i)
      if (steps[i] == line) return i;
    return steps.size();
  };
  size_t renamed = find("rename " + (repo_ / "h" / "final.bin").string());
  size_t synced = find("syncfolder " + (repo_ / "h").string(), renamed + 1);
  size_t done = find("done final.bin 0");
  EXPECT_LT(renamed, steps.size());
  EXPECT_LT(synced, done) << "no folder sync between the rename and success";
  for (auto& p : leftovers) EXPECT_LT(find("remove " + p.string()), renamed) << p;

  live.Kill();
}

// Each file step of a download that fails makes the download fail: the file already there
// stays whole unless the new one took its name, and no temporary is left behind. A
// resumed download, written in place, syncs the file and its folder too.
TEST_F(DownloadTempTest, AFailedFileStepFailsTheDownload) {
  WriteSeeded(dir_ / "server" / "f" / "a.bin", 50000, 11);
  const std::string fresh = Slurp(dir_ / "server" / "f" / "a.bin");
  DownloadServer server(dir_ / "server", dir_ / "events.txt");
  ASSERT_GT(server.Port(), 0);
  const fs::path local = repo_ / "f" / "a.bin";
  struct Case {
    const char* failAt;  // step that fails with EIO; "" for none
    FileType type;
    bool keepOld;        // a file is there before
    int result;
    const char* after;   // "old", "new" or "none"
    std::vector<std::string> steps;
  } cases[] = {
      {"", FileTypeContent, true, kDownloadDone, "new", {"create", "fsync", "rename", "syncfolder"}},
      {"fsync", FileTypeContent, true, kDownloadFailed, "old", {"create", "fsync"}},
      {"rename", FileTypeContent, true, kDownloadFailed, "old", {"create", "fsync", "rename"}},
      {"syncfolder", FileTypeContent, true, kDownloadFailed, "new", {"create", "fsync", "rename", "syncfolder"}},
      {"create", FileTypeContent, true, kDownloadFailed, "old", {"create"}},
      {"", FileTypeResume, false, kDownloadDone, "new", {"fsync", "syncfolder"}},
      {"syncfolder", FileTypeResume, false, kDownloadFailed, "new", {"fsync", "syncfolder"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(repo_);
    if (c.keepOld) WriteSeeded(local, 1234, 12);
    const std::string old = c.keepOld ? Slurp(local) : "";
    std::vector<std::string> seen;
    SetDownloadFileOpHook([&](std::string_view op, const fs::path&) {
      seen.emplace_back(op);
      return op == c.failAt ? EIO : 0;
    });
    FileReceiver r("127.0.0.1", static_cast<unsigned short>(server.Port()));
    r.SetNetAddr("001122AABBCC");
    EXPECT_EQ(r.GetFileFromServer("f", "a.bin", (repo_ / "f").string(), "a.bin", c.type, nullptr), c.result)
        << c.failAt << " " << c.type;
    SetDownloadFileOpHook({});
    EXPECT_EQ(seen, c.steps) << c.failAt << " " << c.type;
    std::string after = !fs::exists(local) ? "none" : Slurp(local) == fresh ? "new" : Slurp(local) == old ? "old" : "?";
    EXPECT_EQ(after, c.after) << c.failAt << " " << c.type;
    EXPECT_TRUE(TempsBelow(repo_).empty()) << c.failAt << " " << c.type;
  }
}

TEST(DownloadTempName, OnlyOurShape) {
  struct Case {
    const char* name;
    bool ours;
    pid_t pid;
  } cases[] = {{".dl-123-0.part", true, 123},  {".dl-1-99999.part", true, 1}, {".dl-0-1.part", false, 0},
               {".dl--1.part", false, 0},      {".dl-12-.part", false, 0},    {".dl-12-3.part.x", false, 0},
               {"x.dl-12-3.part", false, 0},   {".dl-1a-3.part", false, 0},   {".dl-12-3-4.part", false, 0},
               {".dl-99999999999-1.part", false, 0}, {".dl-.part", false, 0}};
  for (const Case& c : cases) {
    pid_t pid = 0;
    EXPECT_EQ(DownloadTemp::ParseName(c.name, pid), c.ours) << c.name;
    if (c.ours) EXPECT_EQ(pid, c.pid) << c.name;
  }
}
