// A file that a player moves to catch up with its wall (a seek, a restart, a clock shift)
// hands the compositor only whole pictures: every frame that reaches its stream sink is
// one of the file's own frames, never one decoded from a reference it does not have. The
// file has long groups of pictures with B-frames, so every move lands between key frames;
// each frame carries its number and is compared with the picture it was made from.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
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
#include "graphsmith/gst/tests/PictureCheck.h"
#include "platform/Time.h"

// A namespace of its own: the unity build puts this file beside others with the same names.
namespace graphsmith::wholepicture {
namespace {

namespace fs = std::filesystem;
using namespace testmedia;

constexpr int64_t kMs = 1000000;
constexpr int64_t kFrameNs = 1000000000LL / kFps;
constexpr LONGLONG kSecond = 10000000;  // in the builder's 100-ns units
class GopFiles : public ::testing::Environment {
 public:
  static inline fs::path dir;
  void SetUp() override {
    ASSERT_TRUE(InitMedia(TL_PLUGIN_DIR));
    dir = fs::temp_directory_path() / ("gst_whole_picture_test_" + std::to_string(getpid()));
    fs::create_directories(dir);
    // One key frame for the whole file (12 s), three B-frames between references.
    ASSERT_TRUE(MakeCodedVideo("x264enc speed-preset=ultrafast key-int-max=1000 bframes=3 ! h264parse ! mp4mux ! "
                               "filesink location=" + (dir / "gop.mp4").string()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
const auto* const kGopEnv = ::testing::AddGlobalTestEnvironment(new GopFiles);

struct GopPlayer {
  std::shared_ptr<CheckingWizard> wizard = std::make_shared<CheckingWizard>();
  MediaBuilder b;
  GopPlayer() {
    CompositorFactory f;
    f.createWizard = [this] { return wizard; };
    b.SetCompositorFactory(f);
    b.SetGraphFactory(CreateGstGraphFactory());
    EXPECT_EQ(b.Initialize(std::make_shared<gstest::FakeWindow>()), S_OK);
  }
  ~GopPlayer() { b.DeleteAllSource(); }
};

// The moves a player makes to catch up with its wall, each from a file playing a few
// seconds in (between its key frames).
struct Move {
  const char* what;
  void (*make)(MediaBuilder& b, DWORD id);
};

LONGLONG Position(MediaBuilder& b, DWORD id) {
  LONGLONG pos = 0;
  EXPECT_EQ(b.GetCurrentPosition(id, &pos), S_OK);
  return pos;
}

const Move kMoves[] = {
    {"a jump to a peer far ahead",
     [](MediaBuilder& b, DWORD id) { EXPECT_EQ(b.SyncPosition(id, Position(b, id) + 6 * kSecond, false), S_OK); }},
    {"a catch-up of 1.5 s by the clock",
     [](MediaBuilder& b, DWORD id) {
       EXPECT_EQ(b.SyncPosition(id, Position(b, id) + 15 * kSecond / 10, false), S_OK);
     }},
    {"a catch-up of 300 ms by the clock",
     [](MediaBuilder& b, DWORD id) { EXPECT_EQ(b.SyncPosition(id, Position(b, id) + 3 * kSecond / 10, false), S_OK); }},
    {"a forced change to 1 s before the end",
     [](MediaBuilder& b, DWORD id) {
       LONGLONG d = 0;
       ASSERT_EQ(b.GetDuration(id, &d), S_OK);
       EXPECT_TRUE(SUCCEEDED(b.SetCurrentPosition(id, d - kSecond)));
     }},
    {"a stop and run again",
     [](MediaBuilder& b, DWORD id) {
       EXPECT_TRUE(SUCCEEDED(b.Stop(id)));
       EXPECT_TRUE(SUCCEEDED(b.Play(id)));
     }},
    {"a stop and a timed start 2 s late",
     [](MediaBuilder& b, DWORD id) {
       EXPECT_TRUE(SUCCEEDED(b.Stop(id)));
       EXPECT_TRUE(SUCCEEDED(b.PlayAt(id, plat::WallNs() - 2000 * kMs)));
     }},
    {"a rewind",
     [](MediaBuilder& b, DWORD id) {
       EXPECT_TRUE(b.ResetMediaPosition(id) == S_OK);
       EXPECT_TRUE(SUCCEEDED(b.Play(id)));
     }},
};

TEST(WholePicture, EveryMoveToCatchUpLandsOnWholePictures) {
  GopPlayer p;
  DWORD id = 0;
  ASSERT_EQ(p.b.AddSource((GopFiles::dir / "gop.mp4").string(), id, 0, false, 100), S_OK);
  CheckingSink& sink = *p.wizard->Sink(id);
  for (const Move& m : kMoves) {
    SCOPED_TRACE(m.what);
    // Playing, two seconds into the file's one group of pictures.
    ASSERT_TRUE(SUCCEEDED(p.b.SetCurrentPosition(id, 2 * kSecond)));
    ASSERT_TRUE(SUCCEEDED(p.b.Play(id)));
    ASSERT_TRUE(WaitFor([&] { return Position(p.b, id) > 23 * kSecond / 10; }));
    sink.Take();
    m.make(p.b, id);
    // Counted, not timed: the frames the move brings, however slowly they come.
    ASSERT_TRUE(WaitFor([&] { return sink.Count() >= 10 || p.b.IsComplete(id); }));
    std::vector<Seen> got = sink.Take();
    ASSERT_FALSE(got.empty());
    int broken = 0;
    double worst = 0;
    for (const Seen& s : got) {
      if (s.diff < 0 || s.diff > kWholeMaxDiff) ++broken;
      worst = s.diff < 0 ? 255 : std::max(worst, s.diff);
    }
    EXPECT_EQ(broken, 0) << broken << " of " << got.size() << " pictures not whole, worst differs by " << worst
                         << " (first frame " << got.front().code << ", diff " << got.front().diff << ")";
  }
}

// A file behind its wall by less than the decoder can make up at once (a clock shift, a
// short seek) goes on from the frame due now: the frames it cannot hand over in time are
// skipped, not shown late one after the other while it catches up.
TEST(DueFrame, FramesTooLateForTheirTimeAreSkipped) {
  struct Case {
    const char* what;
    LONGLONG behind;
  } cases[] = {{"800 ms behind (a clock shift)", 8 * kSecond / 10}, {"2 s behind (a seek)", 2 * kSecond}};
  constexpr size_t kAfter = 25;  // frames looked at after each catch-up
  GopPlayer p;
  DWORD id = 0;
  ASSERT_EQ(p.b.AddSource((GopFiles::dir / "gop.mp4").string(), id, 0, false, 100), S_OK);
  CheckingSink& sink = *p.wizard->Sink(id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(SUCCEEDED(p.b.SetCurrentPosition(id, 2 * kSecond)));
    ASSERT_TRUE(SUCCEEDED(p.b.Play(id)));
    ASSERT_TRUE(WaitFor([&] { return Position(p.b, id) > 23 * kSecond / 10; }));
    sink.Take();
    ASSERT_EQ(p.b.SyncPosition(id, Position(p.b, id) + c.behind, false), S_OK);
    ASSERT_TRUE(WaitFor([&] { return sink.Count() >= kAfter; }));
    std::vector<Seen> got = sink.Take();
    int late = 0, broken = 0;
    for (const Seen& s : got) {
      // A frame handed over a frame length after its time was shown late, if at all.
      if (s.lateNs > kFrameNs) ++late;
      if (s.diff < 0 || s.diff > kWholeMaxDiff) ++broken;
    }
    // The sink's check and the hand-over are a few instructions apart; a busy PC may stop
    // the thread between them once or twice.
    EXPECT_LE(late, 2) << late << " of " << got.size() << " frames handed over after their time";
    EXPECT_EQ(broken, 0) << broken << " of " << got.size() << " pictures not whole";
  }
}

}  // namespace
}  // namespace graphsmith::wholepicture
