// The program itself, with a video file for its camera and a scripted engine core.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <ldutil/LoUtil.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <platform/WindowBus.h>

#include "../../skinkit/tests/VirtualDisplay.h"
#include "../Shell.h"
#include "TestEnv.h"

#include <X11/Xlib.h>

// Children are handed this environment, so every setenv a test relies on has to happen before
// Child::Start.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The scripted program is looked for beside the test's own executable, wherever the test was
// started from.
std::filesystem::path BinDir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// Checks cond every 20 ms. The extra check after the deadline counts a condition that came true
// during the last sleep, so cond runs at least once even with a limit of zero. The limit does not
// cut short a cond that itself takes long.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A file that is not there yet reads as an empty string, which the waits below take as "not yet".
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything the program logged.
std::string ProgramLog() {
  // With the error code a missing log folder simply gives no text. Files are joined in directory
  // order, so the position of a line says nothing about when it was logged.
  std::string text;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(cgtest::Root() / "log", ec)) {
    if (e.path().filename().string().find("crowdgauge_scripted") != std::string::npos) text += ReadAll(e.path());
  }
  return text;
}

// One run of the program. The destructor ends and reaps it, so a test that an ASSERT leaves early
// does not leave a process behind.
struct Child {
  pid_t pid = -1;
  int status = -1;
  // errors: a file for the program's standard error, or empty to share this one's.
  void Start(const std::filesystem::path& errors = {}) {
    const std::string exe = (BinDir() / "crowdgauge_scripted").string();
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, BinDir().c_str());
    // Opened as descriptor 2 in the child alone, and emptied first, so the file holds just this
    // run's output.
    if (!errors.empty()) posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn returns the error number itself, 0 for success.
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // True once it ended within limit.
  bool Wait(std::chrono::milliseconds limit) {
    // waitpid gives 0 while the child runs and its pid once, when it is reaped; status is valid
    // from then on. A second Wait after a successful one would get -1 and run to its limit.
    return WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  }
  // Only a result of 0 means still running. After a successful Wait the call fails instead, and no
  // signal goes to a pid the system may have given to another process.
  ~Child() {
    if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
};

// Each row becomes one string with its columns joined by "|", such as "7|4|3|3500". Opening
// read-only never creates the file, so a database or table that does not exist yet gives no rows
// and a caller can simply ask again.
std::vector<std::string> Rows(const std::filesystem::path& file, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // A failed open usually still hands back a handle, which has to be closed too.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        const unsigned char* t = sqlite3_column_text(s, i);
        row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(row);
    }
  }
  // The statement has to go before the connection, which refuses to close while one is open.
  // Finalizing null, after a failed prepare, does nothing.
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

class ShellProcessTest : public ::testing::Test {
 protected:
  // Runs once for all tests here. Root() comes first because it also sets the data root and bus
  // prefix that the children inherit. The video is 50 pictures at 25 a second, so two seconds
  // long.
  static void SetUpTestSuite() {
    const auto root = cgtest::Root();
    const auto video = root / "camera.avi";
    cv::VideoWriter w(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(864, 486));
    ASSERT_TRUE(w.isOpened());
    // Blue climbs from 40 to 89, so successive pictures differ. Green 90 and red 160 stay clear of
    // the colours the box test looks for.
    for (int i = 0; i < 50; ++i) w.write(cv::Mat(486, 864, CV_8UC3, cv::Scalar(40 + i, 90, 160)));
    // Finishes the file before any child opens it.
    w.release();
    std::filesystem::create_directories(root / "script");
    ::setenv("TILORA_AMS_CAMERA_FILE", video.c_str(), 1);
    ::setenv("CG_SCRIPT_DIR", (root / "script").c_str(), 1);
  }
  // 0 while no such window is there. Within the fixture this name hides Xlib's Window type, hence
  // ::Window in the last test.
  plat::Hwnd Window() { return plat::FindWindow(cg::kWindowTitle); }
};

// Relies on being the first start in this data root: it expects the mode and time stored by a
// first start, and an untouched script folder.
TEST_F(ShellProcessTest, MeasuresFlushesObeysPostedMessagesAndExits3) {
  const auto root = cgtest::Root();
  Child first;
  first.Start();
  // The second instance may start only once the first is up, or it would not be clear which of
  // them has to give way.
  ASSERT_TRUE(WaitFor([&] { return Window() != 0; })) << ProgramLog();
  // A second instance ends at once, without a window of its own.
  {
    Child second;
    second.Start();
    ASSERT_TRUE(second.Wait(30s)) << "a second instance kept running";
    EXPECT_TRUE(WIFEXITED(second.status));
    // The log line tells an orderly refusal from some other early end.
    EXPECT_NE(ProgramLog().find("AMS : ERROR_ALREADY_EXISTS."), std::string::npos);
  }
  // First start: mode 3 and 3000 stored; the engine runs in dual mode on 864 x 486.
  LoCConfig* cfg = LoCConfig::GetInstance(0);
  // The child stored these values and this process reads them, so they have gone through the
  // shared settings.
  EXPECT_EQ(cfg->GetAMSMode(), 3);
  EXPECT_EQ(cfg->Store().Get("AMSAttTime").value_or(""), "3000");
  const auto script = root / "script";
  // Waits for the text and not for the file, which exists a moment before its line is written.
  ASSERT_TRUE(WaitFor([&] { return ReadAll(script / "init.txt").find("start 1") != std::string::npos; }))
      << ProgramLog();
  EXPECT_NE(ReadAll(script / "init.txt").find("start 1 modules 15 size 864x486"), std::string::npos);
  // The scripted core writes here on passes 1, 11, 21 and so on, so a first line shows that
  // analysis has begun.
  ASSERT_TRUE(WaitFor([&] { return !ReadAll(script / "passes.txt").empty(); })) << ProgramLog();

  // The flush timer's message writes the schema and the scripted person.
  ASSERT_TRUE(plat::PostMessage(Window(), plat::kWmTimer, cg::kFlushTimer, 0));
  const auto db = root / "POP" / "Face.db";
  // Posting returns before the program has acted, so the database is polled until the row appears.
  ASSERT_TRUE(WaitFor([&] { return !Rows(db, "SELECT ID FROM AUDIENCE").empty(); })) << ProgramLog();
  // The scripted person has id 7, gender 2 and age class 1. The two times differ by 3 because %s
  // gives whole seconds, while DWELLTIME keeps all 3500 ms. Comparing the whole list also proves
  // there is just one row.
  EXPECT_EQ(Rows(db, "SELECT ID, TYPE, strftime('%s', OUTTIME) - strftime('%s', INTIME), DWELLTIME FROM AUDIENCE"),
            std::vector<std::string>{"7|4|3|3500"});
  EXPECT_EQ(Rows(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('AUDIENCE', 'PEDESTRIAN')")[0], "2");

  // Sent rather than posted: nothing happens.
  ASSERT_TRUE(plat::SendMessage(Window(), cg::UM_AMS_MODE, 0, 0, 5000));
  // Nothing happening cannot be waited for, so the program gets a fixed time in which a wrong
  // reaction would show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cfg->GetAMSMode(), 3);
  EXPECT_EQ(ProgramLog().find("UM_AMS_MODE : off"), std::string::npos);

  // Posted 0: stored, measuring stops; then the wizard messages are ignored.
  ASSERT_TRUE(plat::PostMessage(Window(), cg::UM_AMS_MODE, 0, 0));
  // The stop runs in the other process at its own pace; the mode and the stop line are checked
  // only after this line has appeared.
  ASSERT_TRUE(WaitFor([&] { return ProgramLog().find("AMS : exit AMSDestoryThread") != std::string::npos; }));
  EXPECT_EQ(cfg->GetAMSMode(), 0);
  EXPECT_NE(ProgramLog().find("AMS : Stop AMS ThreadFunc"), std::string::npos);
  // Both are posted ahead of WM_CLOSE, and the log is searched for them only after the program has
  // ended.
  ASSERT_TRUE(plat::PostMessage(Window(), cg::UM_AMS_SHOW_INST_SCREEN, 0, 0));
  ASSERT_TRUE(plat::PostMessage(Window(), cg::UM_AMS_SHOW_PREVIEW, 0, 0));
  ASSERT_TRUE(plat::PostMessage(Window(), cg::WM_CLOSE, 0, 0));
  ASSERT_TRUE(first.Wait(10s));
  EXPECT_TRUE(WIFEXITED(first.status));
  // 3 is the code of an orderly end here, not of a failure.
  EXPECT_EQ(WEXITSTATUS(first.status), 3);
  const std::string log = ProgramLog();
  EXPECT_EQ(log.find("recv UM_AMS_SHOW"), std::string::npos);
  EXPECT_NE(log.find("AMS : recv WM_CLOSE"), std::string::npos);
}

// Waits for the window and not for a pass, since the test above leaves mode 0 stored. An unhandled
// SIGTERM would end the process by signal and make WIFEXITED false.
TEST_F(ShellProcessTest, SigtermExits3) {
  Child child;
  child.Start();
  ASSERT_TRUE(WaitFor([&] { return Window() != 0; })) << ProgramLog();
  ::kill(child.pid, SIGTERM);
  ASSERT_TRUE(child.Wait(10s));
  EXPECT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 3);
}

// The shown window on a virtual display: the picture with a red box and the person's id
// at the scripted face.
TEST_F(ShellProcessTest, ShownWindowDrawsTheFaceBox) {
  if (!std::filesystem::exists("/usr/bin/Xvfb") || !std::filesystem::exists("/usr/bin/import")) {
    GTEST_SKIP() << "Xvfb or ImageMagick's import is not installed";
  }
  // Numbers 200 to 699, picked by pid so that parallel runs seldom meet: pid 1234 gives ":434".
  const std::string display = ":" + std::to_string(200 + ::getpid() % 500);
  pid_t xvfb = -1;
  {
    const char* argv[] = {"/usr/bin/Xvfb", display.c_str(), "-screen", "0", "1280x720x24", "-nolisten", "tcp",
                          nullptr};
    ASSERT_EQ(posix_spawn(&xvfb, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  // Without the colon, ":434" becomes /tmp/.X11-unix/X434. The socket must be there before the
  // program starts, or it would find no display.
  const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(socket); }, 10s));
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("CG_SCRIPT_BOX_X", "200", 1);
  // An old passes.txt would satisfy the wait below at once. The folder is made again because the
  // scripted core creates files but no folders.
  std::filesystem::remove_all(cgtest::Root() / "script");
  std::filesystem::create_directories(cgtest::Root() / "script");
  LoCConfig* cfg = LoCConfig::GetInstance(0);
  // The first test leaves mode 0 stored, with which nothing would be measured.
  cfg->SetAMSMode(3);
  cfg->Store().Set("AMSShow", "1");
  const auto shot = cgtest::Root() / "shot.png";
  bool boxSeen = false;
  bool textSeen = false;
  {
    Child child;
    child.Start();
    ASSERT_TRUE(WaitFor([&] { return !ReadAll(cgtest::Root() / "script" / "passes.txt").empty(); }))
        << ProgramLog();
    // The window sits at the bottom-right corner: (1280 - 864, 720 - 486).
    const int left = 416, top = 234;
    // The result is not checked here: boxSeen and textSeen outlive the loop and say, after the
    // clean-up, which part was missing.
    WaitFor(
        [&] {
          // Keeps a failed capture from passing off the previous picture as new.
          std::filesystem::remove(shot);
          const std::string cmd = "/usr/bin/import -display " + display + " -window root " + shot.string() +
                                  " >/dev/null 2>&1";
          if (std::system(cmd.c_str()) != 0) return false;
          cv::Mat img = cv::imread(shot.string());
          if (img.empty()) return false;
          // The left edge of the box (200, 100, 80, 80), and green text below its centre.
          const cv::Vec3b edge = img.at<cv::Vec3b>(top + 140, left + 200);
          // Pixels are in blue, green, red order. The point is halfway down the left edge, at
          // (616, 374) on the screen. The video itself, with green 90 and red 160, fails this
          // test.
          boxSeen = edge[2] > 200 && edge[1] < 80 && edge[0] < 80;
          textSeen = false;
          // Covers the lower part of the box, 20 to 37 rows below its centre at 140, and stops at
          // the first green pixel.
          for (int y = top + 160; y < top + 178 && !textSeen; ++y) {
            for (int x = left + 200; x < left + 270 && !textSeen; ++x) {
              const cv::Vec3b p = img.at<cv::Vec3b>(y, x);
              textSeen = p[1] > 200 && p[2] < 100 && p[0] < 100;
            }
          }
          // Both have to show in the same capture, as each round sets both flags anew.
          return boxSeen && textSeen;
        },
        60s);
    ::kill(child.pid, SIGTERM);
    // EXPECT and not ASSERT, so that the display server is still ended and the setting put back.
    EXPECT_TRUE(child.Wait(10s));
  }
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  // The setting stays in the data root, so later starts would show the window too.
  cfg->Store().Set("AMSShow", "0");
  ::unsetenv("DISPLAY");
  EXPECT_TRUE(boxSeen);
  EXPECT_TRUE(textSeen);
}

// The top-level X window titled title, once it is mapped; 0 when none came within limit.
Window MappedWindow(Display* d, const char* title, std::chrono::milliseconds limit) {
  Window found = 0;
  WaitFor(
      [&] {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) == 0) return false;
        // Only direct children of the root are looked at; a window that a window manager has put
        // inside a frame would not be found.
        for (unsigned i = 0; i < n && found == 0; ++i) {
          char* name = nullptr;
          XWindowAttributes a{};
          if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
            // IsViewable means the window and all its ancestors are mapped; one that merely exists
            // does not count yet.
            if (std::string(name) == title && XGetWindowAttributes(d, children[i], &a) != 0 &&
                a.map_state == IsViewable)
              found = children[i];
            XFree(name);
          }
        }
        if (children != nullptr) XFree(children);
        return found != 0;
      },
      limit);
  return found;
}

// The shown window closed as a window manager closes it (WM_DELETE_WINDOW): the program
// ends as on WM_CLOSE, with exit code 3 and without a complaint from the toolkit.
TEST_F(ShellProcessTest, WindowManagerCloseEndsTheProgram) {
  const std::string display = skintest::VirtualDisplay();
  if (display.empty()) GTEST_SKIP() << "no virtual display (Xvfb)";
  ::setenv("DISPLAY", display.c_str(), 1);
  LoCConfig* cfg = LoCConfig::GetInstance(0);
  cfg->SetAMSMode(3);
  cfg->Store().Set("AMSShow", "2");
  std::filesystem::remove_all(cgtest::Root() / "script");
  std::filesystem::create_directories(cgtest::Root() / "script");
  const auto errors = cgtest::Root() / "close-stderr.txt";
  // A connection of the test's own, apart from the program's, through which it plays the window
  // manager.
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  {
    Child child;
    child.Start(errors);
    ASSERT_TRUE(WaitFor([&] { return !ReadAll(cgtest::Root() / "script" / "passes.txt").empty(); })) << ProgramLog();
    // The toolkit's start alone can take many seconds beside other work.
    const ::Window w = MappedWindow(d, cg::kWindowTitle, 60s);
    ASSERT_NE(w, 0u) << ProgramLog();
    std::this_thread::sleep_for(500ms);  // pictures keep arriving meanwhile
    // The message a window manager sends: format 32 means the data are longs, the first naming the
    // protocol and the second a time.
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window, which is the
    // program.
    ASSERT_NE(XSendEvent(d, w, False, NoEventMask, &ev), 0);
    // Xlib buffers requests; without the flush the message could sit here while the test waits for
    // the exit.
    XFlush(d);
    EXPECT_TRUE(child.Wait(10s)) << "the program kept running after its window was closed";
    EXPECT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 3);
  }
  XCloseDisplay(d);
  cfg->Store().Set("AMSShow", "0");
  ::unsetenv("DISPLAY");
  // Read only after the child has ended, so nothing it wrote is missing.
  const std::string err = ReadAll(errors);
  EXPECT_EQ(err.find("CRITICAL"), std::string::npos) << err;
  EXPECT_EQ(err.find("Gtk-WARNING"), std::string::npos) << err;
  EXPECT_NE(ProgramLog().find("AMS : recv WM_CLOSE"), std::string::npos);
}

}  // namespace
