// A server that expires sessions after 10 s and never hears the client's receiver reports:
// the element holds its session by RTSP keep-alives alone, through three expiry periods.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ElementRig.h"
#include "RtspTestServer.h"

namespace rtspsource::testing {
namespace {

TEST(RtspKeepAliveTest, SessionOutlivesThreeExpiryPeriodsWithoutReconnect) {
  gst_init(nullptr, nullptr);
  gst_registry_scan_path(gst_registry_get(), TL_PLUGIN_DIR);
  ServerOptions o;
  o.sessionTimeoutS = 10;
  o.dropClientRtcp = true;
  TestServer server(o);
  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* src = gst_element_factory_make("tlrtspsource", nullptr);
  ASSERT_NE(src, nullptr) << "plug-in not found in " << TL_PLUGIN_DIR;
  g_object_set(src, "location", server.Url().c_str(), nullptr);
  PadSeen seen;
  g_signal_connect(src, "pad-added", G_CALLBACK(OnElementPad), &seen);
  gst_bin_add(GST_BIN(pipe), src);
  ASSERT_NE(gst_element_set_state(pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  auto videoFrames = [&] {
    std::lock_guard<std::mutex> lock(seen.m);
    return seen.buffers["video"];
  };
  ASSERT_TRUE(WaitUntil([&] { return videoFrames() >= 10; }, 20)) << "the stream starts";
  // Every 10 s a frame count: the stream must still move in each period.
  for (int period = 0; period < 3; ++period) {
    int before = videoFrames();
    std::this_thread::sleep_for(std::chrono::seconds(11));
    EXPECT_GT(videoFrames(), before + 25) << "frames in period " << period;
  }
  guint reconnects = 99;
  g_object_get(src, "reconnects", &reconnects, nullptr);
  EXPECT_EQ(reconnects, 0u);
  EXPECT_EQ(server.Expired(), 0) << "a session timed out";
  EXPECT_EQ(server.Sessions(), 1);
  EXPECT_GE(server.KeepAlives(), 3) << "one keep-alive every 8 s of a 10 s time-out";
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
}

}  // namespace
}  // namespace rtspsource::testing
