// Media graphs on GStreamer through the media builder into the headless compositor. The
// test media are made here with GStreamer's encoders; every frame carries its number as
// a code of black and white blocks that is read back from the composed picture.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <graphsmith/MediaBuilder.h>
#include <graphsmith/gst/GstMedia.h>

#include "graphsmith/gst/tests/CodedMedia.h"
#include "platform/DebugOut.h"
#include "platform/Spawn.h"
#include "platform/Time.h"

namespace graphsmith {
namespace {

namespace fs = std::filesystem;

using namespace testmedia;

// Where the file's first picture sits on its own timeline, in frames (a transport
// stream's video starts a little after its first clock reference).
double FirstFrameLead(const std::string& path) {
  std::string desc = "filesrc location=" + path + " ! decodebin ! videoconvert ! appsink name=out";
  GstElement* pipe = gst_parse_launch(desc.c_str(), nullptr);
  if (pipe == nullptr) return 0;
  gst_element_set_state(pipe, GST_STATE_PAUSED);
  gst_element_get_state(pipe, nullptr, nullptr, 20 * GST_SECOND);
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  double lead = 0;
  GstSample* s = nullptr;
  g_signal_emit_by_name(out, "pull-preroll", &s);
  if (s != nullptr) {
    GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(s));
    guint64 st = gst_segment_to_stream_time(gst_sample_get_segment(s), GST_FORMAT_TIME, pts);
    if (GST_CLOCK_TIME_IS_VALID(st)) lead = static_cast<double>(st) * kFps / GST_SECOND;
    gst_sample_unref(s);
  }
  gst_object_unref(out);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  return lead;
}

class GstMediaFiles : public ::testing::Environment {
 public:
  static inline fs::path dir;
  void SetUp() override {
    // Our own elements: the network receiver and the still-picture source.
    ASSERT_TRUE(InitMedia(TL_PLUGIN_DIR));
    dir = fs::temp_directory_path() / ("gst_graph_test_" + std::to_string(getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(MakeCodedVideo("x264enc speed-preset=ultrafast key-int-max=25 bframes=0 ! h264parse ! mp4mux ! "
                               "filesink location=" + (dir / "coded.mp4").string()));
    // MPEG-2 video with MPEG audio, as the wall's network streams carry.
    ASSERT_TRUE(MakeCodedVideo("mpeg2enc format=3 bitrate=3000 ! mpegvideoparse ! mpegtsmux name=m ! "
                               "filesink location=" + (dir / "coded.ts").string() +
                               " audiotestsrc num-buffers=517 ! audioconvert ! avenc_mp2 ! mpegaudioparse ! m."));
    ASSERT_TRUE(MakeByDescription("audiotestsrc num-buffers=100 ! audioconvert ! lamemp3enc ! mp4mux ! filesink location=" +
                                  (dir / "audio.mp4").string()));
    ASSERT_TRUE(MakeByDescription("videotestsrc num-buffers=1 ! video/x-raw,width=64,height=48 ! jpegenc ! "
                                  "filesink location=" + (dir / "PICTURE.JPG").string()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new GstMediaFiles);


class FilePlay : public ::testing::TestWithParam<const char*> {};

TEST_P(FilePlay, AdvancesAtItsRateSeeksAndFollowsClockShifts) {
  Player p;
  DWORD id = 0;
  ASSERT_EQ(p.b.AddSource((GstMediaFiles::dir / GetParam()).string(), id, 0, false, 100), S_OK);
  LONGLONG duration = 0;
  ASSERT_EQ(p.b.GetDuration(id, &duration), S_OK);
  EXPECT_NEAR(duration / 1e7, 12.0, 0.2);
  ASSERT_TRUE(SUCCEEDED(p.b.Play(id)));
  ASSERT_TRUE(WaitFor([&] { return p.Code() >= 2; })) << "no frame of the file composed";

  double t0 = Seconds();
  double first = p.Offset(t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  double later = p.Offset(t0);
  EXPECT_NEAR(later, first, 1.0) << "25 frames a second";

  ASSERT_EQ(p.b.SetCurrentPosition(id, 50000000), S_OK);
  int seen = -1;
  ASSERT_TRUE(WaitFor([&] { return (seen = p.Code()) >= 100; }));
  // The position goes on with the clock: read before the slow look at the file below.
  LONGLONG pos = 0;
  ASSERT_EQ(p.b.GetCurrentPosition(id, &pos), S_OK);
  EXPECT_NEAR(seen, 125 - FirstFrameLead((GstMediaFiles::dir / GetParam()).string()), 1);
  EXPECT_NEAR(pos / 1e7, 5.0, 0.5);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double t1 = Seconds();
  double before = p.Offset(t1);
  ASSERT_EQ(p.b.WithSubGraph(id, [](MediaSubGraph& sg) { return sg.SetClockDelta(20000000); }), S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double after = p.Offset(t1);
  // A clock delta of +2 s; the file then steps onto the frame grid, up to a frame further.
  EXPECT_GE(after - before, 2 * kFps - 1.0);
  EXPECT_LE(after - before, 2 * kFps + 2.0);
}

INSTANTIATE_TEST_SUITE_P(H264Mp4AndMpeg2Ts, FilePlay, ::testing::Values("coded.mp4", "coded.ts"));

// Keeps only when each frame is due and how long before that it came; the pixels go back
// to the decoder at once.
class DueTimes : public IVideoSink {
 public:
  void PushFrame(VideoFrame frame) override {
    std::lock_guard<std::mutex> l(m_);
    if (frame.presentNs == VideoFrame::kShowAtOnce) return;
    due_.push_back(frame.presentNs);
    leadMs_.push_back(static_cast<double>(frame.presentNs - plat::WallNs()) / 1e6);
  }
  void ClearLeads() {
    std::lock_guard<std::mutex> l(m_);
    leadMs_.clear();
  }
  double MedianLeadMs() {
    std::lock_guard<std::mutex> l(m_);
    std::vector<double> v = leadMs_;
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  }
  void Flush() override {}
  uint64_t FramesShown() const override { return 0; }
  uint64_t FramesDropped() const override { return 0; }
  std::vector<int64_t> Take() {
    std::lock_guard<std::mutex> l(m_);
    return std::exchange(due_, {});
  }

 private:
  std::mutex m_;
  std::vector<int64_t> due_;
  std::vector<double> leadMs_;
};

// Where in the frame grid of the clock (a whole number of frames from its zero) each due
// time falls, in ms.
std::vector<double> GridPhasesMs(const std::vector<int64_t>& due) {
  constexpr int64_t kFrameNs = 1000000000LL / kFps;
  std::vector<double> out;
  for (int64_t t : due) out.push_back(static_cast<double>(((t % kFrameNs) + kFrameNs) % kFrameNs) / 1e6);
  return out;
}

TEST(GstGraphs, FileFramesFallDueOnTheFrameGridAndAClockShiftShowsInItsPositionAtOnce) {
  auto sink = std::make_shared<DueTimes>();
  std::shared_ptr<IMediaGraph> g;
  ASSERT_EQ(CreateGstGraphFactory()->BuildFile((GstMediaFiles::dir / "coded.mp4").string(), sink, &g), S_OK);
  ASSERT_TRUE(SUCCEEDED(g->Run()));
  auto frames = [&](size_t n) {
    std::vector<int64_t> got;
    WaitFor([&] {
      auto more = sink->Take();
      got.insert(got.end(), more.begin(), more.end());
      return got.size() >= n;
    });
    return got;
  };
  // PCs that share a clock show a frame at the same instant when they are at the same
  // position: every frame of a file is due on the grid.
  for (double ms : GridPhasesMs(frames(10))) EXPECT_TRUE(ms < 0.3 || ms > 39.7) << ms << " ms off the grid";
  // Each frame reaches the compositor ahead of its time, which shows it when it is due
  // (once the decoder has started).
  sink->ClearLeads();
  frames(10);
  EXPECT_GT(sink->MedianLeadMs(), 25);

  // A correction whose report aged 3 ms on its way moves ten whole frames; the position says
  // so at once, so the next report of the same tick finds nothing to correct.
  int64_t before = 0, after = 0, stop = 0;
  ASSERT_EQ(g->GetPositions(&before, &stop), S_OK);
  ASSERT_EQ(g->AdjustClock(3970000), S_OK);
  ASSERT_EQ(g->GetPositions(&after, &stop), S_OK);
  EXPECT_NEAR((after - before) / 1e4, 400, 15) << "ms moved";
  sink->Take();
  for (double ms : GridPhasesMs(frames(5))) EXPECT_TRUE(ms < 0.3 || ms > 39.7) << ms << " ms off the grid";

  // A correction that is no whole number of frames moves the nearest whole number: 15 ms
  // none, 25 ms one frame; the file stays on the grid.
  for (auto [delta, movedMs] : {std::pair{150000, 0}, std::pair{250000, 40}}) {
    ASSERT_EQ(g->GetPositions(&before, &stop), S_OK);
    ASSERT_EQ(g->AdjustClock(delta), S_OK);
    ASSERT_EQ(g->GetPositions(&after, &stop), S_OK);
    EXPECT_NEAR((after - before) / 1e4, movedMs, 10) << "ms moved";
    sink->Take();
    for (double ms : GridPhasesMs(frames(5))) EXPECT_TRUE(ms < 0.3 || ms > 39.7) << ms << " ms off the grid";
  }
  g->Stop();
}

TEST(GstGraphs, FileEndsAtItsStopAndRunsAgainFromWhereItStopped) {
  Player p;
  DWORD id = 0;
  ASSERT_EQ(p.b.AddSource((GstMediaFiles::dir / "coded.mp4").string(), id, 0, false, 100), S_OK);
  ASSERT_EQ(p.b.SetPositions(id, 100000000, 110000000), S_OK);
  ASSERT_TRUE(SUCCEEDED(p.b.Play(id)));
  EXPECT_TRUE(WaitFor([&] { return p.b.IsComplete(id); })) << "a play window of 1 s ends";
  int last = p.Code();
  EXPECT_NEAR(last, 11 * kFps, 2);

  ASSERT_EQ(p.b.SetCurrentPosition(id, 20000000), S_OK);
  ASSERT_EQ(p.b.Stop(id), S_OK);
  LONGLONG stopped = 0;
  ASSERT_EQ(p.b.GetCurrentPosition(id, &stopped), S_OK);
  ASSERT_TRUE(SUCCEEDED(p.b.Play(id)));
  int seen = -1;
  ASSERT_TRUE(WaitFor([&] { return (seen = p.Code()) >= 0 && seen < 11 * kFps - 5; }));
  EXPECT_NEAR(seen, stopped / 1e7 * kFps, 3);
}

TEST(GstGraphs, AudioOnlyFileFailsAndUpperCasePictureAttaches) {
  std::mutex m;
  std::string lines;
  plat::SetDebugSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(m);
    lines.append(line).append("\n");
  });
  Player p;
  DWORD id = 0;
  EXPECT_EQ(p.b.AddSource((GstMediaFiles::dir / "audio.mp4").string(), id, 0, false, 100), E_FAIL);
  EXPECT_EQ(p.b.GetSize(), 0);
  DWORD pic = 0;
  EXPECT_EQ(p.b.AddSource((GstMediaFiles::dir / "PICTURE.JPG").string(), pic, 0, false, 100), S_OK);
  EXPECT_EQ(p.b.WithSubGraph(pic, [](MediaSubGraph& sg) { return sg.GetMediaType() == MEDTP_ImageFile ? S_OK : E_FAIL; }),
            S_OK);
  plat::SetDebugSink({});
  EXPECT_NE(lines.find("Application does not support this media type.\r\nTry some other media source"),
            std::string::npos)
      << lines;
}

// Records what a graph pushes, as the compositor's stream sink would take it.
class RecordingSink : public IVideoSink {
 public:
  struct Seen {
    VideoFrame frame;
  };
  void PushFrame(VideoFrame frame) override {
    std::lock_guard<std::mutex> lock(m_);
    frames_.push_back(std::move(frame));
  }
  void Flush() override {}
  uint64_t FramesShown() const override { return 0; }
  uint64_t FramesDropped() const override { return 0; }
  std::vector<VideoFrame> Frames() {
    std::lock_guard<std::mutex> lock(m_);
    return frames_;
  }

 private:
  std::mutex m_;
  std::vector<VideoFrame> frames_;
};

TEST(GstGraphs, MemoryPictureOfOddRowLengthArrivesUprightEvery40ms) {
  ASSERT_TRUE(InitMedia(""));
  // 1366 pixels of 3 bytes: rows of 4098 bytes padded to 4100, stored bottom-up.
  constexpr int w = 1366, h = 768;
  const size_t row = (w * 3 + 3) & ~3;
  std::vector<uint8_t> bitmap(row * h, 0);
  auto color = [](int x, int y) {
    return std::array<uint8_t, 3>{static_cast<uint8_t>(x & 0xFF), static_cast<uint8_t>(y & 0xFF),
                                  static_cast<uint8_t>((x >> 8) * 64 + (y >> 8))};
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto c = color(x, y);
      std::memcpy(&bitmap[row * (h - 1 - y) + x * 3], c.data(), 3);
    }
  const uint8_t* pixels = bitmap.data();

  auto factory = CreateGstGraphFactory();
  ASSERT_TRUE(factory);
  auto sink = std::make_shared<RecordingSink>();
  std::shared_ptr<IMediaGraph> graph;
  EXPECT_EQ(factory->BuildMemoryPicture(w, h, &pixels, 0, sink, &graph), E_INVALIDARG) << "frame length 0";
  ASSERT_EQ(factory->BuildMemoryPicture(w, h, &pixels, 400000, sink, &graph), S_OK);
  ASSERT_TRUE(SUCCEEDED(graph->Run()));
  ASSERT_TRUE(WaitFor([&] { return sink->Frames().size() >= 8; }));
  std::vector<VideoFrame> frames = sink->Frames();
  // The caller rewrites its picture in place: later frames show the new one.
  std::vector<uint8_t> grey(bitmap.size(), 0x40);
  pixels = grey.data();
  EXPECT_TRUE(WaitFor([&] {
    std::vector<VideoFrame> now = sink->Frames();
    return now.back().plane[0][0] == 0x40 && now.back().plane[0][(h - 1) * now.back().pitch[0] + 4 * (w - 1)] == 0x40;
  }));
  graph->Stop();
  std::vector<int64_t> times;
  for (const VideoFrame& f : frames)
    if (f.presentNs != VideoFrame::kShowAtOnce) times.push_back(f.presentNs);
  ASSERT_GE(times.size(), 5u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[i - 1], 40000000, 1000) << i;

  const VideoFrame& f = frames.back();
  ASSERT_EQ(f.format, FrameFormat::BGRx);
  ASSERT_EQ(f.width, w);
  ASSERT_EQ(f.height, h);
  int bad = 0;
  for (int y : {0, 1, 100, 383, 767})
    for (int x : {0, 1, 2, 683, 1000, 1365}) {
      auto c = color(x, y);
      const uint8_t* p = f.plane[0] + static_cast<size_t>(y) * f.pitch[0] + x * 4;
      if (p[0] != c[0] || p[1] != c[1] || p[2] != c[2]) ++bad;
    }
  EXPECT_EQ(bad, 0) << "picture sheared or upside down";
}

TEST(GstGraphs, VolumeReachesTheAudioOfAFile) {
  struct Case {
    long hundredthsDb;
    double gain;
  };
  // -10000 x 1.06^-volume for volumes 0, 10, 50, 99, 100 as the builder gives them.
  for (Case c : {Case{-10000, 0.0}, Case{-5583, 0.00163}, Case{-542, 0.5356}, Case{-31, 0.9650}, Case{0, 1.0},
                 Case{-20000, 0.0}, Case{-2000, 0.1}})
    EXPECT_NEAR(HundredthsDbToGain(c.hundredthsDb), c.gain, 1e-3) << c.hundredthsDb;

  auto factory = CreateGstGraphFactory();
  auto sink = std::make_shared<RecordingSink>();
  std::shared_ptr<IMediaGraph> withAudio, silent;
  ASSERT_EQ(factory->BuildFile((GstMediaFiles::dir / "coded.ts").string(), sink, &withAudio), S_OK);
  EXPECT_EQ(withAudio->SetVolume(-542), S_OK);
  ASSERT_EQ(factory->BuildFile((GstMediaFiles::dir / "coded.mp4").string(), sink, &silent), S_OK);
  EXPECT_EQ(silent->SetVolume(-542), GS_E_NO_AUDIO);
  std::shared_ptr<IMediaGraph> none;
  EXPECT_EQ(factory->BuildFile((GstMediaFiles::dir / "missing.mp4").string(), sink, &none), E_FAIL);
}

int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The test sender of the receiver element, as a child process; stopped when dropped.

class NetworkPlay : public ::testing::TestWithParam<const char*> {};

// A stream is composed soon after it starts; a gap in an MPEG-TS stream asks the wall for
// a restart, and the restart on the wall-clock ticks shows the stream again.
TEST_P(NetworkPlay, StreamIsComposedAndAGapRestartsIt) {
  ASSERT_TRUE(InitMedia(TL_PLUGIN_DIR));
  bool rtp = std::string(GetParam()) == "RTP";
  Player p;
  int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  DWORD id = 0;
  ASSERT_EQ(p.b.AddSource(std::string_view("127.0.0.1"), port, GetParam(), id, 0), S_OK);
  ASSERT_TRUE(SUCCEEDED(p.b.Play(id)));
  fs::path ts = GstMediaFiles::dir / "coded.ts";
  {
    // How soon the first picture comes is measured by the benchmarks; here it must come.
    Sender s(ts, port, rtp);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(WaitFor([&] { return p.Code() >= 0; }, 15)) << "no picture of the stream";
  }
  int stopped = p.Code();
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  Sender again(ts, port, rtp);
  if (rtp) {
    // Only the MPEG-TS receiver keeps the gap rule: an RTP stream goes on after a gap.
    int later = -1;
    EXPECT_TRUE(WaitFor([&] { return (later = p.Code()) >= 0 && later != stopped; }, 15));
    std::vector<std::string> addresses;
    std::vector<int> ports;
    EXPECT_FALSE(p.b.GetReservedRTPSyncInfo(addresses, ports));
    return;
  }
  std::vector<std::string> addresses;
  std::vector<int> ports;
  ASSERT_TRUE(WaitFor([&] { return p.b.GetReservedRTPSyncInfo(addresses, ports); }, 15))
      << "the gap raised no restart request";
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0], "127.0.0.1");
  EXPECT_EQ(ports[0], port);

  int before = p.Code();
  p.b.NotifyRTPSync(addresses[0], ports[0]);
  for (LONGLONG tick = 1; tick <= 3; ++tick) {
    p.b.NotifyClock(tick);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(WaitFor([&] { return p.b.IsRunning(id); }, 30));
  int after = -1;
  EXPECT_TRUE(WaitFor([&] { return (after = p.Code()) >= 0 && after != before; }, 15))
      << "no new picture after the restart";
}

INSTANTIATE_TEST_SUITE_P(UdpAndRtp, NetworkPlay, ::testing::Values("UDP", "RTP"));

}  // namespace
}  // namespace graphsmith
