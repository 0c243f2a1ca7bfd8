// Sessions of the codecs beyond H.264 and PCM: each arrives on its pad with caps a decoder
// takes, and decodes; a payload GStreamer has no depayloader for is named in the log.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ElementRig.h"
#include "RtspTestServer.h"
#include "platform/DebugOut.h"
#include "rtspsource/StreamReceiver.h"

namespace rtspsource::testing {
namespace {

// One session to serve and what must come out of it. The pad has to be the name the element gives
// its pad, since the results are looked up by it.
struct CodecCase {
  const char* name;
  const char* launch;
  const char* pad;
  const char* decoded;  // media name of what the decoder gives
};

// The payloader is called pay0 because GStreamer's RTSP server looks for its streams under that
// name. Payload type 96 is dynamic, so the client can tell the codec only from the description.
const CodecCase kCases[] = {
    {"H263",
     "( videotestsrc is-live=true ! video/x-raw,width=176,height=144,framerate=25/1 ! avenc_h263 ! "
     "rtph263pay name=pay0 pt=96 )",
     "video", "video/x-raw"},
    {"G726",
     "( audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! avenc_g726 bitrate=32000 ! "
     "rtpg726pay name=pay0 pt=96 )",
     "audio", "audio/x-raw"},
    {"AMR",
     "( audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! amrnbenc ! rtpamrpay name=pay0 pt=96 )",
     "audio", "audio/x-raw"},
    {"Vorbis",
     "( audiotestsrc is-live=true ! audio/x-raw,rate=44100,channels=1 ! vorbisenc ! rtpvorbispay name=pay0 pt=96 )",
     "audio", "audio/x-raw"},
};

class RtspCodecTest : public ::testing::TestWithParam<CodecCase> {};

// Serves the case's launch line, lets the element connect to it and counts buffers behind a
// decoder, so the pad's caps have to be good enough for decodebin to find a decoder and for that
// decoder to run.
TEST_P(RtspCodecTest, SessionDecodesThroughTheElement) {
  gst_init(nullptr, nullptr);
  // Registers the element's plugin from the build directory; without it the factory below finds no
  // tlrtspsource.
  gst_registry_scan_path(gst_registry_get(), TL_PLUGIN_DIR);
  ServerOptions o;
  o.launch = GetParam().launch;
  TestServer server(o);
  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* src = gst_element_factory_make("tlrtspsource", nullptr);
  ASSERT_NE(src, nullptr);
  g_object_set(src, "location", server.Url().c_str(), nullptr);
  PadSeen seen;
  seen.decode = true;
  g_signal_connect(src, "pad-added", G_CALLBACK(OnElementPad), &seen);
  gst_bin_add(GST_BIN(pipe), src);
  // Only an outright failure counts, since connecting may still be in progress when the call
  // returns.
  ASSERT_NE(gst_element_set_state(pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const std::string pad = GetParam().pad;
  bool decoded = WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(seen.m);
        // The lookup creates a zero entry for the expected pad, so the size check below fails only
        // when a pad of another name delivered buffers.
        return seen.buffers[pad] >= 10;
      },
      20);
  {
    // Held in a block of its own: the change to NULL waits for the streaming threads, and one of
    // them could be waiting for this lock in OnElementSample.
    std::lock_guard<std::mutex> lock(seen.m);
    EXPECT_TRUE(decoded) << seen.buffers[pad] << " decoded buffers";
    EXPECT_EQ(seen.caps[pad], GetParam().decoded);
    EXPECT_EQ(seen.buffers.size(), 1u);
  }
  // Ends streaming before seen goes out of scope, since the callbacks still point to it.
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
}

// Case names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, RtspCodecTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CodecCase>& i) { return std::string(i.param.name); });

// A description whose video no installed depayloader takes, beside PCMU audio: the audio
// is received, the video named in the log and left out.
TEST(RtspCodecLogTest, PayloadWithoutDepayloaderIsNamed) {
  gst_init(nullptr, nullptr);
  std::string path = ::testing::TempDir() + "unknown-payload.sdp";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=wall\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
             "m=video 0 RTP/AVP 96\r\na=rtpmap:96 X-TILORA-PICTURE/90000\r\n"
             "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
             f);
  std::fclose(f);
  std::mutex m;
  std::vector<std::string> lines;
  // Collects the log under a lock, as lines may come from other threads than this one.
  plat::SetDebugSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(m);
    lines.emplace_back(line);
  });
  {
    // The receiver lives in its own block, so it is closed while the log is still captured; the
    // capture is removed only afterwards, before lines and m go away.
    RTPStreamReceiver r;
    ASSERT_TRUE(r.Open(path));
    // Open still succeeds with one of two subsessions unusable, and that one leaves no empty sink
    // behind.
    ASSERT_EQ(r.Sinks().size(), 1u);
    EXPECT_TRUE(r.Sinks()[0]->audio);
  }
  plat::SetDebugSink({});
  std::remove(path.c_str());
  bool named = false;
  for (const std::string& l : lines) named = named || l.find("video payload X-TILORA-PICTURE") != std::string::npos;
  EXPECT_TRUE(named) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace rtspsource::testing
