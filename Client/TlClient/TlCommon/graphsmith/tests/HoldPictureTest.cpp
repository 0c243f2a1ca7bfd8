// A scene change's hold on an output that composes only when asked (a player without a
// window): what it holds is the picture of the frames due just before the freeze, the same
// on every PC of a wall, not whatever the output last composed for a capture or a redraw.
#include <gtest/gtest.h>

#include <graphsmith/compositor/MultiVMR9.h>
#include <platform/Time.h>

#include <memory>
#include <vector>

namespace {

using namespace graphsmith;

constexpr int64_t kMs = 1000000LL;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};
const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0};

void PushSolid(IVideoSink& sink, Rgb c, int64_t dueNs) {
  auto px = std::make_shared<std::vector<uint8_t>>(8 * 8 * 4);
  for (size_t i = 0; i < px->size(); i += 4) {
    (*px)[i] = static_cast<uint8_t>(c.b);
    (*px)[i + 1] = static_cast<uint8_t>(c.g);
    (*px)[i + 2] = static_cast<uint8_t>(c.r);
  }
  VideoFrame f;
  f.format = FrameFormat::BGRx;
  f.width = f.height = 8;
  f.plane[0] = px->data();
  f.pitch[0] = 8 * 4;
  f.keep = px;
  f.presentNs = dueNs;
  sink.PushFrame(std::move(f));
}

class HoldPicture : public ::testing::Test {
 protected:
  void SetUp() override {
    OutputSettings s;
    s.kind = OutputSettings::Kind::Memory;
    s.width = 64;
    s.height = 36;
    s.frameRate = 0;
    window_ = CreateCompositorWindow(s);
    ASSERT_TRUE(window_);
    wizard_ = CreateWizard();
    ASSERT_EQ(wizard_->Initialize(0, window_, nullptr), S_OK);
    DWORD id = 0;
    ASSERT_EQ(wizard_->Attach(&sink_, &id), S_OK);
  }
  void TearDown() override {
    if (wizard_) wizard_->Terminate();
  }
  // The colour in the middle of the output at an instant, and the instant composed for.
  Rgb At(int64_t atNs, int64_t* composedNs) {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    EXPECT_EQ(wizard_->ReadFrameAt(atNs, &w, &h, &px, composedNs), S_OK);
    if (px.size() < static_cast<size_t>(w) * h * 4 || w < 1) return Rgb{-1, -1, -1};
    const uint8_t* p = px.data() + (static_cast<size_t>(h / 2) * w + w / 2) * 4;
    return Rgb{p[2], p[1], p[0]};
  }

  std::shared_ptr<ICompositorWindow> window_;
  std::shared_ptr<IMultiVMR9Wizard> wizard_;
  std::shared_ptr<IVideoSink> sink_;
};

TEST_F(HoldPicture, HoldsTheFramesDueAtTheFreezeNotTheLastPictureAskedFor) {
  // The last picture asked for: red.
  PushSolid(*sink_, kRed, plat::WallNs() - 10 * kMs);
  int64_t composed = 0;
  ASSERT_EQ(At(plat::WallNs(), &composed), kRed);

  // Green becomes due before the freeze, yellow after it; nothing asks for a picture between.
  const int64_t freeze = plat::WallNs() + 400 * kMs, show = freeze + 300 * kMs;
  PushSolid(*sink_, kGreen, freeze - 30 * kMs);
  PushSolid(*sink_, kYellow, freeze + 30 * kMs);
  ASSERT_EQ(wizard_->HoldOutput(freeze, show), S_OK);
  // The call returns once the held picture is composed: the change that follows it cannot
  // reach into it.
  EXPECT_LT(plat::WallNs(), freeze + 2000 * kMs);

  EXPECT_EQ(At(freeze + 100 * kMs, &composed), kGreen) << "the picture held is the one due at the freeze";
  EXPECT_LT(composed, freeze);
  EXPECT_EQ(At(show + 10 * kMs, &composed), kYellow) << "after the hold the output shows its sources again";
  EXPECT_GE(composed, show);
}

TEST_F(HoldPicture, AHoldAskedForAfterItsFreezeStillHoldsThePictureDueThen) {
  PushSolid(*sink_, kRed, plat::WallNs() - 10 * kMs);
  int64_t composed = 0;
  ASSERT_EQ(At(plat::WallNs(), &composed), kRed);
  // A scene change that came late: its freeze has passed. Blue was due before it, yellow
  // after it, and neither has been composed.
  const int64_t now = plat::WallNs();
  const int64_t freeze = now - 20 * kMs;
  PushSolid(*sink_, kBlue, freeze - 20 * kMs);
  PushSolid(*sink_, kYellow, freeze + 10 * kMs);
  ASSERT_EQ(wizard_->HoldOutput(freeze, now + 2000 * kMs), S_OK);
  EXPECT_EQ(At(plat::WallNs(), &composed), kBlue);
  EXPECT_LT(composed, freeze);
}

}  // namespace
