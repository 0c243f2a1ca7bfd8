// Plays the RTSP client element against a server that expires sessions after 10 s, with the
// client's receiver reports dropped at the server, for 300 s (or argv[1] seconds), and prints
// what held the session: frames, the longest gap between video frames, reconnects, the
// server's keep-alives, sessions and expiries.
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "RtspTestServer.h"

using namespace rtspsource::testing;

namespace {

// Written by the pad probes on GStreamer's streaming threads while main reads it, hence the
// atomics. A lastVideoMs of 0 means no video frame yet.
struct Seen {
  std::atomic<int> video{0};
  std::atomic<int> audio{0};
  std::atomic<int64_t> lastVideoMs{0};
  std::atomic<int64_t> longestGapMs{0};
};

// The steady clock keeps changes of the system time out of the gaps, and main turns these values
// back into steady_clock time points to sleep until.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

GstPadProbeReturn Count(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  gchar* name = gst_pad_get_name(pad);
  if (g_str_has_prefix(name, "video")) {
    // exchange stores this frame's time and hands back the one before: frames at 1000 and 1040
    // make a gap of 40 ms. The first frame finds 0 and makes none.
    int64_t now = NowMs(), last = seen->lastVideoMs.exchange(now);
    if (last != 0 && now - last > seen->longestGapMs) seen->longestGapMs = now - last;
    ++seen->video;
  } else {
    ++seen->audio;
  }
  // gst_pad_get_name returns a copy that the caller must free.
  g_free(name);
  return GST_PAD_PROBE_OK;
}

// Gives each new pad of the source a sink of its own, so that its data flows, and counts the
// buffers with a probe.
void OnPad(GstElement* src, GstPad* pad, gpointer data) {
  GstElement* pipe = GST_ELEMENT(gst_element_get_parent(src));
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  // Without sync the sink takes buffers as they arrive, so the gaps show the delivery and not the
  // pipeline clock; without async a sink added late doesn't hold the pipeline back for a preroll.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipe), sink);
  // A new element starts in the NULL state and would refuse data, so it follows the pipeline's
  // state before the link is made.
  gst_element_sync_state_with_parent(sink);
  GstPad* in = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, in);
  gst_object_unref(in);
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, Count, data, nullptr);
  // Returns the reference that gst_element_get_parent took. The sink needs no such line, as the
  // bin owns it.
  gst_object_unref(pipe);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number, zero and negative values all become 1.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  gst_init(nullptr, nullptr);
  gst_registry_scan_path(gst_registry_get(), TL_PLUGIN_DIR);
  ServerOptions o;
  o.sessionTimeoutS = 10;
  o.dropClientRtcp = true;
  TestServer server(o);
  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* src = gst_element_factory_make("tlrtspsource", nullptr);
  if (src == nullptr) {
    std::fprintf(stderr, "tlrtspsource not found in %s\n", TL_PLUGIN_DIR);
    return 2;
  }
  g_object_set(src, "location", server.Url().c_str(), nullptr);
  Seen seen;
  g_signal_connect(src, "pad-added", G_CALLBACK(OnPad), &seen);
  gst_bin_add(GST_BIN(pipe), src);
  if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    std::fprintf(stderr, "the stream does not start\n");
    return 1;
  }
  const int64_t start = NowMs();
  for (int s = 10; s <= seconds; s += 10) {
    // Each target is counted from start, so the time spent printing doesn't add up over the run.
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::milliseconds(start + s * 1000LL)));
    guint reconnects = 0;
    g_object_get(src, "reconnects", &reconnects, nullptr);
    std::printf("t=%4ds video=%6d audio=%6d longest-gap=%5lldms reconnects=%u keep-alives=%d expired=%d\n", s,
                seen.video.load(), seen.audio.load(), static_cast<long long>(seen.longestGapMs.load()), reconnects,
                server.KeepAlives(), server.Expired());
    std::fflush(stdout);
  }
  // The gap to the end counts too.
  int64_t tail = NowMs() - seen.lastVideoMs;
  guint reconnects = 0;
  g_object_get(src, "reconnects", &reconnects, nullptr);
  std::printf("played %ds: video frames %d (%.1f/s), audio frames %d, longest gap %lld ms, reconnects %u, "
              "sessions %d, expired %d, keep-alives %d\n",
              seconds, seen.video.load(), seen.video.load() * 1000.0 / (NowMs() - start), seen.audio.load(),
              static_cast<long long>(std::max<int64_t>(seen.longestGapMs.load(), tail)), reconnects,
              server.Sessions(), server.Expired(), server.KeepAlives());
  // Stops the streaming threads while seen, which their probes write to, still exists.
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  // Only reconnects and expired sessions decide the result; the gap and the frame counts are for
  // the reader.
  return reconnects == 0 && server.Expired() == 0 ? 0 : 1;
}
