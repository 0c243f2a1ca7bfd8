// Media files on the wall's shared time, through the media builder and real GStreamer
// graphs: every frame is due at a wall time on the wall's frame grid, reaches the
// compositor's sink ahead of that time, a timed start puts a file's position on one wall
// instant, and the master's corrections move a file by whole frames. The stream sinks here
// record what the compositor would get; each coded frame carries its number.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <graphsmith/MediaBuilder.h>
#include <graphsmith/gst/GstMedia.h>

#include "Fakes.h"
#include "graphsmith/gst/tests/CodedMedia.h"
#include "platform/Time.h"

namespace graphsmith {
namespace {

namespace fs = std::filesystem;
using namespace testmedia;

constexpr int64_t kMs = 1000000;
constexpr int64_t kFrameNs = 1000000000LL / kFps;
// Due times of two frames on the grid agree to this (rounding of the frame length only).
constexpr int64_t kSameInstantNs = 200000;

class WallMediaFiles : public ::testing::Environment {
 public:
  static inline fs::path dir;
  void SetUp() override {
    ASSERT_TRUE(InitMedia(TL_PLUGIN_DIR));
    dir = fs::temp_directory_path() / ("gst_wall_time_test_" + std::to_string(getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(MakeCodedVideo("x264enc speed-preset=ultrafast key-int-max=25 bframes=0 ! h264parse ! mp4mux ! "
                               "filesink location=" + (dir / "coded.mp4").string()));
    ASSERT_TRUE(MakeByDescription("videotestsrc num-buffers=600 ! video/x-raw,width=160,height=120,framerate=60/1 ! "
                                  "x264enc speed-preset=ultrafast key-int-max=60 bframes=0 ! h264parse ! mp4mux ! "
                                  "filesink location=" + (dir / "fast60.mp4").string()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
const auto* const kWallEnv = ::testing::AddGlobalTestEnvironment(new WallMediaFiles);

// The number a decoded coded frame shows, read from its luma; -1 for another picture.
int CodeOf(const VideoFrame& f) {
  if (f.width != kW || f.height != kH || f.plane[0] == nullptr) return -1;
  auto luma = [&](int x, int y) { return f.plane[0][static_cast<size_t>(y) * f.pitch[0] + x]; };
  if (luma(kW / 2, (kMarkTop + kH) / 2) < 200) return -1;
  int n = 0;
  for (int bit = 0; bit < kBits; ++bit)
    if (luma((bit % 8) * kBlock + kBlock / 2, (bit / 8) * kBand + kBand / 2) > 128) n |= 1 << bit;
  return n;
}

struct Arrival {
  int64_t dueNs;     // the frame's presentNs
  int64_t pushedNs;  // wall time it reached the sink
  int code;
};

// A stream sink of the compositor that records when each timed frame is due, when it came
// and which frame it is; the pixels go back to the decoder at once.
class WallSink : public IVideoSink {
 public:
  void PushFrame(VideoFrame frame) override {
    const int64_t now = plat::WallNs();
    if (frame.presentNs == VideoFrame::kShowAtOnce) return;
    std::lock_guard<std::mutex> l(m_);
    got_.push_back({frame.presentNs, now, CodeOf(frame)});
  }
  void Flush() override {}
  uint64_t FramesShown() const override { return 0; }
  uint64_t FramesDropped() const override { return 0; }
  std::vector<Arrival> Take() {
    std::lock_guard<std::mutex> l(m_);
    return std::exchange(got_, {});
  }
  // The frames that come until n have come (empty after 20 s).
  std::vector<Arrival> Collect(size_t n) {
    std::vector<Arrival> all;
    WaitFor([&] {
      auto more = Take();
      all.insert(all.end(), more.begin(), more.end());
      return all.size() >= n;
    });
    return all;
  }

 private:
  std::mutex m_;
  std::vector<Arrival> got_;
};

// The compositor's wizard of the fakes, but with a recording sink per attached stream.
class RecordingWizard : public gstest::FakeWizard {
 public:
  HRESULT Attach(std::shared_ptr<IVideoSink>* sink, DWORD* id) override {
    auto s = std::make_shared<WallSink>();
    *sink = s;
    *id = nextId++;
    std::lock_guard<std::mutex> l(m_);
    sinks_[*id] = s;
    return S_OK;
  }
  std::shared_ptr<WallSink> Sink(DWORD id) {
    std::lock_guard<std::mutex> l(m_);
    return sinks_[id];
  }

 private:
  std::mutex m_;
  std::map<DWORD, std::shared_ptr<WallSink>> sinks_;
};

struct WallPlayer {
  std::shared_ptr<RecordingWizard> wizard = std::make_shared<RecordingWizard>();
  MediaBuilder b;
  WallPlayer() {
    CompositorFactory f;
    f.createWizard = [this] { return wizard; };
    b.SetCompositorFactory(f);
    b.SetGraphFactory(CreateGstGraphFactory());
    EXPECT_EQ(b.Initialize(std::make_shared<gstest::FakeWindow>()), S_OK);
  }
  ~WallPlayer() { b.DeleteAllSource(); }
  DWORD Add(const char* file) {
    DWORD id = 0;
    EXPECT_EQ(b.AddSource((WallMediaFiles::dir / file).string(), id, 0, false, 100), S_OK);
    return id;
  }
};

int64_t GridFloor(int64_t t, int64_t frame = kFrameNs) { return t - ((t % frame) + frame) % frame; }
int64_t Phase(int64_t t, int64_t frame) { return ((t % frame) + frame) % frame; }

struct Rate {
  const char* file;
  int64_t frameNs;
  int64_t earlyMaxNs;  // how far ahead frames may come: the compositor's queue holds 6
};

class FrameTimes : public ::testing::TestWithParam<Rate> {};

TEST_P(FrameTimes, AreWallTimesOnTheFrameGridAndReachTheSinkAheadOfThem) {
  const Rate r = GetParam();
  WallPlayer p;
  DWORD id = p.Add(r.file);
  ASSERT_TRUE(SUCCEEDED(p.b.Play(id)));
  // From a little after the start on: an untimed start has the decoder's start-up in it.
  ASSERT_GE(p.wizard->Sink(id)->Collect(10).size(), 10u);
  std::vector<Arrival> got = p.wizard->Sink(id)->Collect(40);
  ASSERT_GE(got.size(), 40u);
  std::vector<int64_t> leads;
  for (const Arrival& a : got) {
    // Wall time: PCs of a wall compare it with the same clock.
    EXPECT_LT(std::llabs(a.dueNs - a.pushedNs), 2000 * kMs) << "not a wall time";
    const int64_t phase = Phase(a.dueNs, r.frameNs);
    EXPECT_TRUE(phase < kSameInstantNs || phase > r.frameNs - kSameInstantNs) << phase / 1e6 << " ms off the grid";
    EXPECT_LE(a.dueNs - a.pushedNs, r.earlyMaxNs + 2 * kMs) << "more frames ahead than the compositor holds";
    leads.push_back(a.dueNs - a.pushedNs);
  }
  std::sort(leads.begin(), leads.end());
  // A late wake-up of the decoder's thread does not make a late frame: frames come well ahead.
  EXPECT_GT(leads[leads.size() / 2], r.earlyMaxNs / 2) << "median lead";
  EXPECT_GT(leads[leads.size() / 4], 0) << "a quarter of the frames came after their time";
}

INSTANTIATE_TEST_SUITE_P(At25And60Fps, FrameTimes,
                         ::testing::Values(Rate{"coded.mp4", kFrameNs, 100 * kMs},
                                           Rate{"fast60.mp4", 1000000000LL / 60, 4 * 1000000000LL / 60}));

// Frames pushed after a start at w (grid time of position 0: wall) are each due at wall +
// their number of frames.
void ExpectOnTimeline(const std::vector<Arrival>& got, int64_t wall, const char* what) {
  for (const Arrival& a : got) {
    ASSERT_GE(a.code, 0) << what;
    EXPECT_LE(std::llabs(a.dueNs - (wall + a.code * kFrameNs)), kSameInstantNs)
        << what << ": frame " << a.code << " due " << (a.dueNs - wall) / 1e6 << " ms after the start";
  }
}

TEST(PlayAt, TwoGraphsOfAFileShowTheirFirstFrameAtTheSameWallInstant) {
  // On the grid, and 7 ms past it: the start moves onto the grid, earlier, on both.
  for (int64_t off : {int64_t{0}, 7 * kMs}) {
    WallPlayer p;
    DWORD a = p.Add("coded.mp4");
    DWORD b = p.Add("coded.mp4");
    const int64_t w = GridFloor(plat::WallNs() + 600 * kMs) + off;
    ASSERT_TRUE(SUCCEEDED(p.b.PlayAt(a, w)));
    ASSERT_TRUE(SUCCEEDED(p.b.PlayAt(b, w)));
    for (DWORD id : {a, b}) {
      std::vector<Arrival> got = p.wizard->Sink(id)->Collect(15);
      ASSERT_GE(got.size(), 15u) << off;
      EXPECT_EQ(got[0].code, 0) << "the position it stood at comes first";
      EXPECT_LE(std::llabs(got[0].dueNs - GridFloor(w)), kSameInstantNs) << (got[0].dueNs - w) / 1e6 << " ms";
      EXPECT_LT(got[0].pushedNs, got[0].dueNs) << "the first frame came late";
      ExpectOnTimeline(got, GridFloor(w), "timed start");
      // In order; a busy machine may pass over a frame decoded after its time.
      for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].code, got[i - 1].code) << "frames out of order";
    }
  }
}

TEST(PlayAt, LateStartShowsTheFrameDueNow) {
  struct Case {
    int64_t lateNs;
    bool sought;  // far behind: the decoder does not work through the frames in between
  };
  for (Case c : {Case{320 * kMs, false}, Case{3000 * kMs, true}}) {
    WallPlayer p;
    DWORD id = p.Add("coded.mp4");
    const int64_t called = plat::WallNs();
    const int64_t w = GridFloor(called) - c.lateNs;
    ASSERT_TRUE(SUCCEEDED(p.b.PlayAt(id, w)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::vector<Arrival> got = p.wizard->Sink(id)->Take();
    ASSERT_FALSE(got.empty()) << c.lateNs;
    if (c.sought) {
      EXPECT_GE(got[0].code, c.lateNs / kFrameNs - 2) << "started from the beginning";
      // The first frame stands where the seek cut it, within its own frame time.
      const int64_t into = got[0].dueNs - (w + got[0].code * kFrameNs);
      EXPECT_TRUE(into >= -kSameInstantNs && into < kFrameNs) << into / 1e6 << " ms";
      got.erase(got.begin());
    }
    ExpectOnTimeline(got, w, c.sought ? "late by 3 s" : "late by 320 ms");
    // Caught up: the frames due after the start come ahead of their time again.
    int ahead = 0;
    for (const Arrival& a : got)
      if (a.dueNs > called + 300 * kMs && a.pushedNs < a.dueNs) ++ahead;
    EXPECT_GE(ahead, 5) << c.lateNs;
    LONGLONG pos = 0;
    ASSERT_EQ(p.b.GetCurrentPosition(id, &pos), S_OK);
    EXPECT_NEAR(static_cast<double>(pos) * 100, static_cast<double>(plat::WallNs() - w), 60.0 * kMs);
  }
  // Later than the whole file (12 s): it is over at once.
  WallPlayer p;
  DWORD id = p.Add("coded.mp4");
  ASSERT_TRUE(SUCCEEDED(p.b.PlayAt(id, plat::WallNs() - 30000 * kMs)));
  EXPECT_TRUE(WaitFor([&] { return p.b.IsComplete(id); }, 3));
}

// Where frame 0 of the file is due: the wall time its position maps to, from the last frames
// that came (frames already on their way when a correction came keep the old time).
int64_t ZeroDue(WallSink& sink) {
  sink.Take();
  std::vector<Arrival> got = sink.Collect(8);
  if (got.size() < 8) return 0;
  const Arrival& a = got.back();
  return a.dueNs - a.code * kFrameNs;
}

TEST(SyncPosition, MovesAFileByWholeFrames) {
  // The difference the builder sees is the one asked for less the time between the two
  // position reads (this test's and the builder's): each case stays in its whole frame for
  // up to a quarter of a frame of that.
  // A file ahead of a peer's report stays; one ahead of a target all players share holds
  // back.
  struct Case {
    double framesBehind;  // the report's difference (negative: the file is ahead)
    bool holdWhenAhead;
    int moves;  // whole frames the file moves forward
  } cases[] = {{1.3, false, 1}, {-1.7, true, -2}, {0.45, false, 0}, {-0.2, true, 0},
               {2.8, false, 3},  {-0.7, true, -1}, {-1.7, false, 0}};
  WallPlayer p;
  DWORD id = p.Add("coded.mp4");
  ASSERT_TRUE(SUCCEEDED(p.b.Play(id)));
  WallSink& sink = *p.wizard->Sink(id);
  for (const Case& c : cases) {
    const int64_t before = ZeroDue(sink);
    LONGLONG pos = 0;
    ASSERT_EQ(p.b.GetCurrentPosition(id, &pos), S_OK);
    const auto delta = static_cast<LONGLONG>(c.framesBehind * kFrameNs / 100);
    ASSERT_EQ(p.b.SyncPosition(id, pos + delta, c.holdWhenAhead), S_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const int64_t after = ZeroDue(sink);
    // Behind: the frames come due earlier; ahead: later. On the grid both times.
    EXPECT_LE(std::llabs((before - after) - c.moves * kFrameNs), kSameInstantNs)
        << c.framesBehind << " frames behind moved " << (before - after) / 1e6 << " ms";
    const int64_t phase = Phase(after, kFrameNs);
    EXPECT_TRUE(phase < kSameInstantNs || phase > kFrameNs - kSameInstantNs) << phase / 1e6 << " ms: left the grid";
  }
}

}  // namespace
}  // namespace graphsmith
