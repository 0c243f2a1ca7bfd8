// The camera wizard through the audience program on a virtual display, driven with
// xdotool: the installation request opens it, Next leads from the height page to the
// guide line and the face check, which ends on the failure page without a face and on
// the done page with one; Retry counts down again; the preview request opens the preview
// page; measuring starts again whenever the wizard closes; Cancel closes the wizard even
// while its worker hangs in the engine. A picture of every page is kept beside the test
// binary under crowdgauge_wizard_shots/.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ldutil/LoUtil.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <platform/WindowBus.h>

#include "../../skinkit/tests/ChildProcess.h"
#include "../../skinkit/tests/VirtualDisplay.h"
#include "PipeCamera.h"
#include "Shell.h"
#include "TestEnv.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

using skintest::RunTool;

bool WaitFor(const std::function<bool()>& f, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

std::string ProgramLog(const std::string& program = "crowdgauge_wizard_scripted") {
  std::string text;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(cgtest::Root() / "log", ec)) {
    if (e.path().filename().string().find(program) == std::string::npos) continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    text += ss.str();
  }
  return text;
}

// The wizard window: 700 x 460, centred on the 1280 x 720 screen.
constexpr int kLeft = 290, kTop = 130;

class CamWizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/import"})
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    const auto root = cgtest::Root();
    if (skintest::VirtualDisplay().empty()) GTEST_SKIP() << "no virtual display (Xvfb)";
    const auto video = root / "camera.avi";
    cv::VideoWriter w(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(864, 486));
    ASSERT_TRUE(w.isOpened());
    for (int i = 0; i < 50; ++i) w.write(cv::Mat(486, 864, CV_8UC3, cv::Scalar(60 + i, 120, 170)));
    w.release();
    fs::create_directories(root / "wizard");
    ::setenv("TILORA_AMS_CAMERA_FILE", video.c_str(), 1);
    ::setenv("CG_WIZARD_DIR", (root / "wizard").c_str(), 1);
    LoCConfig::GetInstance(0)->SetAMSMode(3);
  }
  int Pages(int page) { return cgtest::Count(ProgramLog(), "AMS : wizard page " + std::to_string(page)); }
  // The page's picture; the number of face-box red pixels in the pane.
  int Shot(const std::string& name) {
    const fs::path dir = BinDir() / "crowdgauge_wizard_shots";
    fs::create_directories(dir);
    const fs::path file = dir / (name + ".png");
    EXPECT_EQ(RunTool({"/usr/bin/import", "-display", skintest::VirtualDisplay(), "-window", "root", "-crop",
                       "700x460+" + std::to_string(kLeft) + "+" + std::to_string(kTop), "PNG24:" + file.string()}),
              0);
    cv::Mat img = cv::imread(file.string());
    if (img.empty()) return -1;
    int red = 0;
    for (int y = 143; y < 143 + 250 && y < img.rows; ++y)
      for (int x = 20; x < 20 + 659 && x < img.cols; ++x) {
        const cv::Vec3b p = img.at<cv::Vec3b>(y, x);
        if (p[2] > 200 && p[1] < 60 && p[0] < 60) ++red;
      }
    return red;
  }
  // Pixels of the page's picture inside the pane rectangle (pane coordinates) that match.
  int Pixels(const std::string& name, cv::Rect inPane, const std::function<bool(const cv::Vec3b&)>& match) {
    cv::Mat img = cv::imread((BinDir() / "crowdgauge_wizard_shots" / (name + ".png")).string());
    if (img.empty()) return -1;
    const cv::Rect r = (inPane + cv::Point(20, 143)) & cv::Rect(0, 0, img.cols, img.rows);
    int n = 0;
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) n += match(img.at<cv::Vec3b>(y, x)) ? 1 : 0;
    return n;
  }
  // Buttons sit 36 to 14 px above the bottom: x 220-320, 360-460 or 290-390.
  void Click(int centreX) {
    ASSERT_EQ(RunTool({"/usr/bin/xdotool", "mousemove", std::to_string(kLeft + centreX),
                       std::to_string(kTop + 460 - 25), "click", "1"}),
              0);
  }
};

TEST_F(CamWizardTest, InstallationAndPreviewThroughTheAudienceProgram) {
  const std::string exe = (BinDir() / "crowdgauge_wizard_scripted").string();
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  auto window = [] { return plat::FindWindow(cg::kWindowTitle); };
  ASSERT_TRUE(WaitFor([&] { return window() != 0; })) << ProgramLog();
  ASSERT_TRUE(WaitFor([&] { return cgtest::Count(ProgramLog(), "AMS : AMSCreateThread") >= 1; })) << ProgramLog();

  ASSERT_TRUE(plat::PostMessage(window(), cg::UM_AMS_SHOW_INST_SCREEN, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return Pages(1) == 1; })) << ProgramLog();
  EXPECT_TRUE(WaitFor([&] { return ProgramLog().find("AMS : BaseDlg_AMStart AUDIENCE_OPER_MODE") != std::string::npos; }))
      << ProgramLog();
  // The hint lines below the help picture stand on the plain background: none of the
  // picture's floor (150, 160, 170) shows where they are written.
  auto floorGrey = [](const cv::Vec3b& p) {
    return std::abs(p[2] - 150) < 8 && std::abs(p[1] - 160) < 8 && std::abs(p[0] - 170) < 8;
  };
  // The window maps and paints when a busy machine gets to it: the floor is drawn above them.
  EXPECT_TRUE(WaitFor([&] {
    Shot("page1");
    return Pixels("page1", cv::Rect(440, 0, 219, 190), floorGrey) > 1000;
  })) << Pixels("page1", cv::Rect(440, 0, 219, 190), floorGrey) << " floor pixels above the hint lines";
  EXPECT_LT(Pixels("page1", cv::Rect(455, 195, 190, 50), floorGrey), 400);  // text edges only
  Click(410);  // Next: 180 cm
  ASSERT_TRUE(WaitFor([&] { return Pages(2) == 1; })) << ProgramLog();
  // The guide line is yellow dashes over the live picture; its key colour never shows.
  auto keyPink = [](const cv::Vec3b& p) { return p[2] > 200 && p[1] < 90 && p[0] > 200; };
  auto dashYellow = [](const cv::Vec3b& p) { return p[2] > 220 && p[1] > 190 && p[0] < 60; };
  EXPECT_TRUE(WaitFor([&] {
    Shot("page2");
    return Pixels("page2", cv::Rect(0, 0, 440, 248), dashYellow) > 500;
  })) << Pixels("page2", cv::Rect(0, 0, 440, 248), dashYellow) << " pixels of the guide line";
  EXPECT_EQ(Pixels("page2", cv::Rect(0, 0, 440, 248), keyPink), 0);
  EXPECT_LT(Pixels("page2", cv::Rect(455, 195, 190, 50), floorGrey), 400);
  Click(410);  // Next: the face check
  ASSERT_TRUE(WaitFor([&] { return Pages(3) == 1; })) << ProgramLog();
  std::this_thread::sleep_for(1500ms);
  Shot("page3");
  // No face: the failure page after the countdown and five seconds of looking.
  ASSERT_TRUE(WaitFor([&] { return Pages(4) == 1; }, 20s)) << ProgramLog();
  EXPECT_EQ(Pages(5), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Shot("page4"), 0);
  std::ofstream(cgtest::Root() / "wizard" / "face") << "1";
  Click(340);  // Retry: the countdown again, now with a face
  ASSERT_TRUE(WaitFor([&] { return Pages(3) == 2; })) << ProgramLog();
  ASSERT_TRUE(WaitFor([&] { return Pages(5) == 1; }, 20s)) << ProgramLog();
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(Shot("page5"), 100);  // the face box in the live picture
  Click(340);  // Done
  ASSERT_TRUE(WaitFor([&] { return cgtest::Count(ProgramLog(), "AMS : AMSCreateThread") >= 2; })) << ProgramLog();
  EXPECT_NE(ProgramLog().find("AMS : BaseDlg_AMStop."), std::string::npos);

  ASSERT_TRUE(plat::PostMessage(window(), cg::UM_AMS_SHOW_PREVIEW, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return Pages(6) == 1; })) << ProgramLog();
  std::this_thread::sleep_for(1500ms);
  Shot("page6");
  Click(340);  // Cancel
  ASSERT_TRUE(WaitFor([&] { return cgtest::Count(ProgramLog(), "AMS : AMSCreateThread") >= 3; })) << ProgramLog();

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  LoCConfig::GetInstance(0)->SetAMSMode(0);
}

TEST_F(CamWizardTest, CancelClosesWithinItsBoundWhileTheWorkerHangs) {
  const fs::path dir = cgtest::Root() / "wizard";
  fs::remove(dir / "face");
  auto started = [] { return cgtest::Count(ProgramLog(), "AMS : AMSCreateThread"); };
  // The log folder holds the earlier test's program too: count from what is there now.
  const int starts = started() + 1;
  const std::string exe = (BinDir() / "crowdgauge_wizard_scripted").string();
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  struct Ender {
    pid_t pid;
    fs::path hang;
    ~Ender() {
      fs::remove(hang);
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } ender{pid, dir / "hang"};
  auto window = [] { return plat::FindWindow(cg::kWindowTitle); };
  auto busy = [] { return cgtest::Count(ProgramLog(), "wizard camera worker still busy"); };
  ASSERT_TRUE(WaitFor([&] { return window() != 0 && started() == starts; })) << ProgramLog();
  const int pages = Pages(6), busyBefore = busy();

  // The preview page, then the wizard's own engine stuck in a pass.
  const int engines = cgtest::Count(ProgramLog(), "AMS : BaseDlg_AMStart");
  ASSERT_TRUE(plat::PostMessage(window(), cg::UM_AMS_SHOW_PREVIEW, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return Pages(6) == pages + 1; })) << ProgramLog();
  ASSERT_TRUE(WaitFor([&] { return cgtest::Count(ProgramLog(), "AMS : BaseDlg_AMStart") == engines + 1; })) << ProgramLog();
  std::ofstream(dir / "hang") << "1";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "hanging"); })) << ProgramLog();
  std::this_thread::sleep_for(500ms);  // let the window map
  const auto clicked = std::chrono::steady_clock::now();
  Click(340);  // Cancel
  // The wizard closes and measuring starts again while the engine still hangs.
  ASSERT_TRUE(WaitFor([&] { return started() == starts + 1; }, 15s)) << ProgramLog();
  const auto waited = std::chrono::steady_clock::now() - clicked;
  EXPECT_TRUE(fs::exists(dir / "hanging"));
  EXPECT_GE(waited, 2500ms);  // it did wait for its worker first
  EXPECT_EQ(busy(), busyBefore + 1) << ProgramLog();

  // Once the engine comes back the worker left behind ends, and the wizard opens again.
  fs::remove(dir / "hang");
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(dir / "hanging"); })) << ProgramLog();
  ASSERT_TRUE(plat::PostMessage(window(), cg::UM_AMS_SHOW_PREVIEW, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return Pages(6) == pages + 2; })) << ProgramLog();
  std::this_thread::sleep_for(1000ms);
  Click(340);
  ASSERT_TRUE(WaitFor([&] { return started() == starts + 2; })) << ProgramLog();
  EXPECT_EQ(busy(), busyBefore + 1) << ProgramLog();
}

int AudienceRows() {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2((cgtest::Root() / "POP" / "Face.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM AUDIENCE", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// The preview's camera read hangs (its pipe stops delivering) and the preview is cancelled
// meanwhile: measuring starts again on a camera that delivers, and after the hung read
// came back it still goes on, writing rows. The program is the one with a scripted core
// that reports a person who left every tenth pass.
TEST_F(CamWizardTest, CancelWhileTheCameraReadHangsLeavesMeasuringRunning) {
  const std::string program = "crowdgauge_scripted";
  auto log = [&] { return ProgramLog(program); };
  auto count = [&](const std::string& what) { return cgtest::Count(log(), what); };
  cgtest::PipeCamera stalled(cgtest::Root() / "stalled.mjpeg");
  cgtest::PipeCamera live(cgtest::Root() / "live.mjpeg");
  // The camera is a link: the preview opens the pipe that will stall, measuring the other.
  const fs::path link = cgtest::Root() / "camera-link.mjpeg";
  fs::remove(link);
  fs::create_symlink(stalled.Path(), link);
  ::setenv("TILORA_AMS_CAMERA_FILE", link.c_str(), 1);
  ::setenv("CG_SCRIPT_EVERY", "10", 1);
  const std::string exe = (BinDir() / program).string();
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  ::unsetenv("CG_SCRIPT_EVERY");
  struct Ender {
    pid_t pid;
    ~Ender() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } ender{pid};
  auto window = [] { return plat::FindWindow(cg::kWindowTitle); };
  ASSERT_TRUE(WaitFor([&] { return window() != 0 && count("AMS : AM Engine Start.") >= 1; })) << log();

  ASSERT_TRUE(plat::PostMessage(window(), cg::UM_AMS_SHOW_PREVIEW, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return count("AMS : BaseDlg_AMStart") == 1; })) << log();
  std::this_thread::sleep_for(1000ms);
  // The preview's read waits; a camera opened from now on is the live one (an open that
  // hung on the stalled pipe would hold up every later open of the same reader library).
  stalled.Deliver(false);
  std::this_thread::sleep_for(300ms);
  const fs::path next = cgtest::Root() / "camera-link.next";
  fs::remove(next);
  fs::create_symlink(live.Path(), next);
  fs::rename(next, link);
  std::this_thread::sleep_for(200ms);
  Click(340);  // Cancel
  ASSERT_TRUE(WaitFor([&] { return count("AMS : AMSCreateThread") == 2; }, 15s)) << log();
  ASSERT_TRUE(WaitFor([&] { return count("AMS : AM Engine Start.") >= 2; }, 15s)) << log();
  // The hung read comes back.
  std::this_thread::sleep_for(1000ms);
  stalled.Deliver(true);
  std::this_thread::sleep_for(1500ms);

  auto flush = [&] { return plat::PostMessage(window(), plat::kWmTimer, cg::kFlushTimer, 0); };
  ASSERT_TRUE(flush());
  std::this_thread::sleep_for(300ms);
  const int before = AudienceRows();
  const auto t0 = std::chrono::steady_clock::now();
  const bool more = WaitFor(
      [&] {
        flush();
        std::this_thread::sleep_for(500ms);
        return AudienceRows() > before + 1;
      },
      15s);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(more) << "rows stayed at " << AudienceRows() << "\n" << log();
  EXPECT_LT(took, 15s);
  std::cout << "rows went from " << before << " to " << AudienceRows() << " within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace
