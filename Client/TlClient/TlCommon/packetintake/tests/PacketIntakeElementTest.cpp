#include <arpa/inet.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ComponentRegistry.h"
#include "sockhub/RtpCommServer.h"
#include "platform/Spawn.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A short MPEG-2 transport stream made with GStreamer's encoder and muxer (the libav MPEG-2
// encoder refuses every frame rate with the libav of this system), cut into the usual
// datagrams of seven transport packets. It is made by a program of its own: that encoder
// keeps its pictures and caps to the end of the process, which the leak checker here
// would count.
std::vector<Bytes> MakeTsDatagrams() {
  std::string file = ::testing::TempDir() + "/packetintake_" + std::to_string(::getpid()) + ".ts";
  plat::SpawnOptions options;
  options.searchPath = true;
  options.nullStdio = true;
  pid_t pid = plat::SpawnProcess(
      "gst-launch-1.0",
      {"gst-launch-1.0", "-q", "videotestsrc", "num-buffers=50", "!",
       "video/x-raw,format=I420,width=320,height=240,framerate=25/1", "!", "mpeg2enc", "format=3",
       "max-gop-size=25", "!", "mpegvideoparse", "!", "mpegtsmux", "alignment=7", "!", "filesink",
       "location=" + file},
      options);
  EXPECT_GT(pid, 0);
  if (pid > 0) EXPECT_EQ(plat::WaitProcess(pid, 60000).value_or(-1), 0) << "the test stream is not made";
  Bytes all;
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) all.insert(all.end(), chunk, chunk + n);
    std::fclose(f);
  }
  std::remove(file.c_str());
  std::vector<Bytes> out;
  for (size_t off = 0; off < all.size(); off += 1316) {
    out.emplace_back(all.begin() + static_cast<long>(off), all.begin() + static_cast<long>(std::min(all.size(), off + 1316)));
  }
  return out;
}

Bytes WrapRtp(const Bytes& payload, uint16_t seq, uint32_t ts) {
  Bytes d(12);
  uint32_t words[3] = {htonl((2u << 30) | (33u << 16) | seq), htonl(ts), htonl(0x5EED)};
  std::memcpy(d.data(), words, 12);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// Whether nothing is bound to the loopback port (a bind without address reuse succeeds).
bool PortFree(int port) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return free;
}

int FreeUdpPort() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class Sender {
 public:
  explicit Sender(int port) : sock_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Sender() { ::close(sock_); }
  void Send(const Bytes& d) {
    ::sendto(sock_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }

 private:
  int sock_;
  sockaddr_in to_{};
};

class PacketIntakeElementTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstPlugin* plugin = gst_plugin_load_file(TL_PLUGIN_DIR "/libpacketintake.so", &error);
    ASSERT_NE(plugin, nullptr) << (error != nullptr ? error->message : "");
    gst_object_unref(plugin);
    datagrams_ = new std::vector<Bytes>(MakeTsDatagrams());
    ASSERT_GT(datagrams_->size(), 10u);
  }
  static void TearDownTestSuite() {
    delete datagrams_;
    datagrams_ = nullptr;
  }

  void Start(int protocol, GstState target = GST_STATE_PLAYING) {
    port_ = FreeUdpPort();
    // Built in code with a pad-added handler: the demuxer makes its pads again on every start.
    pipeline_ = gst_pipeline_new(nullptr);
    src_ = gst_element_factory_make("tlpacketintake", "src");
    GstElement* queue = gst_element_factory_make("queue", nullptr);
    GstElement* demux = gst_element_factory_make("tsdemux", nullptr);
    GstElement* parse = gst_element_factory_make("mpegvideoparse", nullptr);
    GstElement* decode = gst_element_factory_make("avdec_mpeg2video", nullptr);
    sink_ = gst_element_factory_make("appsink", "sink");
    ASSERT_TRUE(src_ && queue && demux && parse && decode && sink_);
    g_object_set(decode, "max-threads", 2, nullptr);
    g_object_set(sink_, "sync", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), src_, queue, demux, parse, decode, sink_, nullptr);
    gst_object_ref(src_);
    gst_object_ref(sink_);
    ASSERT_TRUE(gst_element_link_many(src_, queue, demux, nullptr));
    ASSERT_TRUE(gst_element_link_many(parse, decode, sink_, nullptr));
    g_signal_connect(demux, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer parser) {
                       GstPad* sinkPad = gst_element_get_static_pad(GST_ELEMENT(parser), "sink");
                       GstCaps* caps = gst_pad_get_current_caps(pad);
                       const char* name = caps != nullptr ? gst_structure_get_name(gst_caps_get_structure(caps, 0)) : "";
                       if (g_str_has_prefix(name, "video/mpeg") && !gst_pad_is_linked(sinkPad)) gst_pad_link(pad, sinkPad);
                       if (caps != nullptr) gst_caps_unref(caps);
                       gst_object_unref(sinkPad);
                     }),
                     parse);
    g_object_set(src_, "address", "127.0.0.1", "port", port_, "protocol", protocol, nullptr);
    ASSERT_NE(gst_element_set_state(pipeline_, target), GST_STATE_CHANGE_FAILURE);
    // The listener is ready and enabled once the source runs; the sink waits for data.
    GstState state = GST_STATE_NULL;
    for (int i = 0; i < 500 && state != target; ++i) {
      gst_element_get_state(src_, &state, nullptr, 10 * GST_MSECOND);
    }
    ASSERT_EQ(state, target);
  }

  void TearDown() override {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(src_);
    gst_object_unref(sink_);
    gst_object_unref(pipeline_);
  }

  // Sends the stream in the background, as RTP when asked, until stopped.
  std::thread SendStream(bool rtp, std::atomic<bool>& stop) {
    return std::thread([this, rtp, &stop] {
      Sender s(port_);
      uint16_t seq = 0;
      uint32_t ts = 90000;
      while (!stop) {
        for (const Bytes& d : *datagrams_) {
          if (stop) break;
          s.Send(rtp ? WrapRtp(d, seq++, ts += 900) : d);
          std::this_thread::sleep_for(std::chrono::microseconds(1500));
        }
      }
    });
  }

  // The first decoded picture, or none within the time.
  bool DecodedPicture() {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 15 * GST_SECOND);
    if (s == nullptr) return false;
    int w = 0, h = 0;
    GstStructure* st = gst_caps_get_structure(gst_sample_get_caps(s), 0);
    gst_structure_get_int(st, "width", &w);
    gst_structure_get_int(st, "height", &h);
    gst_sample_unref(s);
    return w == 320 && h == 240;
  }

  static std::vector<Bytes>* datagrams_;
  int port_ = 0;
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
};

std::vector<Bytes>* PacketIntakeElementTest::datagrams_ = nullptr;

TEST_F(PacketIntakeElementTest, TransportStreamInDatagramsAndInRtpIsDecoded) {
  for (int protocol : {1, 0}) {
    SCOPED_TRACE(protocol == 1 ? "MPEG-TS over UDP" : "RTP");
    Start(protocol);
    std::atomic<bool> stop{false};
    std::thread sender = SendStream(protocol == 0, stop);
    EXPECT_TRUE(DecodedPicture());
    // A restarted pipeline keeps its receiver and shows pictures again.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    EXPECT_TRUE(DecodedPicture()) << "after a restart";
    stop = true;
    sender.join();
    gchar* address = nullptr;
    int port = 0;
    g_object_get(src_, "address", &address, "port", &port, nullptr);
    EXPECT_STREQ(address, "127.0.0.1");
    EXPECT_EQ(port, port_);
    g_free(address);
    TearDown();
    pipeline_ = nullptr;
  }
  EXPECT_EQ(plat::ComponentRegistry::Instance().Find("{0AC5B1ED-2988-4434-B2AA-54A3B8B7D505}").value_or(""),
            "tlpacketintake");
}

// The stream sender of the tests, written from the wire format, as a real child process.
TEST_F(PacketIntakeElementTest, StreamFromTheTestSenderIsDecoded) {
  std::string file = ::testing::TempDir() + "/packetintake_sender.ts";
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (const Bytes& d : *datagrams_) std::fwrite(d.data(), 1, d.size(), f);
    std::fclose(f);
  }
  std::string sender = std::string(TL_TEST_SOURCE_DIR) + "/ts_sender.py";
  for (bool rtp : {false, true}) {
    SCOPED_TRACE(rtp ? "RTP" : "MPEG-TS over UDP");
    Start(rtp ? 0 : 1);
    std::vector<std::string> argv = {"python3", sender, file, "127.0.0.1", std::to_string(port_), "--loop",
                                     "--seconds", "20"};
    if (rtp) argv.push_back("--rtp");
    plat::SpawnOptions options;
    options.searchPath = true;
    pid_t pid = plat::SpawnProcess("python3", argv, options);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(DecodedPicture());
    ::kill(pid, SIGTERM);
    plat::WaitProcess(pid, 10000);
    TearDown();
    pipeline_ = nullptr;
  }
  std::remove(file.c_str());
}

// A sender that stops: after 2 s of quiet the stream ends as a gap would end it.
TEST_F(PacketIntakeElementTest, SenderThatStopsRaisesTablesChangedAndEndsWithCode1460) {
  Start(1);
  Sender s(port_);
  for (size_t i = 0; i < 40; ++i) {
    s.Send((*datagrams_)[i]);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto stopped = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  gboolean changed = TRUE;
  g_object_get(src_, "tables-changed", &changed, nullptr);
  EXPECT_FALSE(changed) << "quiet for 1 s only";
  GstBus* bus = gst_element_get_bus(pipeline_);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GST_MESSAGE_SRC(m), GST_OBJECT(src_));
  const GstStructure* details = nullptr;
  gst_message_parse_error_details(m, &details);
  int code = 0;
  ASSERT_NE(details, nullptr);
  EXPECT_TRUE(gst_structure_get_int(details, "tl-error-code", &code));
  EXPECT_EQ(code, 1460);
  gst_message_unref(m);
  gst_object_unref(bus);
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(1900));
  g_object_get(src_, "tables-changed", &changed, nullptr);
  EXPECT_TRUE(changed);
}

// A stream kept paused past the listener's wait for its start: the listener gives its port
// back, and the run binds it again and plays. The wait is shortened here; the test below
// keeps the real one.
TEST_F(PacketIntakeElementTest, StreamPausedPastTheListenersWaitPlaysWhenRun) {
  RtpCommServer::SetGoWaitMsForTest(300);
  for (int protocol : {1, 0}) {
    SCOPED_TRACE(protocol == 1 ? "MPEG-TS over UDP" : "RTP");
    Start(protocol, GST_STATE_PAUSED);
    EXPECT_FALSE(PortFree(port_)) << "the paused source listens";
    bool gaveUp = false;
    for (int i = 0; i < 1000 && !gaveUp; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      gaveUp = PortFree(port_);
    }
    ASSERT_TRUE(gaveUp) << "the listener kept its port past its wait";
    ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    std::atomic<bool> stop{false};
    std::thread sender = SendStream(protocol == 0, stop);
    EXPECT_TRUE(DecodedPicture());
    stop = true;
    sender.join();
    TearDown();
    pipeline_ = nullptr;
  }
  RtpCommServer::SetGoWaitMsForTest(0);
}

// The same with the listener's real wait (100 s): three minutes paused. Run by hand
// (--gtest_also_run_disabled_tests); too long for the suite.
TEST_F(PacketIntakeElementTest, DISABLED_StreamPausedThreeMinutesPlaysWhenRun) {
  Start(1, GST_STATE_PAUSED);
  auto paused = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::minutes(3));
  EXPECT_TRUE(PortFree(port_)) << "the listener gave its port back";
  ASSERT_NE(gst_element_set_state(pipeline_, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::atomic<bool> stop{false};
  std::thread sender = SendStream(false, stop);
  EXPECT_TRUE(DecodedPicture());
  stop = true;
  sender.join();
  std::printf("paused %.1f s, then a decoded picture\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - paused).count());
}

}  // namespace
