// The RTSP dialogue against a real server (gst-rtsp-server) serving H.264 video and PCMU
// audio on loopback, without authentication, with Basic and with Digest.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtspsource/MediaTypes.h"
#include "rtspsource/RtspDialogue.h"
#include "rtspsource/SdpSession.h"
#include "rtspsource/StreamReceiver.h"
#include "ElementRig.h"
#include "RtspTestServer.h"

namespace rtspsource {
using testing::Auth;
using testing::TestServer;
using testing::PadSeen;
using testing::OnElementPad;
using testing::WaitUntil;
namespace {

class RtspServerTest : public ::testing::TestWithParam<Auth> {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_P(RtspServerTest, SessionOfVideoAndAudioIsSetUpPlayedAndTornDown) {
  TestServer server(GetParam());
  RtspDialogue d(server.Url(), "viewer", "s3cr3t", 4000);
  ASSERT_EQ(d.Options(), 0);
  EXPECT_TRUE(d.SupportsPause());
  EXPECT_TRUE(d.SupportsGetParameter());
  std::string sdp, base;
  ASSERT_EQ(d.Describe(&sdp, &base), 0);
  std::vector<SubsessionInfo> all;
  ASSERT_TRUE(ParseSdp(sdp, &all)) << sdp;
  std::vector<SubsessionInfo> subs = AudioVideo(all);
  ASSERT_EQ(subs.size(), 2u) << sdp;
  EXPECT_EQ(subs[0].codecName, "H264");
  EXPECT_EQ(BuildMediaType(subs[0]).subtype, guids::kSubtypeH264);
  EXPECT_EQ(subs[1].codecName, "PCMU");
  MediaType audio = BuildMediaType(subs[1]);
  EXPECT_EQ(audio.subtype, Guid::FromFourcc(0x0007));
  ASSERT_EQ(audio.format.size(), 18u);
  int port = 41000;
  for (const SubsessionInfo& s : subs) {
    std::string transport;
    ASSERT_EQ(d.Setup(ControlUrl(base, s.control), port, &transport), 0) << s.control;
    EXPECT_NE(transport.find("client_port=" + std::to_string(port)), std::string::npos) << transport;
    port += 2;
  }
  EXPECT_FALSE(d.Session().empty());
  ASSERT_EQ(d.Play(0), 0);
  EXPECT_EQ(d.KeepAliveSeconds(), 45) << "the server's 60 s session time-out";
  EXPECT_EQ(d.Pause(), 0);
  EXPECT_EQ(d.Play(-1), 0);
  EXPECT_EQ(d.Teardown(), 0);

  if (GetParam() != Auth::None) {
    // The server asks for credentials from DESCRIBE on.
    RtspDialogue wrong(server.Url(), "viewer", "guess", 4000);
    EXPECT_EQ(wrong.Describe(nullptr, nullptr), 401);
    RtspDialogue none(server.Url(), "", "", 4000);
    EXPECT_EQ(none.Describe(nullptr, nullptr), 401);
    RtspDialogue inUrl(server.Url("viewer:s3cr3t@"), "", "", 4000);
    EXPECT_EQ(inUrl.Describe(nullptr, nullptr), 0) << "credentials taken from the URL";
  }
}

INSTANTIATE_TEST_SUITE_P(NoneBasicDigest, RtspServerTest, ::testing::Values(Auth::None, Auth::Basic, Auth::Digest));

}  // namespace
}  // namespace rtspsource

namespace rtspsource {
namespace {

// Both subsessions of the server arrive on their pads, the video with its parameter sets
// first, and frames that arrive together carry times that agree.
TEST(RtspReceiverTest, VideoAndAudioFramesArriveOnOneClock) {
  gst_init(nullptr, nullptr);
  TestServer server(Auth::Digest);
  RTSPStreamReceiver r("viewer", "s3cr3t", 4000);
  ASSERT_TRUE(r.Open(server.Url()));
  ASSERT_EQ(r.Sinks().size(), 2u);
  FrameQueue video, audio;
  for (auto& s : r.Sinks()) s->queue = s->audio ? &audio : &video;
  EXPECT_EQ(r.Sinks()[0]->type.subtype, guids::kSubtypeH264);
  ASSERT_TRUE(r.Play());
  EXPECT_EQ(r.GetState(), RTSPStreamReceiver::kPlaying);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((video.Size() < 20 || audio.Size() < 20) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(video.Size(), 20u);
  ASSERT_GE(audio.Size(), 20u);
  std::unique_ptr<QueuedFrame> first = video.Pop(0);
  ASSERT_GE(first->data.size(), 5u);
  EXPECT_EQ(first->data[4] & 0x1F, 7) << "sequence parameter set first";
  // The newest frames of both pads, taken at the same moment, against the pipeline clock's
  // now: both pads time their frames on that one clock. How far the video trails the audio
  // is the test server's encoder's lag, which a busy machine stretches to a second or more;
  // a frame may also be timed ahead of now, as the reorder buffer's timing smooths the
  // arrivals after a stall (117 ms on a busy machine). A pad on a clock of its own would be
  // off by the machine's whole uptime.
  std::unique_ptr<QueuedFrame> v, a;
  while (auto f = video.Pop(0)) v = std::move(f);
  while (auto f = audio.Pop(0)) a = std::move(f);
  ASSERT_TRUE(v && a);
  GstClock* clock = gst_system_clock_obtain();
  const int64_t now = static_cast<int64_t>(gst_clock_get_time(clock) / 100);
  gst_object_unref(clock);
  std::printf("newest frames: video %.1f ms, audio %.1f ms before now\n", (now - v->time) / 1e4, (now - a->time) / 1e4);
  for (const QueuedFrame* f : {v.get(), a.get()}) {
    EXPECT_LT(f->time, now + 100000000) << (f == v.get() ? "video" : "audio") << " timed 10 s or more ahead of the clock";
    EXPECT_GT(f->time, now - 100000000) << (f == v.get() ? "video" : "audio") << " timed 10 s or more behind the clock";
  }
  EXPECT_TRUE(r.Stop());
  EXPECT_EQ(r.GetState(), RTSPStreamReceiver::kOpen);
}

}  // namespace
}  // namespace rtspsource

namespace rtspsource {
namespace {

// The element of the player's plug-in folder: both pads with their media types, times in
// step, and a server that goes away and comes back on the same port reconnected once.
TEST(RtspElementTest, PadsCarryTheMediaTypesAndAServerRestartReconnectsOnce) {
  gst_init(nullptr, nullptr);
  gst_registry_scan_path(gst_registry_get(), TL_PLUGIN_DIR);
  auto server = std::make_unique<TestServer>(Auth::Basic);
  const int port = server->Port();
  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* src = gst_element_factory_make("tlrtspsource", nullptr);
  ASSERT_NE(src, nullptr) << "plug-in not found in " << TL_PLUGIN_DIR;
  g_object_set(src, "location", ("  " + server->Url() + " ").c_str(), "user", "viewer", "password", "s3cr3t", nullptr);
  PadSeen seen;
  g_signal_connect(src, "pad-added", G_CALLBACK(OnElementPad), &seen);
  gst_bin_add(GST_BIN(pipe), src);
  ASSERT_NE(gst_element_set_state(pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  auto counts = [&](int atLeast) {
    std::lock_guard<std::mutex> lock(seen.m);
    return seen.buffers["video"] >= atLeast && seen.buffers["audio"] >= atLeast;
  };
  ASSERT_TRUE(WaitUntil([&] { return counts(20); }, 20)) << "frames on both pads";
  {
    std::lock_guard<std::mutex> lock(seen.m);
    EXPECT_EQ(seen.subtype["video"], guids::kSubtypeH264.Text());
    EXPECT_EQ(seen.subtype["audio"], Guid::FromFourcc(0x0007).Text());
    // The newest of each pad: how far the video trails is the test server's encoder's lag,
    // which a busy machine stretches past a second; a pad timed on a clock of its own would
    // be off by far more.
    GstClockTime v = seen.lastPts["video"], a = seen.lastPts["audio"];
    std::printf("newest frames of the two pads %.1f ms apart\n", (v > a ? v - a : a - v) / 1e6);
    EXPECT_LT(v > a ? v - a : a - v, 5 * GST_SECOND) << "audio and video on one clock";
  }
  guint reconnects = 99;
  g_object_get(src, "reconnects", &reconnects, nullptr);
  EXPECT_EQ(reconnects, 0u);

  server.reset();
  server = std::make_unique<TestServer>(Auth::Basic, port);
  int before = 0;
  {
    std::lock_guard<std::mutex> lock(seen.m);
    before = seen.buffers["video"];
  }
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(seen.m);
    return seen.buffers["video"] > before + 20;
  }, 30)) << "frames again after the server came back";
  g_object_get(src, "reconnects", &reconnects, nullptr);
  EXPECT_EQ(reconnects, 1u);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
}

}  // namespace
}  // namespace rtspsource

namespace rtspsource {
namespace {

using testing::ServerOptions;

// The element in a pipeline of its own, each pad ending in a counting appsink.
struct ElementRun {
  explicit ElementRun(const std::string& url, bool decode = false) {
    gst_init(nullptr, nullptr);
    gst_registry_scan_path(gst_registry_get(), TL_PLUGIN_DIR);
    seen.decode = decode;
    pipe = gst_pipeline_new(nullptr);
    src = gst_element_factory_make("tlrtspsource", nullptr);
    g_object_set(src, "location", url.c_str(), nullptr);
    g_signal_connect(src, "pad-added", G_CALLBACK(OnElementPad), &seen);
    gst_bin_add(GST_BIN(pipe), src);
  }
  ~ElementRun() {
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(pipe);
  }
  int Buffers(const std::string& pad) {
    std::lock_guard<std::mutex> lock(seen.m);
    return seen.buffers[pad];
  }
  unsigned Reconnects() {
    guint n = 0;
    g_object_get(src, "reconnects", &n, nullptr);
    return n;
  }
  GstElement* pipe = nullptr;
  GstElement* src = nullptr;
  testing::PadSeen seen;
};

// Video and two audio tracks of the same kind: a pad each, and after a server restart
// every one of them delivers again.
TEST(RtspElementTest, EveryTrackOfASessionHasAPadAndComesBackAfterAServerRestart) {
  ServerOptions o;
  o.launch =
      "( videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=25/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 "
      "audiotestsrc is-live=true samplesperbuffer=160 freq=440 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! "
      "rtppcmupay name=pay1 pt=0 "
      "audiotestsrc is-live=true samplesperbuffer=160 freq=880 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! "
      "rtppcmupay name=pay2 pt=0 )";
  auto server = std::make_unique<TestServer>(o);
  ElementRun run(server->Url());
  ASSERT_NE(run.src, nullptr);
  ASSERT_NE(gst_element_set_state(run.pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const char* pads[] = {"video", "audio", "audio_1"};
  auto allAbove = [&](const std::map<std::string, int>& base) {
    for (const char* p : pads)
      if (run.Buffers(p) < base.at(p) + 20) return false;
    return true;
  };
  std::map<std::string, int> zero{{"video", 0}, {"audio", 0}, {"audio_1", 0}};
  ASSERT_TRUE(WaitUntil([&] { return allAbove(zero); }, 20)) << "frames on all three pads";
  {
    std::lock_guard<std::mutex> lock(run.seen.m);
    EXPECT_EQ(run.seen.buffers.size(), 3u);
  }
  o.port = server->Port();
  server.reset();
  server = std::make_unique<TestServer>(o);
  std::map<std::string, int> before;
  for (const char* p : pads) before[p] = run.Buffers(p);
  EXPECT_TRUE(WaitUntil([&] { return allAbove(before); }, 30))
      << "video " << run.Buffers("video") - before["video"] << ", audio " << run.Buffers("audio") - before["audio"]
      << ", audio_1 " << run.Buffers("audio_1") - before["audio_1"] << " frames after the restart";
  EXPECT_EQ(run.Reconnects(), 1u);
}

GstPadProbeReturn Hold(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }

// A consumer that stops taking audio: its queue fills up, the pad counts as starved and the
// session is reconnected; when the consumer takes frames again they flow.
TEST(RtspElementTest, AQueueFilledByAStalledConsumerReconnects) {
  ServerOptions o;
  // 1000 audio frames a second: the 4000-frame queue is full in 4 s.
  o.launch =
      "( videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=25/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 "
      "audiotestsrc is-live=true samplesperbuffer=8 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! "
      "rtppcmupay name=pay1 pt=0 min-ptime=0 )";
  TestServer server(o);
  ElementRun run(server.Url());
  ASSERT_NE(run.src, nullptr);
  ASSERT_NE(gst_element_set_state(run.pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE(WaitUntil([&] { return run.Buffers("audio") > 100; }, 20));
  GstPad* audio = gst_element_get_static_pad(run.src, "audio");
  ASSERT_NE(audio, nullptr);
  gulong hold = gst_pad_add_probe(audio, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, Hold, nullptr, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return run.Reconnects() >= 1; }, 30)) << "no reconnect after the queue filled";
  gst_pad_remove_probe(audio, hold);
  gst_object_unref(audio);
  int after = run.Buffers("audio");
  EXPECT_TRUE(WaitUntil([&] { return run.Buffers("audio") > after + 100; }, 20)) << "frames again";
}

// Frames are marked as timed by the sender once its first report came, and stay so.
TEST(RtspReceiverTest, FramesAfterTheFirstSenderReportAreSynchronised) {
  gst_init(nullptr, nullptr);
  TestServer server(Auth::None);
  RTSPStreamReceiver r("", "", 4000);
  ASSERT_TRUE(r.Open(server.Url()));
  FrameQueue video, audio;
  for (auto& s : r.Sinks()) s->queue = s->audio ? &audio : &video;
  ASSERT_TRUE(r.Play());
  bool synced = false, unsyncedAfter = false;
  int frames = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end && frames < 200) {
    std::unique_ptr<QueuedFrame> f = audio.Pop(100);
    if (!f) continue;
    if (synced) {
      ++frames;
      unsyncedAfter = unsyncedAfter || !f->synchronised;
    }
    synced = synced || f->synchronised;
    video.Clear();
  }
  EXPECT_TRUE(synced) << "no sender report in 20 s";
  EXPECT_EQ(frames, 200);
  EXPECT_FALSE(unsyncedAfter);
  r.Stop();
}

}  // namespace
}  // namespace rtspsource
