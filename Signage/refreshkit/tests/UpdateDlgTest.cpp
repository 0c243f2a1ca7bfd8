// The updater's status dialog on a virtual display with scripted workers: the kill and
// step lines as they appear on the screen, the choice of run, the recovery after a failed
// copy, the run that goes on after an unreadable write filter, the Cancel button during a
// run; and the real program's single instance.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../skinkit/tests/ChildProcess.h"
#include "../../skinkit/tests/VirtualDisplay.h"
#include "UpdateDlg.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Goes by the running binary, not the working folder, so refreshkit_scripted and refreshkit are
// found beside it wherever the tests are started from.
fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

using skintest::Child;
using skintest::RunTool;

// Left and top lie inside the rectangle, right and bottom just outside it, as the pixel loops in
// ShotWithLines read them.
struct Rect {
  int l, t, r, b;
};
// The window's x and y are screen positions, while cancel and lines count from the window's own
// corner. ClickCancel therefore adds x and y, and ShotWithLines crops its picture to the window so
// that the line rectangles fit unchanged.
struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
  Rect cancel{};
  Rect lines[8]{};
};

// The order must stay that of the "geom" report: 4 numbers for the window, 4 for the button and 8
// x 4 = 32 for the lines. A shorter or empty line fails the stream and gives false.
bool ParseGeometry(const std::string& line, Geometry& g) {
  std::istringstream in(line);
  std::string word;
  in >> word >> g.x >> g.y >> g.w >> g.h >> g.cancel.l >> g.cancel.t >> g.cancel.r >> g.cancel.b;
  for (auto& r : g.lines) in >> r.l >> r.t >> r.r >> r.b;
  return static_cast<bool>(in);
}

// The eight lines of a "msg" report.
std::vector<std::string> LinesOf(const std::string& msg) {
  std::vector<std::string> out;
  size_t pos = msg.find(" | ");
  while (pos != std::string::npos) {
    // Searching on from pos + 3, just past the separator, keeps empty lines: in " |  | x" the next
    // separator starts at 3, so the piece between has length 3 - 0 - 3 = 0 and goes in as "". The
    // last piece has no separator after it and runs to the end.
    size_t next = msg.find(" | ", pos + 3);
    out.push_back(msg.substr(pos + 3, next == std::string::npos ? std::string::npos : next - pos - 3));
    pos = next;
  }
  return out;
}

int StatusOf(const fs::path& file) { return refreshkit::ReadUpdateStatus(file); }

// The program under test runs as a child process. A test steers it through the files under dir_
// and sees it through its output, the status file and the screen.
class UpdateDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("updatedlg" + std::to_string(::getpid()));
    // The pid in the name keeps test processes running side by side apart; a folder left by an
    // earlier process with the same pid would bring old scripts or a set status into the test.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "prog");
    fs::create_directories(dir_ / "scripts");
    ::setenv("TILORA_ROOT", (dir_ / "root").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TILORA_ROOT");
    fs::remove_all(dir_);
  }
  // False makes a test skip instead of fail, since without these tools there is neither a click
  // nor a picture.
  bool NeedDisplay() {
    for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/import"})
      if (access(tool, X_OK) != 0) return false;
    return !skintest::VirtualDisplay().empty();
  }
  // The dialog starts no update without this file, but the scripted worker never opens it, so two
  // bytes will do for a package.
  void Package() {
    fs::create_directories(dir_ / "prog" / "update");
    std::ofstream(dir_ / "prog" / "update" / "SoftwareDownload.zip") << "PK";
  }
  // The temporary stream closes at the end of the statement, so the whole script is on disk before
  // Start launches the program that reads it.
  void Script(const char* name, const std::string& lines) { std::ofstream(dir_ / "scripts" / name) << lines; }
  bool Start(Child& c) {
    return c.Start({(BinDir() / "refreshkit_scripted").string(), (dir_ / "prog").string(), status().string(),
                    (dir_ / "scripts").string()});
  }
  fs::path status() const { return dir_ / "status.dat"; }

  // A picture of the dialog once every non-empty line has ink where it should; kept
  // beside the test binary under refreshkit_shots/ for a look by eye.
  ::testing::AssertionResult ShotWithLines(const Geometry& g, const std::vector<std::string>& lines,
                                           const std::string& name) {
    const fs::path shots = BinDir() / "refreshkit_shots";
    fs::create_directories(shots);
    const fs::path file = shots / (name + ".png");
    std::string missing;
    // The window may paint later than it reports, so the picture is taken again up to 40 times
    // with 0.1 s between, at least 4 s in all, before the lines count as missing.
    for (int attempt = 0; attempt < 40; ++attempt) {
      // Without this, a picture from an earlier attempt or an earlier test run could be taken for
      // the new one.
      fs::remove(file);
      if (RunTool({"/usr/bin/import", "-display", skintest::VirtualDisplay(), "-window", "root", "-crop",
                   std::to_string(g.w) + "x" + std::to_string(g.h) + "+" + std::to_string(g.x) + "+" +
                       std::to_string(g.y),
                   "PNG24:" + file.string()}) != 0)
        return ::testing::AssertionFailure() << "import failed";
      cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
      // Cairo reports a failed load through the surface's status, not a null pointer, and the
      // failed surface is given back like a good one.
      if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return ::testing::AssertionFailure() << "unreadable screenshot";
      }
      missing.clear();
      for (size_t i = 0; i < lines.size() && i < 8; ++i) {
        // The text colour is nearly black; the skin behind the lines is light.
        int ink = 0;
        const Rect& r = g.lines[i];
        // The extra bounds matter when the window reaches past the edge of the screen: the cropped
        // picture is then smaller than the window, and reading on would leave its pixel data.
        for (int y = r.t; y < r.b && y < cairo_image_surface_get_height(s); ++y)
          for (int x = r.l; x < r.r && x < cairo_image_surface_get_width(s); ++x) {
            // The stride counts bytes, so the row is found on the byte pointer first and only then
            // indexed in 32-bit pixels, with red, green and blue in the low 24 bits.
            const uint32_t p = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) +
                                                                 y * cairo_image_surface_get_stride(s))[x];
            if (((p >> 16) & 0xFF) < 80 && ((p >> 8) & 0xFF) < 80 && (p & 0xFF) < 80) ++ink;
          }
        // Checked both ways: a line with text needs more than 20 dark pixels, and an empty one
        // must not have them, so text left standing from before fails too. It shows that there is
        // text, not which; the wording is checked through the "msg" reports.
        if ((ink > 20) != !lines[i].empty()) missing += " line " + std::to_string(i) + " (" + lines[i] + ")";
      }
      cairo_surface_destroy(s);
      if (missing.empty()) return ::testing::AssertionSuccess();
      RunTool({"/usr/bin/xdotool", "sleep", "0.1"});
    }
    return ::testing::AssertionFailure() << "not on the screen:" << missing;
  }
  void ClickCancel(const Geometry& g) {
    // Aims at the middle of the button: in a window at x = 50 with a button from 200 to 300 the
    // click lands at 50 + 250 = 300. A failed ASSERT leaves just this helper, and the caller goes
    // on.
    ASSERT_EQ(RunTool({"/usr/bin/xdotool", "mousemove", std::to_string(g.x + (g.cancel.l + g.cancel.r) / 2),
                       std::to_string(g.y + (g.cancel.t + g.cancel.b) / 2), "click", "1"}),
              0);
  }
  fs::path dir_;
};

// The scripts all end in "hold", so the dialog stands still with its final lines while the picture
// is taken, until Cancel asks the worker to stop.
TEST_F(UpdateDlgTest, KillAndStepLinesOnTheScreenAndCancelStopsTheRun) {
  if (!NeedDisplay()) GTEST_SKIP() << "no virtual display, xdotool or import";
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> lines;
  };
  // The kill numbers come in threes of not found, killed and failed: 1 to 3 for the agent, 4 to 6
  // for the player, 7 to 9 for the file transfer, 10 to 12 for the watcher. Screen order differs
  // from number order, so kill 11 fills the first line and kill 2 the third.
  const Case cases[] = {
      {"start", "hold\n",
       {"Ready Process Kill 0", "Ready Process Kill 1", "Ready Process Kill 2", "Ready Process Kill 3", "", "", "",
        "Status : Kill Process Start"}},
      {"found", "kill 11\nkill 8\nkill 2\nkill 5\nstep 1\nstep 2\nstep 3\nstep 5\nstep 6\nstep 8\nstep 9\nstep 11\nhold\n",
       {"Lumetra Watcher Process Kill Success", "Lumetra File Transfer Process Kill Success",
        "Lumetra Agent Process Kill Success", "Lumetra Player Process Kill Success", "Unzip Process Success",
        "Delete Temporary Files Success", "Update Process Success", "EWF Commit..."}},
      {"missing", "kill 10\nkill 7\nkill 1\nkill 4\nstep 2\nhold\n",
       {"Can't Find Lumetra Watcher Process", "Can't Find Lumetra File Transfer Process",
        "Can't Find Lumetra Agent Process", "Can't Find Lumetra Player Process", "", "", "",
        "Status : Unzip Update Files..."}},
      {"failed", "kill 12\nkill 9\nkill 3\nkill 6\nstep 4\nstep 7\nstep 10\nstep 13\nhold\n",
       {"Lumetra Watcher Process Kill Fail", "Lumetra File Transfer Process Kill Fail",
        "Lumetra Agent Process Kill Fail", "Lumetra Player Process Kill Fail", "Unzip Process Fail",
        "Delete Temporary Files Fail", "Update Copy Process Fail", "EWF Commit Fail..."}},
  };
  Package();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script("update.txt", c.script);
    Child dlg;
    ASSERT_TRUE(Start(dlg));
    Geometry g;
    ASSERT_TRUE(ParseGeometry(dlg.WaitLine("geom "), g)) << dlg.All();
    EXPECT_EQ(g.w, 540);
    EXPECT_EQ(g.h, 370);
    ASSERT_FALSE(dlg.WaitLine("start 1").empty());
    // A script of "hold" alone sends no message, so there is no "msg" report to wait for and the
    // picture alone checks the opening lines.
    if (std::string(c.script) != "hold\n") {
      std::string l;
      // A report follows every handled message, so the early ones show half-filled lines and are
      // passed over until one matches; an empty answer ends the loop.
      while (!(l = dlg.WaitLine("msg ")).empty() && LinesOf(l) != c.lines) {
      }
      EXPECT_FALSE(l.empty()) << "the lines never read as expected:\n" << dlg.All();
    }
    EXPECT_TRUE(ShotWithLines(g, c.lines, c.name));
    EXPECT_EQ(StatusOf(status()), 1);  // an update is under way
    ClickCancel(g);
    // Shows that the worker itself saw the stop; the "end" line alone would only tell that the
    // window closed.
    EXPECT_FALSE(dlg.WaitLine("stopped 1").empty()) << dlg.All();
    EXPECT_EQ(dlg.WaitLine("end "), "end 2");
    EXPECT_EQ(dlg.Wait(), 0);
    // A run cut short leaves the status set: the next start rolls it back.
    EXPECT_EQ(StatusOf(status()), 1);
    // A status still at 1 would make the next case open with a recovery, "start 2", instead of the
    // update it waits for.
    fs::remove(status());
  }
}

TEST_F(UpdateDlgTest, RunsEndAsTheirLastMessageSays) {
  if (!NeedDisplay()) GTEST_SKIP() << "no virtual display, xdotool or import";
  const std::string recoveryOk = "step 1\nstep 5\nstep 6\nstep 8\nstep 9\nstep 11\nstep 12\ndone\n";
  struct Case {
    const char* name;
    int statusBefore;
    bool package;
    std::string update, recovery;
    std::string starts;  // kinds started, in order
    bool watcher;
    int result;
    int statusAfter;
    std::string statusLine;
  };
  // A recovery follows in the same dialog only when the update failed at step 7, the copy; after
  // steps 4 and 10 the dialog ends with result 2, a cleared status and the watcher restarted. A
  // failed recovery keeps the status at 1 unless the run found no backup. Step 7 leaves the last
  // line alone, which is why "step 7, failed" twice still reads "Kill Process Start".
  const Case cases[] = {
      {"update", 0, true, "step 1\nstep 2\nstep 3\nstep 5\nstep 6\nstep 11\nstep 12\ndone\n", "", "1", false, 1, 0,
       "Reboot..."},
      {"status set: recovery without a package", 1, false, "", recoveryOk, "2", false, 1, 0, "Reboot..."},
      {"copy failed: recovery in the same dialog", 0, true, "step 1\nstep 5\nstep 7\nfailed\n", recoveryOk, "12",
       false, 1, 0, "Reboot..."},
      {"unpack failed", 0, true, "step 2\nstep 4\nfailed\n", recoveryOk, "1", true, 2, 0,
       "Status : Unzip Update Files..."},
      {"temporary files not deleted", 0, true, "step 8\nstep 10\nfailed\n", recoveryOk, "1", true, 2, 0,
       "Status : Delete Temporary Files..."},
      {"write filter unreadable: on to the reboot", 0, true, "step 11\nstep 13\nfailed\nstep 12\ndone\n", "", "1",
       false, 1, 0, "Reboot..."},
      {"recovery failed keeps the status", 1, false, "", "step 1\nstep 5\nstep 7\nfailed\n", "2", true, 2, 1,
       "Status : Update Files..."},
      {"recovery after a copy failure fails too: tried again at the next start", 0, true, "step 7\nfailed\n",
       "step 7\nfailed\n", "12", true, 2, 1, "Status : Kill Process Start"},
      {"recovery without any backup clears the status", 1, false, "", "nothing\nstep 1\nstep 5\nstep 7\nfailed\n", "2",
       true, 2, 0, "Status : Update Files..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A package left from the case before would hide whether a recovery can start without one.
    fs::remove_all(dir_ / "prog");
    fs::create_directories(dir_ / "prog");
    if (c.package) Package();
    fs::remove(status());
    if (c.statusBefore) {
      ASSERT_EQ(refreshkit::WriteUpdateStatus(status(), c.statusBefore), 0);
    }
    Script("update.txt", c.update);
    Script("recovery.txt", c.recovery);
    Child dlg;
    ASSERT_TRUE(Start(dlg));
    // No script here holds, so the dialog closes by itself and its output can be read to the end
    // without a click.
    const std::string out = dlg.All();
    EXPECT_EQ(dlg.Wait(), 0);
    std::string starts, lastMsg;
    bool watcher = false;
    for (const auto& l : dlg.seen) {
      // Takes the number after "start ", so an update followed by a recovery adds up to "12".
      if (l.rfind("start ", 0) == 0) starts += l.substr(6);
      if (l.rfind("msg ", 0) == 0) lastMsg = l;
      if (l == "watcher") watcher = true;
    }
    EXPECT_EQ(starts, c.starts) << out;
    EXPECT_EQ(watcher, c.watcher) << out;
    // The newline belongs to the search: without it "end 1" would also match a longer number.
    EXPECT_NE(out.find("end " + std::to_string(c.result) + "\n"), std::string::npos) << out;
    EXPECT_EQ(StatusOf(status()), c.statusAfter) << out;
    const auto lines = LinesOf(lastMsg);
    ASSERT_EQ(lines.size(), 8u) << out;
    EXPECT_EQ(lines[7], c.statusLine) << out;
  }
}

// SetUp leaves the program folder empty and no status file, so there is neither an update to run
// nor one to roll back.
TEST_F(UpdateDlgTest, MissingPackageShowsWhyAndRestartsTheWatcher) {
  if (!NeedDisplay()) GTEST_SKIP() << "no virtual display, xdotool or import";
  Child dlg;
  ASSERT_TRUE(Start(dlg));
  const std::string msg = dlg.WaitLine("msg ");
  const auto lines = LinesOf(msg);
  ASSERT_EQ(lines.size(), 8u) << msg;
  EXPECT_EQ(lines[7], "Can't Find Update File... Terminate Application !");
  const std::string out = dlg.All();
  EXPECT_EQ(out.find("start "), std::string::npos) << out;
  // Both lines in one string also check the order: the watcher is restarted before the dialog
  // returns, with nothing reported between.
  EXPECT_NE(out.find("watcher\nend 2\n"), std::string::npos) << out;
  EXPECT_EQ(StatusOf(status()), 0);
}

TEST_F(UpdateDlgTest, SecondInstanceLeavesWithoutShowingAnything) {
  const fs::path root = dir_ / "root";
  fs::create_directories(root);
  const std::string exe = (BinDir() / "refreshkit").string();
  // Without a display the program can only fail once it goes past the instance check.
  const std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  ::unsetenv("DISPLAY");
  // The run without a held lock is the counterpart: it gets as far as the missing display and
  // returns 1, so the 0 further down can only come from the lock.
  EXPECT_EQ(RunTool({exe}, false), 1);
  int fd = ::open((root / "LumetraUpdate.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open file and holds until fd is closed, so it has to stay open while
  // the second instance runs.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(RunTool({exe}, false), 0);
  ::close(fd);
  // The environment is shared by the whole test process, and later tests may need the display.
  if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
}

TEST(UpdateStatusFile, WrittenAsUtf16ProfileAndReadBack) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("statusfile" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path file = dir / "Status" / "UpdateStatus.dat";
  // Neither the folder "Status" nor the file exists yet, so this call has to make both. The new
  // file holds just the UTF-16 little-endian byte order mark and reads as status 0.
  ASSERT_EQ(refreshkit::EnsureStatusFile(file), 0);
  EXPECT_EQ(refreshkit::ReadUpdateStatus(file), 0);
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "\xFF\xFE");
  ASSERT_EQ(refreshkit::WriteUpdateStatus(file, 1), 0);
  EXPECT_EQ(refreshkit::ReadUpdateStatus(file), 1);
  ASSERT_EQ(refreshkit::EnsureStatusFile(file), 0);  // an existing file is kept
  EXPECT_EQ(refreshkit::ReadUpdateStatus(file), 1);
  ASSERT_EQ(refreshkit::WriteUpdateStatus(file, 0), 0);
  EXPECT_EQ(refreshkit::ReadUpdateStatus(file), 0);
  EXPECT_FALSE(fs::exists(file.string() + ".new"));
  fs::remove_all(dir);
}

}  // namespace
