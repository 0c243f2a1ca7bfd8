/*
 * Checks the camera side in three steps: conversion of a BGR picture to NV12, detection of the
 * camera from a tree of USB id files, and capture by a shell window running in the test process.
 * The capture tests build the window on an event loop, feed it from a video file or a pipe, and
 * watch its frame counter, engine state and log while the source fails, returns or hangs. Log text
 * is shared between tests, so exact failure counts are taken from a snapshot onwards.
 */
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <ldutil/LoUtil.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "../Camera.h"
#include "../Shell.h"
#include "PipeCamera.h"
#include "TestEnv.h"

// Brightness of the left and right picture halves as the engine side received them. The capture
// test waits for a non-negative left value before it compares either one.
extern std::atomic<int> g_cgLeftLuma;
extern std::atomic<int> g_cgRightLuma;

namespace {

using namespace std::chrono_literals;
using namespace cg;

// Polls every 10 ms and asks once more after the deadline, so a condition that turns true during
// the last sleep still counts.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The expected luma fits (66r + 129g + 25b + 128) >> 8, plus 16. For 200, 100, 50 that is 27478 >>
// 8 = 107, plus 16 = 123. White and black therefore end at 235 and 16, not at 255 and 0.
TEST(Nv12Test, GoldenPixels) {
  struct Case {
    const char* name;
    int r, g, b;
    int y, u, v;
  } cases[] = {{"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
               {"red", 255, 0, 0, 82, 90, 240},         {"rgb 200 100 50", 200, 100, 50, 123, 91, 175},
               {"green", 0, 255, 0, 144, 54, 34},       {"blue", 0, 0, 255, 41, 240, 110}};
  std::vector<uint8_t> out(kNv12Bytes);
  for (const Case& c : cases) {
    // OpenCV keeps pixels as blue, green, red, hence the reversed order. ToNV12 gets bare pointers
    // and no size, so the picture must have exactly these dimensions.
    cv::Mat pic(486, 864, CV_8UC3, cv::Scalar(c.b, c.g, c.r));
    ASSERT_TRUE(ToNV12(out.data(), pic.data)) << c.name;
    const size_t luma = 864u * 486u;
    bool same = true;
    for (size_t i = 0; i < luma; ++i) same = same && out[i] == c.y;
    // Behind the luma plane the colour bytes alternate u, v, one pair for each 2 x 2 block, so the
    // loop steps by two.
    for (size_t i = luma; i < out.size(); i += 2) same = same && out[i] == c.u && out[i + 1] == c.v;
    EXPECT_EQ(out[0], c.y) << c.name;
    EXPECT_EQ(out[luma], c.u) << c.name;
    EXPECT_EQ(out[luma + 1], c.v) << c.name;
    EXPECT_TRUE(same) << c.name;
  }
}

// Colour is sampled from a block's top left pixel, not averaged over its four. An averaging
// version would pass the single-colour pictures above but fail here.
TEST(Nv12Test, ChromaFromTheEvenPixelOfEachBlockOnly) {
  cv::Mat pic(486, 864, CV_8UC3, cv::Scalar(0, 0, 0));
  pic.at<cv::Vec3b>(1, 1) = cv::Vec3b(0, 0, 255);  // odd row and column: luma only
  pic.at<cv::Vec3b>(2, 4) = cv::Vec3b(0, 0, 255);  // block (1, 2) takes its colour
  std::vector<uint8_t> out(kNv12Bytes);
  ASSERT_TRUE(ToNV12(out.data(), pic.data));
  const size_t luma = 864u * 486u;
  EXPECT_EQ(out[864 + 1], 82);
  EXPECT_EQ(out[luma], 128);
  EXPECT_EQ(out[luma + 1], 128);
  // A chroma row holds 432 pairs of two bytes. Block row 1, column 2 therefore starts (432 + 2) *
  // 2 = 868 bytes after the luma plane.
  const size_t block = luma + (1 * 432 + 2) * 2;
  EXPECT_EQ(out[block], 90);
  EXPECT_EQ(out[block + 1], 240);
  EXPECT_FALSE(ToNV12(nullptr, pic.data));
  EXPECT_FALSE(ToNV12(out.data(), nullptr));
}

class CameraCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder named after the running test keeps one test's devices out of the other's search.
    tree_ = cgtest::Root() / "usb" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(tree_);
    ::unsetenv("TILORA_AMS_CAMERA_FILE");
    LoCConfig::GetInstance(0)->Store().Set("AMSCamVendorId", "1d6b");
    LoCConfig::GetInstance(0)->Store().Set("AMSCamLoaderProductId", "0a10");
  }
  // Writes the two id files with a trailing newline, as Linux sysfs shows them, so the reader has
  // to cope with the line end.
  void Device(const std::string& name, const std::string& vendor, const std::string& product) {
    std::filesystem::create_directories(tree_ / name);
    std::ofstream(tree_ / name / "idVendor") << vendor << "\n";
    std::ofstream(tree_ / name / "idProduct") << product << "\n";
  }
  std::filesystem::path tree_;
};

TEST_F(CameraCheckTest, OnlyTheFirstAndThirtyFirstFailureLog) {
  // The log only counts from this length on; lines written by earlier tests would otherwise raise
  // the totals below.
  const std::string before = cgtest::LogText();
  CameraCheck check(tree_);
  Device("1-1", "046d", "0a11");  // another maker's device
  for (int i = 0; i < 31; ++i) EXPECT_FALSE(check.Check());
  const std::string log = cgtest::LogText().substr(before.size());
  EXPECT_EQ(cgtest::Count(log, "CAM : check camera fail"), 2);
  EXPECT_EQ(cgtest::Count(log, "CAM : #### No device!!!"), 2);
  EXPECT_EQ(cgtest::Count(log, "CAM : Can not find a F/W device"), 2);
}

TEST_F(CameraCheckTest, DeviceStates) {
  CameraCheck check(tree_);
  EXPECT_FALSE(check.Check());
  Device("1-2", "1d6b", "0a10");  // waiting for firmware: no loader on this platform
  EXPECT_FALSE(check.Check());
  EXPECT_NE(cgtest::LogText().find("CAM : # Find a F/W device"), std::string::npos);
  // The loader device has to go first, so that the result below depends on the camera-mode device
  // alone.
  std::filesystem::remove_all(tree_ / "1-2");
  // The vendor is written in capitals while the configured one is lower case: ids must match
  // regardless of case.
  Device("1-3", "1D6B", "0a11");  // camera mode: present without an upload
  EXPECT_TRUE(check.Check());
  CameraCheck noUsb(tree_ / "missing");
  const std::string before = cgtest::LogText();
  EXPECT_FALSE(noUsb.Check());
  EXPECT_NE(cgtest::LogText().substr(before.size()).find("CAM : Can not find a F/W usb lib"), std::string::npos);
}

// The shell in this process, a video file for its camera and a scripted engine core.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto root = cgtest::Root();
    std::filesystem::current_path(std::filesystem::read_symlink("/proc/self/exe").parent_path());
    video_ = root / "capture.avi";
    cv::VideoWriter w(video_.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(864, 486));
    ASSERT_TRUE(w.isOpened());
    cv::Mat pic(486, 864, CV_8UC3, cv::Scalar(0, 0, 0));
    pic(cv::Rect(0, 0, 432, 486)).setTo(cv::Scalar(255, 255, 255));  // white on the left
    for (int i = 0; i < 12; ++i) w.write(pic);
    w.release();
    ::setenv("TILORA_AMS_CAMERA_FILE", video_.c_str(), 1);
    LoCConfig::GetInstance(0)->SetAMSMode(2);
    ASSERT_TRUE(loop_.Start());
    loop_.SetTimerProc([](uint32_t) {});
  }
  // The window refers to loop_ and its callback to exits_. As exits_ is declared after wnd_, it
  // would be destroyed first, so the window is released here while both still exist.
  void TearDown() override {
    wnd_.reset();
    ::unsetenv("TILORA_AMS_CAMERA_FILE");
  }
  std::filesystem::path video_;
  plat::EventLoop loop_;
  std::unique_ptr<CrowdgaugeWnd> wnd_;
  std::atomic<int> exits_{0};
};

TEST_F(CaptureTest, MirroredFramesAndRecoveryAfterTheSourceFails) {
  loop_.Invoke([&] {
    wnd_ = std::make_unique<CrowdgaugeWnd>(loop_, [this](int) { ++exits_; });
    // A short retry interval lets the 600 ms pause further down span about three attempts to get
    // the camera back.
    wnd_->SetCameraRetryMs(200);
  });
  ASSERT_TRUE(wnd_->Created());
  ASSERT_TRUE(WaitFor([&] { return wnd_->FramesFed() > 3 && g_cgLeftLuma.load() >= 0; }));
  EXPECT_EQ(wnd_->EngineMode(), 0);
  // Mirrored: the white half arrives on the right.
  EXPECT_NEAR(g_cgLeftLuma.load(), 16, 6);
  // The margin of 6 absorbs what JPEG compression and colour conversion shift; a picture that was
  // not mirrored would miss by about 219.
  EXPECT_NEAR(g_cgRightLuma.load(), 235, 6);

  // The source goes away: the read fails, the engine stops and stays stopped.
  const auto away = video_.string() + ".away";
  // On Linux a file that is already open stays readable after a rename, so the failure need not be
  // immediate and is waited for.
  std::filesystem::rename(video_, away);
  ASSERT_TRUE(WaitFor([&] { return !wnd_->EngineStarted(); }));
  std::this_thread::sleep_for(600ms);
  // Taken after the engine has stopped. An equal count 400 ms later shows that the retries feed no
  // frames while the file is missing.
  const uint64_t fed = wnd_->FramesFed();
  EXPECT_FALSE(wnd_->EngineStarted());
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(wnd_->FramesFed(), fed);
  const std::string log = cgtest::LogText();
  EXPECT_NE(log.find("AMS : Exception occured. try_get_camFrame."), std::string::npos);
  EXPECT_NE(log.find("AMS : AMStop."), std::string::npos);

  // It returns: measuring resumes by itself.
  std::filesystem::rename(away, video_);
  EXPECT_TRUE(WaitFor([&] { return wnd_->FramesFed() > fed + 3; }));

  // Stop: the capture thread ends within the second the stop gives it.
  const auto t0 = std::chrono::steady_clock::now();
  // Invoke returns after the message has been handled, so the time measured below includes the
  // whole stop.
  loop_.Invoke([&] {
    plat::WindowMessage m;
    m.msg = UM_AMS_MODE;
    m.wParam = 0;
    m.posted = true;
    wnd_->OnMessage(m);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(wnd_->EngineStarted());
  EXPECT_EQ(exits_.load(), 0);
  // This line in the log would mean that the stop gave up waiting and left its thread behind.
  EXPECT_EQ(cgtest::Count(cgtest::LogText(), "AMS : capture thread still ending"), 0);
}

// A camera whose reads hang (a pipe that stops delivering): a read gives up after about
// a second, the engine stops and measuring resumes once pictures come again; a stop while
// a read hangs returns within 2 s.
TEST_F(CaptureTest, ReadsThatHangAreBoundedAndDoNotHoldUpAStop) {
  cgtest::PipeCamera camera(cgtest::Root() / "hanging.mjpeg");
  ::setenv("TILORA_AMS_CAMERA_FILE", camera.Path().c_str(), 1);
  loop_.Invoke([&] {
    wnd_ = std::make_unique<CrowdgaugeWnd>(loop_, [this](int) { ++exits_; });
    wnd_->SetCameraRetryMs(200);
  });
  ASSERT_TRUE(wnd_->Created());
  ASSERT_TRUE(WaitFor([&] { return wnd_->FramesFed() > 5; })) << cgtest::LogText();

  // Stalled: the read in progress gives up, so the engine stops well before 3 s.
  camera.Deliver(false);
  const auto stalled = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return !wnd_->EngineStarted(); }, 3s));
  const auto gaveUp = std::chrono::steady_clock::now() - stalled;
  EXPECT_LT(gaveUp, 3s);
  std::cout << "engine stopped " << std::chrono::duration_cast<std::chrono::milliseconds>(gaveUp).count()
            << " ms after the pictures stopped\n";
  EXPECT_NE(cgtest::LogText().find("CAM : no picture within 1000 ms"), std::string::npos);

  // Pictures again: measuring resumes by itself.
  camera.Deliver(true);
  ASSERT_TRUE(WaitFor([&] { return wnd_->EngineStarted(); })) << cgtest::LogText();
  const uint64_t fed = wnd_->FramesFed();
  ASSERT_TRUE(WaitFor([&] { return wnd_->FramesFed() > fed + 5; }));

  // Stalled again, and measuring switched off while the read waits.
  camera.Deliver(false);
  // Longer than the gap between pictures but well below the 1000 ms read limit, so the stop
  // arrives with roughly 700 ms of the read's wait left.
  std::this_thread::sleep_for(300ms);
  std::atomic<bool> stopped{false};
  const auto t0 = std::chrono::steady_clock::now();
  // Posted, not invoked: if the stop hung, Invoke would block this thread too, and the pipe could
  // not be released further down.
  loop_.Post([&] {
    plat::WindowMessage m;
    m.msg = UM_AMS_MODE;
    m.wParam = 0;
    m.posted = true;
    wnd_->OnMessage(m);
    stopped = true;
  });
  // The result and the time are recorded before the pipe delivers again, so a stop that needed the
  // pictures back cannot pass as timely.
  const bool inTime = WaitFor([&] { return stopped.load(); }, 5s);
  const auto took = std::chrono::steady_clock::now() - t0;
  camera.Deliver(true);  // lets a stop that hangs come back, so the test can end
  ASSERT_TRUE(WaitFor([&] { return stopped.load(); }, 30s));
  EXPECT_TRUE(inTime);
  EXPECT_LT(took, 2s);
  std::cout << "stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms while a read hung\n";
  EXPECT_FALSE(wnd_->EngineStarted());
  EXPECT_EQ(exits_.load(), 0);
}

}  // namespace
