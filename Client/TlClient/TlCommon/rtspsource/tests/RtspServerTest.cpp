// The RTSP dialogue against a real server (gst-rtsp-server) serving H.264 video and PCMU
// audio on loopback, without authentication, with Basic and with Digest.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gtest/gtest.h>

#include <chrono>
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

namespace rtspsource {
namespace {

enum class Auth { None, Basic, Digest };

// A server on its own main loop thread; mount /wall.
class TestServer {
 public:
  explicit TestServer(Auth auth, int port = 0) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    server_ = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server_, "127.0.0.1");
    gst_rtsp_server_set_service(server_, std::to_string(port).c_str());
    GstRTSPMediaFactory* f = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(
        f,
        "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! "
        "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 "
        "audiotestsrc is-live=true samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay1 pt=0 )");
    gst_rtsp_media_factory_set_shared(f, TRUE);
    if (auth != Auth::None) {
      GstRTSPAuth* a = gst_rtsp_auth_new();
      GstRTSPToken* token =
          gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", nullptr);
      if (auth == Auth::Basic) {
        gchar* basic = gst_rtsp_auth_make_basic("viewer", "s3cr3t");
        gst_rtsp_auth_add_basic(a, basic, token);
        g_free(basic);
        gst_rtsp_auth_set_supported_methods(a, GST_RTSP_AUTH_BASIC);
      } else {
        gst_rtsp_auth_add_digest(a, "viewer", "s3cr3t", token);
        gst_rtsp_auth_set_supported_methods(a, GST_RTSP_AUTH_DIGEST);
      }
      gst_rtsp_token_unref(token);
      gst_rtsp_server_set_auth(server_, a);
      g_object_unref(a);
      gst_rtsp_media_factory_add_role(f, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                      GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
    gst_rtsp_mount_points_add_factory(mounts, "/wall", f);
    g_object_unref(mounts);
    source_ = gst_rtsp_server_attach(server_, ctx_);
    port_ = gst_rtsp_server_get_bound_port(server_);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~TestServer() {
    // Its sessions end with it, as when the server program stops.
    gst_rtsp_server_client_filter(
        server_, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
    g_main_loop_quit(loop_);
    thread_.join();
    GSource* s = g_main_context_find_source_by_id(ctx_, source_);
    if (s != nullptr) g_source_destroy(s);
    g_object_unref(server_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  int Port() const { return port_; }
  std::string Url(const std::string& credentials = "") const {
    return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(port_) + "/wall";
  }

 private:
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GstRTSPServer* server_ = nullptr;
  guint source_ = 0;
  int port_ = 0;
  std::thread thread_;
};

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
  // The newest frames of both pads, taken at the same moment.
  std::unique_ptr<QueuedFrame> v, a;
  while (auto f = video.Pop(0)) v = std::move(f);
  while (auto f = audio.Pop(0)) a = std::move(f);
  ASSERT_TRUE(v && a);
  EXPECT_LT(std::llabs(v->time - a->time), 1000000) << "within 100 ms";
  EXPECT_TRUE(r.Stop());
  EXPECT_EQ(r.GetState(), RTSPStreamReceiver::kOpen);
}

}  // namespace
}  // namespace rtspsource

namespace rtspsource {
namespace {

struct PadSeen {
  std::mutex m;
  std::map<std::string, std::string> subtype;  // pad name -> media subtype of its caps
  std::map<std::string, int> buffers;
  std::map<std::string, GstClockTime> lastPts;
};

GstFlowReturn OnElementSample(GstElement* sink, gpointer data) {
  auto* seen = static_cast<PadSeen*>(data);
  GstSample* s = nullptr;
  g_signal_emit_by_name(sink, "pull-sample", &s);
  if (s == nullptr) return GST_FLOW_OK;
  std::lock_guard<std::mutex> lock(seen->m);
  std::string name = GST_ELEMENT_NAME(sink);
  ++seen->buffers[name];
  seen->lastPts[name] = GST_BUFFER_PTS(gst_sample_get_buffer(s));
  gst_sample_unref(s);
  return GST_FLOW_OK;
}

void OnElementPad(GstElement* src, GstPad* pad, gpointer data) {
  auto* seen = static_cast<PadSeen*>(data);
  gchar* padName = gst_pad_get_name(pad);
  std::string name = padName;
  g_free(padName);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps != nullptr) {
    const gchar* sub = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media-subtype");
    std::lock_guard<std::mutex> lock(seen->m);
    seen->subtype[name] = sub ? sub : "";
    gst_caps_unref(caps);
  }
  GstElement* pipe = GST_ELEMENT(gst_element_get_parent(src));
  GstElement* sink = gst_element_factory_make("appsink", name.c_str());
  g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, "async", FALSE, nullptr);
  g_signal_connect(sink, "new-sample", G_CALLBACK(OnElementSample), seen);
  gst_bin_add(GST_BIN(pipe), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* in = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
  gst_object_unref(pipe);
}

bool WaitUntil(const std::function<bool()>& cond, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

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
    GstClockTime v = seen.lastPts["video"], a = seen.lastPts["audio"];
    EXPECT_LT(v > a ? v - a : a - v, 100 * GST_MSECOND) << "audio and video in step";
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
