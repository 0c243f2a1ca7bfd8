// The scene in a real window on an X server of the test's own, read back from the window.
#include "SlotReads.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace graphsmith;

// Owns one Xvfb child process and points DISPLAY at it. It has to be started before a window is
// created and to outlive it, so the tests declare it first and it is destroyed last.
class XServer {
 public:
  // Tries display numbers from 90 to 199 until a server comes up. False means that the program is
  // missing, could not be spawned or came up on none of them, and the tests then skip.
  bool Start() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return false;
    for (int n = 90; n < 200; ++n) {
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      // Either file marks the number as in use, or left over from a server that has gone, so it is
      // passed over.
      if (access(sock.c_str(), F_OK) == 0 || access(lock.c_str(), F_OK) == 0) continue;
      std::string disp = ":" + std::to_string(n);
      const char* argv[] = {"Xvfb", disp.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", nullptr};
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      // Sends the server's stdout and stderr to /dev/null, to keep its messages out of the test
      // output.
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      int rc = posix_spawn(&pid_, "/usr/bin/Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) return false;
      // Waits up to 200 x 50 ms, about 10 s, for the server's socket to appear.
      for (int i = 0; i < 200; ++i) {
        if (access(sock.c_str(), F_OK) == 0) {
          display_ = disp;
          // Changes the environment of the whole process, so windows created from here on open on
          // this display.
          setenv("DISPLAY", disp.c_str(), 1);
          return true;
        }
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {  // display taken meanwhile: next one
          // The child has been reaped here, so its pid is forgotten; Stop must not signal a number
          // the system may give to another process.
          pid_ = -1;
          break;
        }
        usleep(50000);
      }
      // The child is still running but its socket did not appear in time, so it is ended before
      // the next number is tried.
      if (pid_ > 0) Stop();
    }
    return false;
  }
  void Stop() {
    // Makes a second call harmless, such as the destructor's after an explicit Stop.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    // Waiting reaps the child, so it does not stay behind as a zombie.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  ~XServer() { Stop(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Renders the shared scene to one kind of output and returns its pixels. Width and height keep
// their defaults, which the caller expects to be 1920 x 1080. A failed read is reported here and
// can leave the result empty, which the caller's size check stops before a pixel is read.
std::vector<uint8_t> Render(OutputSettings::Kind kind, const std::string& picture) {
  OutputSettings s;
  s.kind = kind;
  s.frameRate = 0;
  s.title = "compositor test";
  auto window = CreateCompositorWindow(s);
  auto wizard = CreateWizard();
  EXPECT_EQ(wizard->Initialize(0, window, nullptr), S_OK);
  scene::Build(*wizard, picture);
  std::vector<uint8_t> px;
  int w = 0, h = 0;
  // A window may need a frame or two before the server shows it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wizard->ReadFrame(&w, &h, &px), S_OK);
  EXPECT_EQ(wizard->Terminate(), S_OK);
  window->Destroy();
  return px;
}

TEST(Window, SceneMatchesTheMemoryOutput) {
  XServer x;
  if (!x.Start()) GTEST_SKIP() << "Xvfb is not installed or would not start; the window test needs it";
  auto dir = std::filesystem::temp_directory_path() / ("gc_window_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string picture = scene::MakeQuadrantPicture(dir);

  std::vector<uint8_t> win = Render(OutputSettings::Kind::Window, picture);
  std::vector<uint8_t> mem = Render(OutputSettings::Kind::Memory, picture);
  // Both renders are done with the picture, so the directory goes before the checks that can end
  // the test early.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(win.size(), 1920u * 1080u * 4u);
  ASSERT_EQ(mem.size(), win.size());
  for (const scene::Point& p : scene::Expected()) {
    int ox, oy;
    scene::ToOutput(p.cx, p.cy, &ox, &oy);
    // The window may differ from the memory output by 2 per channel, and the check against the
    // computed colour widens its tolerance by the same 2. Canvas point (100, 100) is read at
    // (1819, 100).
    EXPECT_TRUE(scene::Near(scene::At(win, 1920, ox, oy), scene::At(mem, 1920, ox, oy), 2)) << p.what;
    EXPECT_TRUE(scene::Near(scene::At(win, 1920, ox, oy), p.want, p.tol + 2)) << p.what;
  }
}

// A timed window: each slot shows the frame due at its instant; a hold keeps the picture
// presented before it (read back before the window is left alone) until the hold ends.
TEST(Window, TimedSlotsAndHold) {
  XServer x;
  if (!x.Start()) GTEST_SKIP() << "Xvfb is not installed or would not start; the window test needs it";
  constexpr int kFps = 20;
  constexpr int64_t kPeriod = 50 * slots::kMs;
  OutputSettings s;
  s.kind = OutputSettings::Kind::Window;
  s.width = 64;
  s.height = 36;
  s.frameRate = kFps;
  s.title = "compositor test";
  auto window = CreateCompositorWindow(s);
  auto wizard = CreateWizard();
  ASSERT_EQ(wizard->Initialize(0, window, nullptr), S_OK);
  std::shared_ptr<IVideoSink> sink;
  DWORD id = 0;
  ASSERT_EQ(wizard->Attach(&sink, &id), S_OK);
  const scene::Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, grey{90, 90, 90};
  // A frame at once, read at the next slot; the first upload is done by then.
  sink->PushFrame(scene::SolidBgrx(8, 8, grey));
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  // Also makes grey the known picture before the timed frames, which is why Rule is given grey
  // below for the time before red is due.
  ASSERT_EQ(wizard->ReadFrame(&w, &h, &px), S_OK);
  EXPECT_TRUE(scene::Near(scene::At(px, w, 32, 18), grey, 0));

  const uint64_t missed = slots::Missed(*wizard);
  const int64_t t = slots::SlotAhead(kFps);
  // The hold covers t + 40 ms up to but not including t + 100 ms, so of the slots captured just t
  // + 50 ms is held. Blue is due exactly at the end and must show in that very slot.
  const int64_t freeze = t + kPeriod - 10 * slots::kMs, show = t + 2 * kPeriod;
  // Red and green fall due 1 ms before the slots t - 50 ms and t, so those slots are the first
  // that can show them.
  const std::vector<slots::Due> frames{{red, t - kPeriod - 1 * slots::kMs}, {green, t - 1 * slots::kMs},
                                       {blue, t + 2 * kPeriod}};
  for (const slots::Due& d : frames) slots::Push(*sink, d);
  ASSERT_EQ(wizard->HoldOutput(freeze, show), S_OK);
  const std::vector<slots::Shot> shots = slots::ReadAt(*wizard, {t - kPeriod, t, t + kPeriod, t + 2 * kPeriod}, 32, 18);
  for (const slots::Shot& s : shots) {
    // A held slot hands back a picture composed earlier, so s.at must lie outside the hold even
    // when the machine is late.
    EXPECT_FALSE(s.at >= freeze && s.at < show) << "nothing is composed during a hold";
    EXPECT_TRUE(scene::Near(s.colour, slots::Rule(frames, s.at, grey), 0));
  }
  bool inTime = true;
  for (const slots::Shot& s : shots) inTime &= s.InTime(kPeriod);
  // The exact sequence is demanded just when no slot was missed and the four captures were asked
  // for in time. Slot t + 50 ms repeats green because of the hold.
  if (slots::Missed(*wizard) == missed && inTime) {
    const scene::Rgb want[] = {red, green, green, blue};
    for (size_t i = 0; i < shots.size(); ++i) EXPECT_TRUE(scene::Near(shots[i].colour, want[i], 0)) << i;
  }

  // Nothing changes from here on: the window keeps its picture, slots present nothing.
  IMultiVMR9Wizard::OutputStats before, after;
  ASSERT_EQ(wizard->GetOutputStats(&before), S_OK);
  const int64_t quietUntil = plat::WallNs() + 10 * kPeriod;
  while (plat::WallNs() < quietUntil) usleep(10000);
  ASSERT_EQ(wizard->GetOutputStats(&after), S_OK);
  // Ten slots pass in these 500 ms; fewer than five may be presented, which leaves room for a few
  // late ones but not for a present at each slot.
  EXPECT_LT(after.slotsPresented - before.slotsPresented, 5u);
  EXPECT_EQ(wizard->Terminate(), S_OK);
  window->Destroy();
}

// A picture larger than the renderer's largest texture (lowered here from the 16384 of the
// test's renderer, as on a smaller GPU) is shown, scaled down to what the renderer holds.
TEST(Window, PictureLargerThanTheTextureLimitIsShownScaledToIt) {
  XServer x;
  if (!x.Start()) GTEST_SKIP() << "Xvfb is not installed or would not start; the window test needs it";
  auto dir = std::filesystem::temp_directory_path() / ("gc_window_limit_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string picture = scene::MakeQuadrantPicture(dir);  // 200 x 200
  // Set before Initialize, which is where the limit has to take effect, and put back to 0 straight
  // after, so later tests in the process are not affected.
  SetTextureLimitForTest(64);
  OutputSettings s;
  s.kind = OutputSettings::Kind::Window;
  s.width = 160;
  s.height = 160;
  s.frameRate = 0;
  s.title = "compositor test";
  auto window = CreateCompositorWindow(s);
  auto wizard = CreateWizard();
  ASSERT_EQ(wizard->Initialize(0, window, nullptr), S_OK);
  SetTextureLimitForTest(0);
  std::shared_ptr<IMultiVMR9RenderEngine> engine;
  ASSERT_EQ(wizard->GetRenderEngine(&engine), S_OK);
  std::shared_ptr<IMultiVMR9MixerControl> mixer;
  ASSERT_EQ(engine->GetMixerControl(&mixer), S_OK);
  DWORD pic = 0;
  ASSERT_EQ(wizard->AttachImage(picture, &pic), S_OK);
  long w = 0, h = 0;
  EXPECT_EQ(wizard->GetVideoSize(pic, &w, &h), S_OK);
  // The size reported is that of the file, not that of the reduced texture, so callers can lay out
  // the picture without knowing the limit.
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 200);
  _NORMALIZEDRECT all{0.f, 0.f, 1.f, 1.f};
  // The source size is given as the file's 200 x 200 too, although the texture may be no more than
  // 64 wide or high.
  ASSERT_EQ(mixer->SetOutputRect(pic, &all, &all, 200, 200), S_OK);
  ASSERT_EQ(mixer->SetBackgroundColor(0x00404040), S_OK);
  int fw = 0, fh = 0;
  std::vector<uint8_t> px;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(wizard->ReadFrame(&fw, &fh, &px), S_OK);
  ASSERT_EQ(fw, 160);
  ASSERT_EQ(fh, 160);
  // The picture fills the 160 x 160 output, so its quadrants are 80 pixels wide and these points
  // are their centres, 40 pixels from the edges that scaling blurs.
  const struct {
    int x, y;
    scene::Rgb want;
  } quadrants[] = {{40, 40, {255, 0, 0}}, {120, 40, {0, 255, 0}}, {40, 120, {0, 0, 255}}, {120, 120, {255, 255, 255}}};
  // The tolerance of 8 allows for the picture being scaled down to the texture and up again.
  for (const auto& q : quadrants) EXPECT_TRUE(scene::Near(scene::At(px, fw, q.x, q.y), q.want, 8)) << q.x << "," << q.y;
  EXPECT_EQ(wizard->Terminate(), S_OK);
  window->Destroy();
  std::filesystem::remove_all(dir);
}

}  // namespace
