// The peer: GStreamer's compositor element composing the same frames into the same scene.
// The frames are the same pre-made memory, wrapped without copying and pushed through
// live appsrc elements on the same schedule as ours, so neither side pays for making
// pictures; the ticker is a 1920x60 window into the same message strip, moved each output
// frame by pointing the buffer's video meta further into the strip. The element scales its
// layers with its default filter, or by nearest neighbour when asked (as ours scales).
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "BenchScene.h"

namespace bench {

namespace {

struct Counters {
  const FramePool* pool = nullptr;
  GstClockTime windowStart = 0;  // output times (running time) of the measured window
  GstClockTime windowEnd = 0;
  std::atomic<uint64_t> composed{0};
  std::atomic<uint64_t> rendered{0};
  // Touched by the streaming thread only.
  int lastCode[kLayers] = {-1, -1, -1, -1};
  uint64_t skipped = 0;
  uint64_t wrong = 0;  // composed frames that do not show the scene
  double psnr = 0;     // of the window's first composed frame
  // Unpaced runs take the process's CPU time as the window's first and last frames pass.
  bool sampleCpu = false;
  double cpuStart = -1;
  double cpuEnd = -1;
  bool InWindow(GstBuffer* b) const {
    GstClockTime pts = GST_BUFFER_PTS(b);
    return GST_CLOCK_TIME_IS_VALID(pts) && pts >= windowStart && pts < windowEnd;
  }
};

// Every composed frame: counts it and reads each layer's frame code, so input frames that
// never made it into any output frame are counted.
GstPadProbeReturn OnComposed(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* c = static_cast<Counters*>(data);
  GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!b) return GST_PAD_PROBE_OK;
  if (c->sampleCpu) {
    GstClockTime pts = GST_BUFFER_PTS(b);
    if (c->cpuStart < 0 && pts >= c->windowStart) c->cpuStart = ProcessCpuSeconds();
    if (c->cpuEnd < 0 && pts >= c->windowEnd) c->cpuEnd = ProcessCpuSeconds();
  }
  if (!c->InWindow(b)) return GST_PAD_PROBE_OK;
  ++c->composed;
  GstMapInfo map;
  if (!gst_buffer_map(b, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  if (map.size >= static_cast<gsize>(kOutWidth) * kOutHeight * 4) {
    const size_t stride = static_cast<size_t>(kOutWidth) * 4;
    if (!PictureLooksRight(map.data, stride)) ++c->wrong;
    if (c->composed == 1) c->psnr = LayersPsnr(map.data, stride, *c->pool);
    for (int l = 0; l < kLayers; ++l) {
      int code = CodeAt(map.data, stride, l);
      int& last = c->lastCode[l];
      if (code >= 0 && last >= 0 && code != last)
        c->skipped += static_cast<uint64_t>((code - last - 1 + kPoolFrames) % kPoolFrames);
      if (code >= 0) last = code;
    }
  } else {
    ++c->wrong;
  }
  gst_buffer_unmap(b, &map);
  return GST_PAD_PROBE_OK;
}

// Called only for frames the sink showed: late ones (beyond one output slot) it drops.
void OnRendered(GstElement*, GstBuffer* b, GstPad*, gpointer data) {
  auto* c = static_cast<Counters*>(data);
  if (c->InWindow(b)) ++c->rendered;
}

std::string PipelineText(bool paced) {
  // Two output slots of latency: the element composes ahead of the sink's clock, ours at
  // the start of each slot.
  std::string mix = "compositor name=mix background=black start-time-selection=first";
  if (paced) mix += " latency=" + std::to_string(2 * kOutPeriodNs);
  const std::string live = paced ? " is-live=true" : " is-live=false block=true";
  std::string srcs;
  for (int l = 0; l < kLayers; ++l) {
    Rect r = LayerRect(l);
    std::string p = " sink_" + std::to_string(l) + "::";
    mix += p + "xpos=" + std::to_string(r.x) + p + "ypos=" + std::to_string(r.y) + p + "width=" + std::to_string(r.w) +
           p + "height=" + std::to_string(r.h) + p + "zorder=" + std::to_string(l + 1);
    srcs +=
        " appsrc name=in" + std::to_string(l) + live +
        " format=time min-latency=0 max-bytes=67108864 caps=video/x-raw,format=I420,width=" + std::to_string(kInWidth) +
        ",height=" + std::to_string(kInHeight) + ",framerate=" + std::to_string(kInFps) +
        "/1,colorimetry=bt709 ! mix.sink_" + std::to_string(l);
  }
  std::string t = " sink_" + std::to_string(kLayers) + "::";
  mix += t + "xpos=0" + t + "ypos=" + std::to_string(kTickerY) + t + "width=" + std::to_string(kOutWidth) + t +
         "height=" + std::to_string(kTickerHeight) + t + "zorder=" + std::to_string(kLayers + 1) + t +
         "alpha=" + std::to_string(kTickerBandAlpha / 255.0);
  srcs += " appsrc name=ticker" + live + " format=time min-latency=0 max-bytes=67108864" +
          " caps=video/x-raw,format=BGRx,width=" + std::to_string(kOutWidth) +
          ",height=" + std::to_string(kTickerHeight) + ",framerate=" + std::to_string(kOutFps) + "/1 ! mix.sink_" +
          std::to_string(kLayers);
  return mix + " ! video/x-raw,format=BGRx,width=" + std::to_string(kOutWidth) +
         ",height=" + std::to_string(kOutHeight) + ",framerate=" + std::to_string(kOutFps) +
         "/1 ! fakesink name=out signal-handoffs=true" +
         (paced ? " sync=true qos=true max-lateness=" + std::to_string(kOutPeriodNs) : " sync=false qos=false") + srcs;
}

GstBuffer* Wrap(const uint8_t* data, size_t size) {
  return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(data), size, 0, size, nullptr,
                                     nullptr);
}

}  // namespace

int RunPeer(const RunMode& mode) {
  gst_init(nullptr, nullptr);
  const FramePool pool = MakeFramePool();
  const std::vector<uint8_t> message = MakeTickerBitmap();

  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(PipelineText(mode.paced).c_str(), &err);
  if (!pipeline || err) {
    std::fprintf(stderr, "peer: pipeline: %s\n", err ? err->message : "?");
    return 1;
  }
  GstAppSrc* in[kLayers];
  for (int l = 0; l < kLayers; ++l)
    in[l] = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), ("in" + std::to_string(l)).c_str()));
  GstAppSrc* ticker = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(pipeline), "ticker"));
  GstElement* mix = gst_bin_get_by_name(GST_BIN(pipeline), "mix");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");

  Counters counters;
  counters.pool = &pool;
  if (mode.nearest) {
    // Luma and chroma both scaled by taking the nearest sample, as ours does.
    for (int l = 0; l < kLayers; ++l) {
      GstPad* pad = gst_element_get_static_pad(mix, ("sink_" + std::to_string(l)).c_str());
      GstStructure* config = gst_structure_new(
          "GstVideoConverter", GST_VIDEO_CONVERTER_OPT_RESAMPLER_METHOD, GST_TYPE_VIDEO_RESAMPLER_METHOD,
          GST_VIDEO_RESAMPLER_METHOD_NEAREST, GST_VIDEO_CONVERTER_OPT_CHROMA_RESAMPLER_METHOD,
          GST_TYPE_VIDEO_RESAMPLER_METHOD, GST_VIDEO_RESAMPLER_METHOD_NEAREST, nullptr);
      if (pad) g_object_set(pad, "converter-config", config, nullptr);
      gst_structure_free(config);
      if (pad) gst_object_unref(pad);
    }
  }
  GstPad* mixSrc = gst_element_get_static_pad(mix, "src");
  gst_pad_add_probe(mixSrc, GST_PAD_PROBE_TYPE_BUFFER, OnComposed, &counters, nullptr);
  g_signal_connect(out, "handoff", G_CALLBACK(OnRendered), &counters);

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::fprintf(stderr, "peer: the pipeline does not start\n");
    return 1;
  }
  GstClock* clock = gst_pipeline_get_clock(GST_PIPELINE(pipeline));
  const GstClockTime base = gst_element_get_base_time(pipeline);
  // Running time to this process's monotonic clock (the same clock unless told otherwise).
  const int64_t toMono = NowNs() - static_cast<int64_t>(gst_clock_get_time(clock)) + static_cast<int64_t>(base);

  const int64_t windowFrames = mode.paced ? static_cast<int64_t>(mode.seconds * kOutFps) : mode.frames;
  const int64_t rt0 = mode.paced ? static_cast<int64_t>(gst_clock_get_time(clock) - base) + 200'000'000 : 0;
  counters.windowStart = static_cast<GstClockTime>(rt0 + kWarmupFrames * kOutPeriodNs);
  counters.windowEnd = counters.windowStart + static_cast<GstClockTime>(windowFrames * kOutPeriodNs);
  counters.sampleCpu = !mode.paced;

  SideResult res;
  uint64_t pushedInWindow = 0;
  const size_t messageBytes = message.size();
  int messageOffset = 0;
  // A few slots past the window, so its last frames have time to reach the sink.
  const int64_t lastSlot = kWarmupFrames + windowFrames + 6;
  double cpu0 = 0;
  for (int64_t k = 0; k <= lastSlot; ++k) {
    const int64_t pts = rt0 + k * kOutPeriodNs;
    if (mode.paced) {
      SleepUntilNs(pts + toMono - kLeadNs);
      if (k == kWarmupFrames) cpu0 = ProcessCpuSeconds();
      if (k == kWarmupFrames + windowFrames) res.cpuSeconds = ProcessCpuSeconds() - cpu0;
    }
    if (k == lastSlot) break;
    if (k % (kOutFps / kInFps) == 0) {
      const int64_t j = k / (kOutFps / kInFps);
      for (int l = 0; l < kLayers; ++l) {
        const auto& f = pool[l][j % kPoolFrames];
        GstBuffer* b = Wrap(f->bytes.data(), f->bytes.size());
        GST_BUFFER_PTS(b) = static_cast<GstClockTime>(pts);
        GST_BUFFER_DURATION(b) = static_cast<GstClockTime>(kInPeriodNs);
        gst_app_src_push_buffer(in[l], b);
      }
      if (static_cast<GstClockTime>(pts) >= counters.windowStart && static_cast<GstClockTime>(pts) < counters.windowEnd)
        pushedInWindow += kLayers;
    }
    messageOffset = (messageOffset + kCrawlPx) % kTickerPeriod;
    GstBuffer* t = Wrap(message.data(), messageBytes);
    gsize offset[GST_VIDEO_MAX_PLANES] = {static_cast<gsize>(messageOffset) * 4};
    gint stride[GST_VIDEO_MAX_PLANES] = {kTickerWidth * 4};
    gst_buffer_add_video_meta_full(t, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRx, kOutWidth, kTickerHeight, 1,
                                   offset, stride);
    GST_BUFFER_PTS(t) = static_cast<GstClockTime>(pts);
    GST_BUFFER_DURATION(t) = static_cast<GstClockTime>(kOutPeriodNs);
    gst_app_src_push_buffer(ticker, t);
  }
  if (!mode.paced) {
    for (auto* s : in) gst_app_src_end_of_stream(s);
    gst_app_src_end_of_stream(ticker);
    GstBus* b = gst_element_get_bus(pipeline);
    // An error is only looked at, so the report below still finds it.
    GstMessage* m = gst_bus_timed_pop_filtered(b, 300 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) gst_bus_post(b, gst_message_ref(m));
    if (m) gst_message_unref(m);
    gst_object_unref(b);
    res.cpuSeconds = counters.cpuStart >= 0 && counters.cpuEnd >= 0 ? counters.cpuEnd - counters.cpuStart : 0;
  }

  GstBus* bus = gst_element_get_bus(pipeline);
  bool failed = false;
  while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* e = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(m, &e, &debug);
    std::fprintf(stderr, "peer: %s (%s)\n", e ? e->message : "error", debug ? debug : "");
    g_free(debug);
    g_clear_error(&e);
    gst_message_unref(m);
    failed = true;
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);

  res.seconds = static_cast<double>(windowFrames * kOutPeriodNs) / 1e9;
  res.expected = static_cast<uint64_t>(windowFrames);
  res.composed = counters.composed;
  res.onTime = mode.paced ? counters.rendered.load() : counters.composed.load();
  if (!mode.paced && res.cpuSeconds <= 0) failed = true;
  res.inPushed = pushedInWindow;
  res.inDropped = counters.skipped;
  res.note = counters.wrong == 0 ? "picture-ok" : "picture-WRONG";
  res.psnr = counters.psnr;

  gst_object_unref(bus);
  gst_object_unref(mixSrc);
  gst_object_unref(clock);
  for (auto* s : in) gst_object_unref(s);
  gst_object_unref(ticker);
  gst_object_unref(mix);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  if (failed) return 1;
  std::printf("%s\n", res.Format().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace bench
