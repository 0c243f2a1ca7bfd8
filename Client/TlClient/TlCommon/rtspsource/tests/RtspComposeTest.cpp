// An H.263 session through the client element, a decoder and the compositor: the composed
// picture shows the sender's colour bars.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include <graphsmith/MediaBuilder.h>
#include <graphsmith/compositor/MultiVMR9.h>

#include "ElementRig.h"
#include "RtspTestServer.h"

namespace rtspsource::testing {
namespace {

// The same size is written out in the launch lines below; OnDecoded relies on it for its row
// length.
constexpr int kW = 176;
constexpr int kH = 144;

// Runs on the pipeline's streaming thread and turns each decoded sample into a frame for the
// compositor.
GstFlowReturn OnDecoded(GstAppSink* appsink, gpointer data) {
  auto* sink = static_cast<std::shared_ptr<graphsmith::IVideoSink>*>(data);
  GstSample* sample = gst_app_sink_pull_sample(appsink);
  if (sample == nullptr) return GST_FLOW_OK;
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buf != nullptr && gst_buffer_map(buf, &map, GST_MAP_READ)) {
    // The mapped memory is valid only until the unmap, so the pixels are copied; the frame carries
    // the shared pointer in keep, which holds the copy alive for as long as the frame is in use.
    auto keep = std::make_shared<std::vector<uint8_t>>(map.data, map.data + map.size);
    gst_buffer_unmap(buf, &map);
    graphsmith::VideoFrame f;
    f.format = graphsmith::FrameFormat::BGRx;
    f.width = kW;
    f.height = kH;
    f.plane[0] = keep->data();
    // Four bytes a pixel and no padding between rows: 176 * 4 = 704.
    f.pitch[0] = kW * 4;
    f.keep = keep;
    f.presentNs = graphsmith::VideoFrame::kShowAtOnce;
    (*sink)->PushFrame(f);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// data is the address of the test's shared pointer to the sink, which has to stay in place while
// the pipeline runs.
void OnVideoPad(GstElement* src, GstPad* pad, gpointer data) {
  GstElement* pipe = GST_ELEMENT(gst_element_get_parent(src));
  // TRUE gives the bin a ghost pad for the decoder's open input, the "sink" pad fetched below. The
  // caps after videoscale force exactly the layout OnDecoded assumes.
  GstElement* chain = gst_parse_bin_from_description(
      "avdec_h263 ! videoconvert ! videoscale ! video/x-raw,format=BGRx,width=176,height=144 ! appsink name=out "
      "sync=false",
      TRUE, nullptr);
  GstElement* out = gst_bin_get_by_name(GST_BIN(chain), "out");
  GstAppSinkCallbacks cb{};
  cb.new_sample = &OnDecoded;
  gst_app_sink_set_callbacks(GST_APP_SINK(out), &cb, data, nullptr);
  // The lookup returned a reference of its own; the bin keeps the element.
  gst_object_unref(out);
  gst_bin_add(GST_BIN(pipe), chain);
  // The pipeline is already running, so the new bin has to be brought to its state before data
  // arrives.
  gst_element_sync_state_with_parent(chain);
  GstPad* in = gst_element_get_static_pad(chain, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
  gst_object_unref(pipe);
}

// Data runs from the test server through the element, the decoder and OnDecoded into the
// compositor's sink, and is read back from the composed picture.
TEST(RtspComposeTest, H263SessionIsComposed) {
  gst_init(nullptr, nullptr);
  gst_registry_scan_path(gst_registry_get(), TL_PLUGIN_DIR);
  graphsmith::OutputSettings s;
  // Output to memory, which the test reads back with ReadFrame.
  s.kind = graphsmith::OutputSettings::Kind::Memory;
  s.width = kW;
  s.height = kH;
  s.frameRate = 0;
  graphsmith::MediaBuilder b;
  ASSERT_EQ(b.Initialize(graphsmith::CreateCompositorWindow(s)), S_OK);
  auto wizard = b.GetWizard();
  std::shared_ptr<graphsmith::IVideoSink> sink;
  graphsmith::DWORD id = 0;
  ASSERT_EQ(wizard->Attach(&sink, &id), S_OK);

  ServerOptions o;
  o.launch = "( videotestsrc is-live=true pattern=smpte ! video/x-raw,width=176,height=144,framerate=25/1 ! "
             "avenc_h263 ! rtph263pay name=pay0 pt=96 )";
  TestServer server(o);
  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* src = gst_element_factory_make("tlrtspsource", nullptr);
  ASSERT_NE(src, nullptr);
  g_object_set(src, "location", server.Url().c_str(), nullptr);
  g_signal_connect(src, "pad-added", G_CALLBACK(OnVideoPad), &sink);
  gst_bin_add(GST_BIN(pipe), src);
  ASSERT_NE(gst_element_set_state(pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // Colour bars: the top row of the composed picture holds several distinct colours.
  size_t colours = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        // Composes a new picture before each read, so every poll sees the latest frame.
        wizard->Redraw();
        int w = 0, h = 0;
        std::vector<uint8_t> px;
        // A failed read or another size just means trying again; it also guards the pixel
        // arithmetic below.
        if (FAILED(wizard->ReadFrame(&w, &h, &px)) || w != kW || h < 1) return false;
        std::set<uint32_t> seen;
        for (int x = 0; x < w; x += 4) {
          // Samples one row a quarter of the way down, every fourth pixel: with 144 rows that is
          // row 36, starting at byte 36 * 176 * 4 = 25344. The bars fill the upper part of the
          // smpte pattern.
          const uint8_t* p = &px[static_cast<size_t>(h / 4) * w * 4 + x * 4];
          // Dividing by 32 leaves eight levels a channel, so slight coding noise within a bar
          // mostly falls on one value. Each level is below 8, so the three never overlap in the
          // packed number.
          seen.insert((p[0] / 32) << 16 | (p[1] / 32) << 8 | p[2] / 32);
        }
        colours = seen.size();
        // The pattern has seven bars; five leave room for neighbours that fall together, while a
        // blank picture gives one.
        return colours >= 5;
      },
      20))
      << colours << " colours composed";
  EXPECT_GT(sink->FramesShown(), 0u);
  // Stopped before the sink is detached, so that no streaming thread still pushes frames into it.
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  wizard->Detach(id);
  b.Terminate();
}

}  // namespace
}  // namespace rtspsource::testing
