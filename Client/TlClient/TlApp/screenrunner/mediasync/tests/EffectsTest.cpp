// In and out effects of the sources the media step loads, seen in the composed frames:
// every look the compositor names and the two fades the player runs itself, each on a
// screen of its own, sampled at the start, somewhere in the middle and at the end. Also
// the effect runner's own rules: the alpha ramp, a second request while one runs, and a
// removal during a fade.
#include <atomic>
#include <thread>

#include "MediaRig.h"

namespace {

using namespace mstest;
using Clock = std::chrono::steady_clock;

struct Look {
  const char* in;
  const char* out;
  int div;
};
// One screen each, in a 4 x 2 grid.
const Look kLooks[] = {
    {"Fade In", "Fade Out", 0},
    {"Qel_Fx_FlyOn::Dissolve", "Qel_Fx_FlyOn::Dissolve", 0},
    {"Qel_Fx_Push2::PushMe", "Qel_Fx_Push2::PushMe", 0},
    {"Qel_Fx_Reveal2::Wipe", "Qel_Fx_Reveal2::Wipe", 0},
    {"Qel_Fx_Reveal2::BlindsFantasy3", "Qel_Fx_Reveal2::BlindsFantasy3", 4},
    {"Qel_Fx_Tile::Blocks", "Qel_Fx_Tile::Blocks", 4},
    {"Some_Unknown::Effect", "Some_Unknown::Effect", 0},
};
constexpr int kLooksN = sizeof kLooks / sizeof kLooks[0];
constexpr uint32_t kFxMs = 2000;
constexpr uint32_t kPictureMs = 6000;

std::unique_ptr<TlRtMediaEffect> Effect(const char* name, int div) {
  auto e = std::make_unique<TlRtMediaEffect>();
  e->SetName(name);
  e->SetOption("L2R");
  e->SetDelayDirection("NONE");
  e->SetDuration(kFxMs);
  e->SetDiv(div);
  return e;
}

class EffectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::LdLogWriter::SetLogFolder(scratch_.Dir() / "log");
    player_ = std::make_unique<Player>(scratch_.Contents(), scratch_.Dir() / "pop", "10.0.0.1");
  }
  void TearDown() override { player_.reset(); }
  bool Step() {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    return player_->sync.PlayNextMedia(Report(wallsync::TLC_MEDIA_SYNC, 0, 1, 1, 0, "10.0.0.2"));
  }
  // How much of each screen shows its red picture, 0 (none) to 1 (all, opaque).
  std::vector<float> Coverage() {
    auto w = player_->builder.GetWizard();
    w->Redraw();
    int width = 0, height = 0;
    std::vector<uint8_t> px;
    // A failed capture would read as every screen empty: every effect "ended".
    EXPECT_EQ(w->ReadFrame(&width, &height, &px), S_OK);
    std::vector<float> out(kLooksN, 0.f);
    if (width != kW || height != kH) return out;
    for (int k = 0; k < kLooksN; ++k) {
      int x0 = (k % 4) * kW / 4, y0 = (k / 4) * kH / 2;
      double sum = 0;
      int n = 0;
      for (int y = y0 + 4; y < y0 + kH / 2 - 4; ++y)
        for (int x = x0 + 4; x < x0 + kW / 4 - 4; ++x, ++n) sum += px[(static_cast<size_t>(y) * width + x) * 4 + 2];
      out[k] = static_cast<float>(sum / n / 255.0);
    }
    return out;
  }

  Scratch scratch_;
  std::unique_ptr<Player> player_;
};

TEST_F(EffectsTest, EachLookIsSeenAtItsStartMiddleAndEnd) {
  std::vector<std::pair<int16_t, std::vector<SourceDef>>> groups;
  std::vector<ScreenDef> screens;
  for (int k = 0; k < kLooksN; ++k) {
    groups.push_back({static_cast<int16_t>(k + 1), {{"Image", "red.bmp", kPictureMs}}});
    ScreenDef s;
    s.mcId = static_cast<int16_t>(k + 1);
    s.syncGroup = static_cast<int16_t>(k + 1);
    s.x = (k % 4) * 480;
    s.y = (k / 4) * 540;
    s.w = 480;
    s.h = 540;
    screens.push_back(s);
  }
  auto content = MakeContent(groups, screens, 600000);
  for (int k = 0; k < kLooksN; ++k) {
    TlRtMediaSource* src = content->GetMediaContents(static_cast<int16_t>(k + 1))->GetMediaSource(0);
    src->SetInEffect(Effect(kLooks[k].in, kLooks[k].div));
    src->SetOutEffect(Effect(kLooks[k].out, kLooks[k].div));
  }
  content->GetSceneAt(0)->SetStartedTime(plat::TickCount() - 1000);
  player_->SetContent(std::move(content));

  // In: the step loads every screen and starts its in effect.
  auto loaded = Clock::now();
  ASSERT_TRUE(Step());
  ASSERT_EQ(player_->effecters.Count(), kLooksN);
  // Watches the frames until every screen reached `done`; `start` holds for the first frame.
  auto watch = [&](const char* phase, const std::function<bool(float)>& start, const std::function<bool(float)>& done) {
    std::vector<bool> sawMiddle(kLooksN, false), finished(kLooksN, false);
    std::vector<float> first = Coverage();
    for (int k = 0; k < kLooksN; ++k) EXPECT_TRUE(start(first[k])) << phase << " start of " << kLooks[k].in << ": " << first[k];
    auto until = Clock::now() + 15s;
    while (Clock::now() < until) {
      std::vector<float> c = Coverage();
      bool all = true;
      for (int k = 0; k < kLooksN; ++k) {
        if (c[k] > 0.25f && c[k] < 0.75f) sawMiddle[k] = true;
        if (done(c[k])) finished[k] = true;
        all = all && finished[k];
      }
      if (all) break;
      std::this_thread::sleep_for(10ms);
    }
    for (int k = 0; k < kLooksN; ++k) {
      EXPECT_TRUE(sawMiddle[k]) << phase << " middle of " << kLooks[k].in;
      EXPECT_TRUE(finished[k]) << phase << " end of " << kLooks[k].in;
    }
  };
  watch("in", [](float c) { return c < 0.35f; }, [](float c) { return c > 0.9f; });

  // Out: a step inside the last out-effect length of the pictures starts every out effect;
  // steps stop there, or the ended pictures would be loaded again.
  auto outStarted = [&] {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    TlRtScene* scene = player_->content->GetSceneAt(0);
    for (short k = 0; k < scene->GetScreenCount(); ++k) {
      mediasync::MediaEffecter* e = player_->effecters.Find(scene->GetScreen(k)->GetRenderingID());
      if (e == nullptr || (e->IsOutPending() && !e->IsRunning())) return false;
    }
    return true;
  };
  std::this_thread::sleep_until(loaded + std::chrono::milliseconds(kPictureMs - kFxMs));
  for (int i = 0; i < 100 && !outStarted(); ++i) {
    Step();
    if (!outStarted()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(outStarted());
  watch("out", [](float c) { return c > 0.6f; }, [](float c) { return c < 0.1f; });
}

TEST_F(EffectsTest, FadeRampRepeatedRequestAndRemovalDuringAFade) {
  graphsmith::DWORD id = 0;
  ASSERT_EQ(player_->builder.AddSource((scratch_.Contents() / "media" / "red.bmp").string(), id, 0, false, 0), S_OK);
  graphsmith::_NORMALIZEDRECT full{0.f, 0.f, 1.f, 1.f};
  ASSERT_GE(player_->builder.SetVideoPosition(id, &full, &full, 0, 0), 0);
  ASSERT_EQ(player_->builder.Play(id), S_OK);
  ASSERT_GE(player_->builder.Show(id, true), 0);
  auto red = [&] { return player_->At(0.5f, 0.5f).r; };
  ASSERT_TRUE(WaitFor([&] { return red() > 230; }));

  std::vector<std::string> lines;
  std::mutex lm;
  plat::SetDebugSink([&](std::string_view l) {
    std::lock_guard<std::mutex> g(lm);
    lines.emplace_back(l);
  });
  auto in = Effect("Fade In", 0);
  in->SetDuration(5000);
  auto e = std::make_unique<mediasync::MediaEffecter>();
  ASSERT_TRUE(e->Setup(in.get(), nullptr, &player_->builder));
  e->SetRenderingID(id);
  mediasync::MediaEffecter* raw = e.get();
  ASSERT_EQ(player_->effecters.Add(std::move(e)), 1);
  raw->RunEffect(1);
  EXPECT_TRUE(raw->IsRunning());
  raw->RunEffect(1);  // while the fade runs: refused at once
  // The ramp rises from nothing in steps of 2 % every 100 ms.
  EXPECT_TRUE(WaitFor([&] { int r = red(); return r > 10 && r < 200; }, 5s));
  // Removal stops the fade within a step and deletes the runner.
  auto t = Clock::now();
  EXPECT_TRUE(player_->effecters.Remove(id));
  EXPECT_LT(Clock::now() - t, 1500ms);
  EXPECT_EQ(player_->effecters.Count(), 0);
  int stopped = red();
  EXPECT_LT(stopped, 230);
  std::this_thread::sleep_for(300ms);
  EXPECT_NEAR(red(), stopped, 8) << "the ramp went on after its removal";
  plat::SetDebugSink(nullptr);
  int refused = 0;
  for (auto& l : lines) refused += l.find("APPLYING IN EFFECT") != std::string::npos;
  EXPECT_EQ(refused, 1);

  // Lower case is no fade of the player's: the compositor gets it at once, no ramp.
  player_->builder.SetAlpha(id, 100);
  auto lower = Effect("fade in", 0);
  mediasync::MediaEffecter plain;
  ASSERT_TRUE(plain.Setup(lower.get(), nullptr, &player_->builder));
  plain.SetRenderingID(id);
  auto t2 = Clock::now();
  plain.RunEffect(1);
  EXPECT_LT(Clock::now() - t2, 1000ms);
  EXPECT_TRUE(WaitFor([&] { return !plain.IsRunning(); }));
  player_->builder.DeleteSource(id, false);
}

}  // namespace
