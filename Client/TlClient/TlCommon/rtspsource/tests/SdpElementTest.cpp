// The element on an RTP session a description names: a GStreamer sender streams H.264 video
// and PCMU audio to loopback ports, described by a file or served by a local HTTP server;
// the element exposes both pads with their media types and their frames arrive.
#include <arpa/inet.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "rtspsource/MediaTypes.h"
#include "rtspsource/tests/SdpHttpServer.h"

namespace rtspsource {
namespace {

// An even UDP port whose next port is free too (both free when asked), other than avoid.
int FreePortPair(int avoid) {
  // The zero port in the address makes the kernel pick one. An unsuitable pick is closed and
  // another asked for, up to 200 times; after that the result is 0, which the test asserts
  // against.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int a = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(a, reinterpret_cast<sockaddr*>(&sa), &len);
    int port = ntohs(sa.sin_port);
    // The port must be even because RTP customarily takes an even port and RTCP the odd one above
    // it. Neither port of the new pair may touch the pair at avoid: with avoid 40000, the picks
    // 39999, 40000 and 40001 are refused.
    bool ok = port % 2 == 0 && port < 65534 && port != avoid && port != avoid + 1 && port + 1 != avoid;
    if (ok) {
      // The second socket is bound while the first still holds its port, so the two are known to
      // be free at the same moment. They are closed again before the return, which leaves the
      // ports for the receiver to bind.
      int b = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sb = sa;
      sb.sin_port = htons(static_cast<uint16_t>(port + 1));
      ok = ::bind(b, reinterpret_cast<sockaddr*>(&sb), sizeof sb) == 0;
      ::close(b);
    }
    ::close(a);
    if (ok) return port;
  }
  return 0;
}

// Shared between GStreamer's streaming threads, which fill it through OnPad and OnSample, and the
// test thread, which polls it. The mutex guards both maps, and it must outlive the pipeline
// because the callbacks hold a bare pointer to it.
struct Seen {
  std::mutex m;
  std::map<std::string, std::string> subtype;  // pad name -> media subtype of its caps
  // Counted under the sink's element name, which OnPad sets to the pad name, so both maps share
  // their keys.
  std::map<std::string, int> buffers;
};

// Takes the waiting sample out of the appsink and counts it. The signal hands over a reference, so
// the sample is released here. Null comes at end of stream or once the sink is stopped, and is not
// counted.
GstFlowReturn OnSample(GstElement* sink, gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  GstSample* s = nullptr;
  g_signal_emit_by_name(sink, "pull-sample", &s);
  if (s == nullptr) return GST_FLOW_OK;
  std::lock_guard<std::mutex> lock(seen->m);
  ++seen->buffers[GST_ELEMENT_NAME(sink)];
  gst_sample_unref(s);
  return GST_FLOW_OK;
}

// Gives a new pad its own appsink, named after the pad, and notes the subtype of the pad's caps. A
// pad without caps at this moment leaves no entry in subtype, which the size check in the test
// then catches.
void OnPad(GstElement* src, GstPad* pad, gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  gchar* padName = gst_pad_get_name(pad);
  std::string name = padName;
  g_free(padName);
  if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
    const gchar* sub = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media-subtype");
    std::lock_guard<std::mutex> lock(seen->m);
    seen->subtype[name] = sub ? sub : "";
    gst_caps_unref(caps);
  }
  GstElement* pipe = GST_ELEMENT(gst_element_get_parent(src));
  GstElement* sink = gst_element_factory_make("appsink", name.c_str());
  // Without emit-signals the sink would never call OnSample. With sync off, buffers count as they
  // arrive rather than at their clock time, and with async off a sink added late does not make the
  // pipeline wait for its preroll.
  g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, "async", FALSE, nullptr);
  g_signal_connect(sink, "new-sample", G_CALLBACK(OnSample), seen);
  gst_bin_add(GST_BIN(pipe), sink);
  // An element added to a running pipeline stays stopped until its state is synced. Doing so
  // before the link means the sink already accepts data when the first buffer comes.
  gst_element_sync_state_with_parent(sink);
  GstPad* in = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
  gst_object_unref(pipe);
}

enum class From { File, Http };

class SdpElementTest : public ::testing::TestWithParam<From> {};

TEST_P(SdpElementTest, PadsAppearAndFramesArrive) {
  gst_init(nullptr, nullptr);
  gst_registry_scan_path(gst_registry_get(), TL_PLUGIN_DIR);
  const int video = FreePortPair(0);
  // The video ports are already released, so the kernel could offer them again; passing them as
  // avoid keeps the pairs apart.
  const int audio = FreePortPair(video);
  ASSERT_TRUE(video != 0 && audio != 0);
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=wall\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                          "m=video " + std::to_string(video) + " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                          "a=fmtp:96 packetization-mode=1\r\n"
                          "m=audio " + std::to_string(audio) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                          "m=application 9 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\n";
  // The sender streams before anybody listens, as a broadcast does.
  GError* err = nullptr;
  // A receiver joining late needs parameter sets and a key frame: config-interval=-1 repeats the
  // sets with each IDR frame, and 25 frames between key frames at 25 a second bounds the wait to
  // about one second. Audio buffers of 160 samples at 8000 Hz last 20 ms.
  std::string launch =
      "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay pt=96 config-interval=-1 ! "
      "udpsink host=127.0.0.1 port=" + std::to_string(video) +
      " audiotestsrc is-live=true samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! "
      "rtppcmupay pt=0 ! udpsink host=127.0.0.1 port=" + std::to_string(audio);
  GstElement* sender = gst_parse_launch(launch.c_str(), &err);
  ASSERT_NE(sender, nullptr) << (err ? err->message : "");
  ASSERT_NE(gst_element_set_state(sender, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  SdpHttpServer server;
  std::string location;
  std::string path = "/tmp/tl-sdp-element-" + std::to_string(::getpid()) + ".sdp";
  if (GetParam() == From::File) {
    std::ofstream(path, std::ios::binary) << sdp;
    location = path;
  } else {
    server.Serve("/wall.sdp", {200, sdp});
    location = " " + server.Url("/wall.sdp", "HTTP") + "\n";  // capitals and spaces around it
  }

  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* src = gst_element_factory_make("tlrtspsource", nullptr);
  ASSERT_NE(src, nullptr) << "plug-in not found in " << TL_PLUGIN_DIR;
  g_object_set(src, "location", location.c_str(), "start-timeout", 15000, nullptr);
  Seen seen;
  // Connected before the pipeline starts, since a pad that appeared earlier would go unnoticed.
  g_signal_connect(src, "pad-added", G_CALLBACK(OnPad), &seen);
  gst_bin_add(GST_BIN(pipe), src);
  EXPECT_NE(gst_element_set_state(pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto enough = [&] {
    std::lock_guard<std::mutex> lock(seen.m);
    // Indexing inserts a zero for a pad not seen yet, so even this check writes to the map and
    // needs the lock.
    return seen.buffers["video"] >= 20 && seen.buffers["audio"] >= 20;
  };
  while (!enough() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(enough()) << "frames on both pads";
  {
    std::lock_guard<std::mutex> lock(seen.m);
    // The size is checked before the lookups below, because indexing a missing name would add it.
    EXPECT_EQ(seen.subtype.size(), 2u) << "no pad for the application subsession";
    EXPECT_EQ(seen.subtype["video"], guids::kSubtypeH264.Text());
    EXPECT_EQ(seen.subtype["audio"], Guid::FromFourcc(0x0007).Text());
  }
  // Starts at a value the test does not expect, so the zero has to come from the element.
  guint reconnects = 99;
  g_object_get(src, "reconnects", &reconnects, nullptr);
  EXPECT_EQ(reconnects, 0u);
  // Stopping the pipeline ends its streaming threads, so no callback can touch seen after this.
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  gst_element_set_state(sender, GST_STATE_NULL);
  gst_object_unref(sender);
  ::unlink(path.c_str());
  if (GetParam() == From::Http) {
    EXPECT_EQ(server.Requests().size(), 1u) << "one GET";
  }
}

INSTANTIATE_TEST_SUITE_P(FileAndHttp, SdpElementTest, ::testing::Values(From::File, From::Http));

}  // namespace
}  // namespace rtspsource
