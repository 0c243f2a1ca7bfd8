/*
 * Runs the built plugin in a real pipeline, tlstillsource into an appsink, and checks the frames
 * that come out: orientation, row padding, caps, time stamps, pacing, a change of picture, a
 * restart and the failure without a picture. Run gives the source a StillFrameHost before the
 * pipeline plays; the tests then pull samples from the sink. Picture and Upright share the pixel
 * values of Code, so a flipped or shifted row shows up as a wrong byte. The plugin has to be
 * loaded before Run, because the launch line names the element.
 */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/ComponentRegistry.h"
#include "stillsource/StillFrameHost.h"

namespace {

class StillSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstPlugin* plugin = gst_plugin_load_file(TL_PLUGIN_DIR "/libstillsource.so", &error);
    ASSERT_NE(plugin, nullptr) << (error != nullptr ? error->message : "");
    gst_object_unref(plugin);
  }

  void TearDown() override {
    if (pipeline_ != nullptr) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
  }

  // The caller gets its own reference to the sink and has to release it, while TearDown releases
  // the pipeline. sync=false keeps the sink from pacing the frames, and max-buffers=2 makes it
  // hold the source back when samples are not pulled.
  GstElement* Run(const std::shared_ptr<StillFrameHost>& host) {
    pipeline_ = gst_parse_launch("tlstillsource name=src ! appsink name=sink sync=false max-buffers=2", nullptr);
    GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    // The element copies the shared_ptr during g_object_set, so a local is enough.
    auto copy = host;
    g_object_set(src, "frame-host", &copy, nullptr);
    gst_object_unref(src);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    gst_object_unref(sink);
    return gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
  }

  GstElement* pipeline_ = nullptr;
};

// A picture with a code per pixel: B = x, G = top-down row, R = their high bits.
uint8_t Code(int x, int y, int c) {
  switch (c) {
    case 0: return static_cast<uint8_t>(x);
    case 1: return static_cast<uint8_t>(y);
    // x = 300, y = 600 gives B = 44, G = 88 and R = 1 + 32 = 33, so columns and rows beyond 255
    // remain distinct.
    default: return static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4));
  }
}

std::vector<uint8_t> Picture(int w, int h, int bpp, bool bottomUp) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * bpp * h);
  for (int row = 0; row < h; ++row) {
    int y = bottomUp ? h - 1 - row : row;
    for (int x = 0; x < w; ++x) {
      uint8_t* px = p.data() + (static_cast<size_t>(row) * w + x) * bpp;
      for (int c = 0; c < 3; ++c) px[c] = Code(x, y, c);
      if (bpp == 4) px[3] = 0;
    }
  }
  return p;
}

// Every tenth pixel of the frame against the code, on GStreamer's rows.
bool Upright(GstSample* sample, int w, int h, int bpp) {
  GstMapInfo map;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
  size_t stride = (static_cast<size_t>(w) * bpp + 3) & ~size_t{3};
  // The size is checked first, so the loops read only inside the mapped buffer.
  bool ok = map.size == stride * h;
  for (int y = 0; ok && y < h; y += 7) {
    for (int x = 0; ok && x < w; x += 10) {
      const uint8_t* px = map.data + stride * y + static_cast<size_t>(x) * bpp;
      for (int c = 0; c < 3; ++c) ok = ok && px[c] == Code(x, y, c);
    }
  }
  gst_buffer_unmap(buffer, &map);
  return ok;
}

TEST_F(StillSourceTest, PictureOfOddRowLengthArrivesUprightEveryFrameLength) {
  // At 3 bytes a pixel, 1366 pixels take 4098 bytes and need 2 bytes of padding, and 33 pixels
  // take 99 and need 1; at 4 bytes a pixel no padding is needed.
  struct Case {
    int width, height, bpp;
    bool bottomUp;
    const char* format;
  } cases[] = {{1366, 768, 3, true, "BGR"}, {1366, 768, 4, false, "BGRx"}, {33, 5, 3, false, "BGR"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.format);
    auto host = std::make_shared<StillFrameHost>();
    std::vector<uint8_t> pixels = Picture(c.width, c.height, c.bpp, c.bottomUp);
    ASSERT_EQ(host->SetBitmapInfo(c.width, c.bottomUp ? c.height : -c.height, pixels.data(), c.bpp == 4), S_OK);
    ASSERT_EQ(host->SetFrameLength(400000), S_OK);
    GstElement* sink = Run(host);
    auto begin = std::chrono::steady_clock::now();
    // Eight frames have seven gaps of 40 ms, so at least 280 ms less 10 ms of slack have to pass;
    // the slack allows for a first frame sent before begin is read.
    constexpr int kFrames = 8;
    for (int i = 0; i < kFrames; ++i) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
      ASSERT_NE(sample, nullptr) << "frame " << i;
      GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
      int w = 0, h = 0, num = 0, den = 0;
      gst_structure_get_int(s, "width", &w);
      gst_structure_get_int(s, "height", &h);
      gst_structure_get_fraction(s, "framerate", &num, &den);
      EXPECT_EQ(w, c.width);
      EXPECT_EQ(h, c.height);
      EXPECT_STREQ(gst_structure_get_string(s, "format"), c.format);
      EXPECT_EQ(num * 1, 25 * den);
      GstBuffer* b = gst_sample_get_buffer(sample);
      EXPECT_EQ(GST_BUFFER_PTS(b), static_cast<GstClockTime>(i) * 40 * GST_MSECOND);
      EXPECT_EQ(GST_BUFFER_DURATION(b), 40 * GST_MSECOND);
      if (i == 0 || i == kFrames - 1) {
        EXPECT_TRUE(Upright(sample, c.width, c.height, c.bpp));
      }
      gst_sample_unref(sample);
    }
    // Paced by the source itself: the sink does not wait.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds((kFrames - 1) * 40 - 10));
    gst_object_unref(sink);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    // Each case builds its own pipeline; cleared so that TearDown does not release this one again.
    pipeline_ = nullptr;
  }
}

TEST_F(StillSourceTest, NewPictureOfTheHostIsSentAndRenegotiated) {
  auto host = std::make_shared<StillFrameHost>();
  std::vector<uint8_t> small = Picture(16, 8, 4, true);
  ASSERT_EQ(host->SetBitmapInfo(16, 8, small.data(), true), S_OK);
  ASSERT_EQ(host->SetFrameLength(100000), S_OK);
  GstElement* sink = Run(host);
  GstSample* first = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(Upright(first, 16, 8, 4));
  gst_sample_unref(first);
  std::vector<uint8_t> big = Picture(30, 20, 3, true);
  ASSERT_EQ(host->SetBitmapInfo(30, 20, big.data(), false), S_OK);
  bool seen = false;
  // Frames of the old picture may still be queued in the sink or under way, so several samples are
  // allowed before the new width appears.
  for (int i = 0; i < 20 && !seen; ++i) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
    ASSERT_NE(s, nullptr);
    int w = 0;
    gst_structure_get_int(gst_caps_get_structure(gst_sample_get_caps(s), 0), "width", &w);
    if (w == 30) {
      seen = true;
      EXPECT_TRUE(Upright(s, 30, 20, 3));
    }
    gst_sample_unref(s);
  }
  EXPECT_TRUE(seen);
  // A restart sends again, with time stamps from 0 in the new segment.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  GstSample* again = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GST_BUFFER_PTS(gst_sample_get_buffer(again)), 0u);
  EXPECT_TRUE(Upright(again, 30, 20, 3));
  gst_sample_unref(again);
  gst_object_unref(sink);
}

TEST_F(StillSourceTest, WithoutAPictureThePipelineFailsToNegotiate) {
  auto host = std::make_shared<StillFrameHost>();
  GstElement* sink = Run(host);
  GstBus* bus = gst_element_get_bus(pipeline_);
  // The failure arrives as an error message on the bus, posted by the source when it finds no
  // picture.
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_ERROR);
  EXPECT_NE(m, nullptr);
  if (m != nullptr) gst_message_unref(m);
  gst_object_unref(bus);
  gst_object_unref(sink);
}

TEST(StillSourcePluginTest, RegistersItsClassId) {
  // This test does not use the fixture, so it starts GStreamer and loads the plugin itself;
  // calling gst_init again is allowed.
  gst_init(nullptr, nullptr);
  GstPlugin* plugin = gst_plugin_load_file(TL_PLUGIN_DIR "/libstillsource.so", nullptr);
  ASSERT_NE(plugin, nullptr);
  gst_object_unref(plugin);
  EXPECT_EQ(plat::ComponentRegistry::Instance().Find("{BBCD0A51-9A81-4335-8CDD-CC4357184EB3}").value_or(""),
            "tlstillsource");
}

}  // namespace
