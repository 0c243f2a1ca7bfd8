/*
 * Gives tests a record of what each pad of the element delivered. OnElementPad runs for every new
 * pad, builds a sink for it, with a decoder in front when asked, and passes the same PadSeen on to
 * OnElementSample. Both callbacks write the record under its mutex, from threads other than the
 * test's, so a test must hold that mutex while it reads. WaitUntil is the polling loop around such
 * reads. The callbacks keep a bare pointer, so the PadSeen has to outlive the pipeline's
 * streaming.
 */
#pragma once
// The client element in a pipeline of its own, every pad it adds ending in an appsink that
// counts its buffers and keeps the media subtype of its caps.
#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace rtspsource::testing {

struct PadSeen {
  // Set before the first pad appears: it is read once per pad, when that pad's chain is built.
  bool decode = false;  // each pad through a decoder first
  std::mutex m;
  std::map<std::string, std::string> caps;  // pad name -> media name of its last buffer
  std::map<std::string, std::string> subtype;  // pad name -> media subtype of its caps
  std::map<std::string, int> buffers;
  std::map<std::string, GstClockTime> lastPts;
};

inline GstFlowReturn OnElementSample(GstElement* sink, gpointer data) {
  auto* seen = static_cast<PadSeen*>(data);
  GstSample* s = nullptr;
  g_signal_emit_by_name(sink, "pull-sample", &s);
  if (s == nullptr) return GST_FLOW_OK;
  std::lock_guard<std::mutex> lock(seen->m);
  // The sink was named after its pad, so this is the pad's name and the key in all the maps.
  std::string name = GST_ELEMENT_NAME(sink);
  ++seen->buffers[name];
  seen->lastPts[name] = GST_BUFFER_PTS(gst_sample_get_buffer(s));
  if (GstCaps* c = gst_sample_get_caps(s)) seen->caps[name] = gst_structure_get_name(gst_caps_get_structure(c, 0));
  gst_sample_unref(s);
  return GST_FLOW_OK;
}

inline void OnElementPad(GstElement* src, GstPad* pad, gpointer data) {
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
  // Without async=FALSE, a sink added this late would make the pipeline wait for its preroll;
  // sync=FALSE counts buffers as they arrive, not when they are due.
  g_object_set(sink, "emit-signals", TRUE, "sync", FALSE, "async", FALSE, nullptr);
  g_signal_connect(sink, "new-sample", G_CALLBACK(OnElementSample), seen);
  gst_bin_add(GST_BIN(pipe), sink);
  gst_element_sync_state_with_parent(sink);
  GstElement* head = sink;
  if (seen->decode) {
    head = gst_element_factory_make("decodebin", nullptr);
    g_object_set_data(G_OBJECT(head), "tl-sink", sink);
    g_signal_connect(head, "pad-added", G_CALLBACK(+[](GstElement* dec, GstPad* out, gpointer) {
                       auto* to = static_cast<GstElement*>(g_object_get_data(G_OBJECT(dec), "tl-sink"));
                       GstPad* in = gst_element_get_static_pad(to, "sink");
                       // decodebin may expose several pads; the first one gets the sink and the
                       // rest stay unlinked.
                       if (!gst_pad_is_linked(in)) gst_pad_link(out, in);
                       gst_object_unref(in);
                     }),
                     nullptr);
    gst_bin_add(GST_BIN(pipe), head);
    gst_element_sync_state_with_parent(head);
  }
  GstPad* in = gst_element_get_static_pad(head, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
  gst_object_unref(pipe);
}

inline bool WaitUntil(const std::function<bool()>& cond, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look, for a condition that came true during the final sleep.
  return cond();
}

}  // namespace rtspsource::testing
