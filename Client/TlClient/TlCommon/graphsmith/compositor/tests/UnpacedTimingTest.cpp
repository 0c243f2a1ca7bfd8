// The output without a frame rate, driven as fast as it composes (as its benchmark drives
// it): the lateness its log reports stays a lateness, whatever clock a pusher counts on, and
// every source's frames still show.
#include "Scene.h"

#include <platform/DebugOut.h>
#include <platform/Time.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace unpacedtiming {

using namespace graphsmith;
using scene::Rgb;

constexpr int kW = 640, kH = 360;
constexpr int kOutputFrames = 60;
constexpr int64_t kSaneMs = 60 * 1000;  // a minute: more is a mix of clocks, not lateness

int64_t MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The lines of the debug output while it lives.
class Lines {
 public:
  Lines() {
    plat::SetDebugSink([this](std::string_view line) {
      std::lock_guard l(m_);
      lines_.emplace_back(line);
    });
  }
  ~Lines() { plat::SetDebugSink({}); }
  std::vector<std::string> Take() {
    std::lock_guard l(m_);
    return lines_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST(UnpacedOutput, LatenessLoggedIsSaneWhateverClockAPusherCountsOn) {
  Lines lines;
  OutputSettings s;
  s.kind = OutputSettings::Kind::Memory;
  s.width = kW;
  s.height = kH;
  s.frameRate = 0;
  auto window = CreateCompositorWindow(s);
  auto wizard = CreateWizard();
  ASSERT_EQ(wizard->Initialize(0, window, nullptr), S_OK);
  std::shared_ptr<IMultiVMR9RenderEngine> engine;
  std::shared_ptr<IMultiVMR9MixerControl> mixer;
  ASSERT_EQ(wizard->GetRenderEngine(&engine), S_OK);
  ASSERT_EQ(engine->GetMixerControl(&mixer), S_OK);
  // Left: frames timed in wall time, due as they are pushed. Right: frames timed on the
  // monotonic clock, a pusher's mistake the log must name rather than report as lateness.
  std::shared_ptr<IVideoSink> wallTimed, monoTimed;
  DWORD a = 0, b = 0;
  ASSERT_EQ(wizard->Attach(&wallTimed, &a), S_OK);
  ASSERT_EQ(wizard->Attach(&monoTimed, &b), S_OK);
  const _NORMALIZEDRECT whole, left{0, 0, 0.5f, 1}, right{0.5f, 0, 1, 1};
  ASSERT_EQ(mixer->SetOutputRect(a, &whole, &left, kW / 2, kH), S_OK);
  ASSERT_EQ(mixer->SetOutputRect(b, &whole, &right, kW / 2, kH), S_OK);
  const Rgb colours[] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}};
  Rgb lastLeft{}, lastRight{};
  for (int k = 0; k < kOutputFrames; ++k) {
    if (k % 2 == 0) {
      lastLeft = colours[(k / 2) % 3];
      lastRight = colours[(k / 2 + 1) % 3];
      VideoFrame l = scene::SolidBgrx(kW / 2, kH, lastLeft);
      l.presentNs = plat::WallNs();
      wallTimed->PushFrame(std::move(l));
      VideoFrame r = scene::SolidBgrx(kW / 2, kH, lastRight);
      r.presentNs = MonotonicNow();
      monoTimed->PushFrame(std::move(r));
    }
    ASSERT_TRUE(SUCCEEDED(wizard->Redraw()));
  }
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  ASSERT_EQ(wizard->ReadFrame(&w, &h, &px), S_OK);
  EXPECT_TRUE(scene::Near(scene::At(px, w, kW / 4, kH / 2), lastLeft, 2)) << "the wall-timed source's last frame";
  EXPECT_TRUE(scene::Near(scene::At(px, w, 3 * kW / 4, kH / 2), lastRight, 2)) << "the other source's last frame";
  EXPECT_GT(wallTimed->FramesShown(), 0u);
  EXPECT_GT(monoTimed->FramesShown(), 0u);
  wizard->Terminate();

  const std::regex lateness(R"((-?\d+) ms (after its time|past its time|before it is due))");
  int reports = 0;
  for (const std::string& line : lines.Take()) {
    std::smatch m;
    if (!std::regex_search(line, m, lateness)) continue;
    ++reports;
    const long long ms = std::stoll(m[1].str());
    EXPECT_LE(std::llabs(ms), kSaneMs) << line;
  }
  std::printf("%d lateness lines logged\n", reports);
}

}  // namespace unpacedtiming
