/*
 * Runs SystemMgr and ProcessInfo against real processes, files and commands of the PC. Each
 * fixture test works in a temporary folder of its own, and the processes to be found or killed are
 * copies of sleep under a name made from the test's pid, so nothing else on the PC matches.
 * Children are kept in a list that TearDown kills and reaps before the folder goes. Run as root,
 * some tests also use uid 65534, to check what happens with another user's process or with a user
 * who lacks permission.
 */
#include <hostkit/ProcessInfo.h>
#include <hostkit/SystemMgr.h>
#include <platform/DebugOut.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace {

class SystemMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/tl-sysmgr-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    // mkdtemp makes the folder for its owner only. Others need to read and enter it, or a child
    // running as uid 65534 could not reach the program inside.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    for (pid_t p : kids_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    // With an error code, remove_all reports a failure there instead of throwing out of the
    // cleanup.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A program of a name no other process has: a copy of sleep.
  fs::path UniqueProgram() {
    fs::path p = dir_ / ("tlsleep" + std::to_string(::getpid()));
    fs::copy_file("/bin/sleep", p);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                           fs::perms::group_read | fs::perms::others_read);
    return p;
  }
  // Starts program with args, as another user when uid >= 0.
  pid_t Start(const fs::path& program, const std::string& arg, int uid = -1) {
    // Returns the child's pid once its image name is that of the program, or after about 2.5 s
    // (500 tries of 5 ms) without a failure of its own.
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group goes first: after setuid the process is no longer root and could not change it.
      if (uid >= 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(9);
      ::execl(program.c_str(), program.c_str(), arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(8);
    }
    // Listed before the wait, so TearDown ends the child however the wait turns out.
    kids_.push_back(pid);
    // Running the program (not the forked copy of the test) before it is looked for.
    for (int i = 0; i < 500 && ProcessInfo::ImageName(pid) != program.filename().string(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pid;
  }
  // Polls for up to about 2 s (200 tries of 10 ms). True also means the child has been reaped, so
  // a second call for the same pid returns false.
  static bool Ended(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Write(const fs::path& p, size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  }

  fs::path dir_;
  // A test that reaps a child itself takes it off this list, see the SIGKILL test.
  std::vector<pid_t> kids_;
};

TEST_F(SystemMgrTest, ProcessesFoundAndEndedByNameAndCommandLine) {
  fs::path prog = UniqueProgram();
  std::string name = prog.filename().string();
  pid_t a = Start(prog, "301");
  pid_t b = Start(prog, "302");
  pid_t c = Start(prog, "303");
  // Only root can start a process as another user. Otherwise foreign is -1 and the checks on it
  // are left out.
  pid_t foreign = ::geteuid() == 0 ? Start(prog, "304", 65534) : -1;

  ProcessInfo info;
  // The made-up 12345 must be gone afterwards: the call replaces the list and doesn't append to
  // it.
  std::vector<unsigned long> ids = {12345};
  info.GetProcessIDs(name, ids);
  std::vector<unsigned long> want = {static_cast<unsigned long>(a), static_cast<unsigned long>(b),
                                     static_cast<unsigned long>(c)};
  if (foreign > 0) want.push_back(static_cast<unsigned long>(foreign));
  // The ids are expected in ascending order. Pids can wrap around, so the order of starting is not
  // enough.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  // The name has to match in full, with no allowance for an .exe ending, and no match empties the
  // list.
  info.GetProcessIDs(name + ".exe", ids);
  EXPECT_TRUE(ids.empty());

  std::string line;
  // The result is a size at two bytes a character, without a terminator. The 4 is " 301": a
  // program path of 33 characters gives 2 * 37 = 74.
  EXPECT_EQ(info.GetCommandLineString(a, &line), static_cast<int>(2 * (prog.string().size() + 4)));
  EXPECT_EQ(line, prog.string() + " 301");
  // A string that already holds text is refused: 0 comes back and the text stays.
  std::string notEmpty = "x";
  EXPECT_EQ(info.GetCommandLineString(a, &notEmpty), 0);
  EXPECT_EQ(notEmpty, "x");

  SystemMgr sys;
  EXPECT_TRUE(sys.IsProcessesAlive(name, prog.string() + " 302"));
  EXPECT_FALSE(sys.IsProcessesAlive(name, prog.string() + " 999"));
  // Nothing matches: no success.
  EXPECT_FALSE(sys.KillProcesseByCmdLine(name, prog.string() + " 999"));
  // An empty command line matches no process; it doesn't stand for all of that name.
  EXPECT_FALSE(sys.KillProcesseByCmdLine(name, ""));
  // By command line: only that one, case ignored.
  std::string upper = prog.string() + " 302";
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(sys.KillProcesseByCmdLine(name, upper));
  EXPECT_TRUE(Ended(b));
  // Signal 0 delivers nothing and only asks whether the pid exists.
  EXPECT_EQ(::kill(a, 0), 0);
  // By name: the rest of ours; the other user's process stays.
  EXPECT_TRUE(sys.KillProcesses(name));
  EXPECT_TRUE(Ended(a));
  EXPECT_TRUE(Ended(c));
  if (foreign > 0) {
    EXPECT_EQ(::kill(foreign, 0), 0) << "another user's process was touched";
    EXPECT_FALSE(sys.KillProcesses(name));  // only a foreign one is left
    EXPECT_EQ(::kill(foreign, 0), 0);
  }
  EXPECT_FALSE(sys.KillProcesses("no-such-program-" + std::to_string(::getpid())));
}

TEST_F(SystemMgrTest, ProcessThatIgnoresTheRequestIsKilled) {
  // A program that ignores SIGTERM: the copy of sleep run with SIGTERM ignored.
  fs::path prog = UniqueProgram();
  // Forked by hand because Start() can't set a signal up before the exec. An ignored signal stays
  // ignored across exec, while a handler would be reset.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGTERM, SIG_IGN);
    ::execl(prog.c_str(), prog.c_str(), "60", static_cast<char*>(nullptr));
    ::_exit(8);
  }
  kids_.push_back(pid);
  // SIGTERM is ignored before the exec, so once the new image name shows, the program is sure to
  // ignore it.
  for (int i = 0; i < 500 && ProcessInfo::ImageName(pid) != prog.filename().string(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SystemMgr sys;
  EXPECT_TRUE(sys.KillProcesses(prog.filename().string()));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The pid is reaped and its number may be given out again, so TearDown must not signal it.
  kids_.clear();
}

TEST_F(SystemMgrTest, FolderSizeDeletionAndSearch) {
  fs::path tree = dir_ / "tree";
  Write(tree / "a.bin", 1000);
  Write(tree / "sub" / "b.bin", 2345);
  Write(tree / "sub" / "deeper" / "c.bin", 7);
  Write(tree / ".hidden", 11);
  fs::path outside = dir_ / "outside";
  Write(outside / "keep.bin", 5000);
  // The link serves two checks: following it would add 5000 to the size and would later delete
  // keep.bin.
  fs::create_directory_symlink(outside, tree / "sub" / "link");

  SystemMgr sys;
  // 3363 bytes, the hidden file included.
  EXPECT_EQ(sys.GetFolderSize(tree.string()), 1000 + 2345 + 7 + 11);  // the link is not followed
  EXPECT_EQ(sys.GetFolderSize((dir_ / "missing").string()), 0);
  EXPECT_EQ(sys.GetFolderSize(""), 0);

  struct Case {
    const char* pattern;
    const char* text;
    bool found;
    const char* name;
  } cases[] = {
      {"*.*", "bin", true, "a.bin"},  {"*", "hidd", true, ".hidden"}, {"*.*", "su", false, ""},  // folders skipped
      {"*.bin", ".b", true, "a.bin"}, {"*.txt", "a", false, ""},
  };
  // A file has to match the pattern and also contain the text: a.bin contains "a" but is no *.txt,
  // and "su" is only in the name of a folder.
  for (const auto& c : cases) {
    std::string found = "none";
    EXPECT_EQ(sys.FindFirstFileNameWithExtension((tree / c.pattern).string(), c.text, &found), c.found) << c.pattern;
    if (c.found) {
      EXPECT_EQ(found, c.name);
    }
  }
  Write(dir_ / "find" / "Lumetra_Intro_Cube.wmv", 1);
  std::string found;
  EXPECT_TRUE(sys.FindFirstFileNameWithExtension((dir_ / "find" / "*.*").string(), "Intro", &found));
  EXPECT_EQ(found, "Lumetra_Intro_Cube.wmv");

  // The *.* at the end stands for the folder itself too: tree is gone afterwards, not just
  // emptied.
  EXPECT_TRUE(sys.DeleteDirectoryR((tree / "*.*").string()));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(outside / "keep.bin")) << "deletion followed a link";
  EXPECT_FALSE(sys.DeleteDirectoryR((dir_ / "missing" / "*.*").string()));
  EXPECT_FALSE(sys.DeleteDirectoryR(""));
}

// A file that can't be deleted makes the whole deletion fail, and the rest still goes.
TEST_F(SystemMgrTest, DeletionThatFailsIsReported) {
  fs::path tree = dir_ / "ro";
  Write(tree / "locked" / "kept.bin", 10);
  Write(tree / "gone.bin", 10);
  // Root may delete anything: the deletion then runs as another user who owns the tree.
  const bool asOther = ::geteuid() == 0;
  if (asOther) {
    for (const fs::path& p : {tree, tree / "locked", tree / "locked" / "kept.bin", tree / "gone.bin"}) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
  }
  // Deleting a file takes write permission on its folder, not on the file. Without it kept.bin has
  // to stay.
  fs::permissions(tree / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  // Done in a child because giving up root can't be undone, and the test still needs its rights
  // afterwards.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (asOther && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(9);
    // The exit code is turned round: 0 when the deletion reports failure, as wanted, and 1 when it
    // reports success. 9 means the user could not be changed.
    SystemMgr sys;
    ::_exit(sys.DeleteDirectoryR((tree / "*.*").string()) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a failed deletion was reported as success";
  EXPECT_TRUE(fs::exists(tree / "locked" / "kept.bin"));
  EXPECT_FALSE(fs::exists(tree / "gone.bin"));
  // Without write permission back on the folder, TearDown could not remove it unless run as root.
  fs::permissions(tree / "locked", fs::perms::owner_all);
}

TEST_F(SystemMgrTest, ExecuteCommandRunsWithoutShellInItsFolder) {
  SystemMgr sys;
  auto t0 = std::chrono::steady_clock::now();
  // The relative name ends up in dir_, so the second argument is the working folder of the
  // program.
  EXPECT_TRUE(sys.ExecuteCommand("/usr/bin/touch created.txt", dir_.string()));
  EXPECT_TRUE(fs::exists(dir_ / "created.txt"));
  // Shell syntax is nothing but arguments.
  EXPECT_TRUE(sys.ExecuteCommand("/usr/bin/touch \"a;b\" $(x)", dir_.string()));
  EXPECT_TRUE(fs::exists(dir_ / "a;b"));
  EXPECT_TRUE(fs::exists(dir_ / "$(x)"));
  // The wait ends with the program: two short commands stay well below the time the sleep further
  // down takes.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(sys.ExecuteCommand("/no/such/program", ""));
  EXPECT_FALSE(sys.ExecuteCommand("", ""));
  // A program that keeps running: true after the wait.
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(sys.ExecuteCommand("/bin/sleep 5"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3900));
}

// A bare program name is found in PATH; with a folder the program lies in that folder.
TEST_F(SystemMgrTest, ExecuteCommandFindsProgramsInPath) {
  SystemMgr sys;
  EXPECT_TRUE(sys.ExecuteCommand("true"));
  const fs::path made = dir_ / "from-path.txt";
  EXPECT_TRUE(sys.ExecuteCommand("touch \"" + made.string() + "\""));
  EXPECT_TRUE(fs::exists(made));
  EXPECT_FALSE(sys.ExecuteCommand("tl-no-such-program-here"));
  // With a folder given, PATH is not searched, although the same name was found there above.
  EXPECT_FALSE(sys.ExecuteCommand("true", dir_.string()));  // no "true" in the folder
  fs::copy_file("/bin/touch", dir_ / "mytouch");
  EXPECT_TRUE(sys.ExecuteCommand("mytouch here.txt", dir_.string()));
  EXPECT_TRUE(fs::exists(dir_ / "here.txt"));
  // A file of the name that is no program is not started.
  std::ofstream(dir_ / "script") << "touch ran.txt\n";
  // The file may be executed but has no interpreter line, so exec refuses it. A fallback to a
  // shell would run it and create ran.txt.
  fs::permissions(dir_ / "script", fs::perms::owner_all);
  EXPECT_FALSE(sys.ExecuteCommand("script", dir_.string()));
  EXPECT_FALSE(fs::exists(dir_ / "ran.txt"));
}

TEST_F(SystemMgrTest, FactsOfThePc) {
  SystemMgr sys;
  EXPECT_TRUE(sys.GetSystemMessageStatus());
  std::string name;
  int length = 0;
  ASSERT_TRUE(sys.GetHostname(&name, &length, true));
  EXPECT_LE(name.size(), 15u);
  // This length leaves out the terminator.
  EXPECT_EQ(static_cast<size_t>(length), name.size());
  for (char ch : name) EXPECT_FALSE(ch >= 'a' && ch <= 'z');
  uint64_t total = 0, avail = 0;
  // The result is the memory load in percent.
  int load = sys.GetMemoryStatus(total, avail);
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);
  EXPECT_GT(total, avail);
  EXPECT_FALSE(sys.SetFirewallExcetion(""));
  EXPECT_FALSE(sys.SetFirewallExcetion("Tilora"));  // nothing of the kind here, said so
}

}  // namespace
