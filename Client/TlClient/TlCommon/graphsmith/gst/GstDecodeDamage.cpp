// Pictures decoded from damaged data (a broken download, a bad disk) told apart from whole
// ones. The libav decoders conceal what they cannot decode and hand the picture on
// unmarked, so its grey and green blocks, and every picture decoded from it up to the next
// key frame, would reach the wall; what they do report is an error in their log, through
// the context of the decoder that met it.
#include <gst/gst.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "graphsmith/gst/GstSubGraphInternal.h"

namespace graphsmith::gstgraph {
namespace {

// Key frames remembered per decoder: more than any decoder holds back at once.
constexpr size_t kKeyFramesKept = 64;
// Frames given after damage with no key frame among them: a file that marks none (some
// MPEG-4 part 2 in MP4) shows its pictures again rather than its last whole one to its end.
constexpr uint64_t kLongestHold = 300;

// One video decoder of a file. A report of damage marks the pictures it hands on as damaged
// until a key frame given to it after the report comes out: that one and those after it
// decode from whole data again.
struct DamageWatch {
  std::string source;
  const void* decoder = nullptr;
  std::atomic<uint64_t> given{0};      // frames given to the decoder
  std::atomic<bool> damaged{false};
  std::mutex mu;
  uint64_t reportedAt = 0;             // frames given when damage was last reported
  std::map<GstClockTime, uint64_t> keys;  // key frames given: time stamp -> their number
  bool logged = false;

  void Report() {
    std::lock_guard<std::mutex> lock(mu);
    reportedAt = given.load();
    damaged = true;
  }
  ~DamageWatch();
};

// The decoders watched, by element; the log hook reaches them through the decoder context's
// owner, which the libav elements set to themselves.
std::mutex& WatchedMu() {
  static std::mutex mu;
  return mu;
}
std::map<const void*, DamageWatch*>& Watched() {
  static std::map<const void*, DamageWatch*> watched;
  return watched;
}

DamageWatch::~DamageWatch() {
  std::lock_guard<std::mutex> lock(WatchedMu());
  auto it = Watched().find(decoder);
  if (it != Watched().end() && it->second == this) Watched().erase(it);
}

GstDebugCategory* LibavCategory() {
  static GstDebugCategory* cat = [] {
    GstDebugCategory* found = nullptr;
    GSList* all = gst_debug_get_all_categories();
    for (GSList* l = all; l != nullptr && found == nullptr; l = l->next) {
      auto* c = static_cast<GstDebugCategory*>(l->data);
      if (std::strcmp(gst_debug_category_get_name(c), "libav") == 0) found = c;
    }
    g_slist_free(all);
    return found;
  }();
  return cat;
}

// Takes the place of the libav elements' own hook: their lines still go to GStreamer's
// "libav" category; an error of a watched decoder, or its concealing, also marks its
// pictures.
void OnLibavLog(void* ptr, int level, const char* fmt, va_list args) {
  // Its error concealment also names a picture it patched where no error was logged (a
  // part of the picture missing).
  const bool damage = level <= AV_LOG_ERROR || std::strncmp(fmt, "concealing ", 11) == 0;
  if (damage && ptr != nullptr) {
    const AVClass* cls = *static_cast<const AVClass* const*>(ptr);
    if (cls != nullptr && cls->class_name != nullptr && std::strcmp(cls->class_name, "AVCodecContext") == 0) {
      const void* owner = static_cast<const AVCodecContext*>(ptr)->opaque;
      std::lock_guard<std::mutex> lock(WatchedMu());
      auto it = Watched().find(owner);
      if (it != Watched().end()) it->second->Report();
    }
  }
  GstDebugCategory* cat = LibavCategory();
  GstDebugLevel gstLevel = level <= AV_LOG_ERROR     ? GST_LEVEL_ERROR
                           : level <= AV_LOG_WARNING ? GST_LEVEL_WARNING
                           : level <= AV_LOG_INFO    ? GST_LEVEL_INFO
                           : level <= AV_LOG_VERBOSE ? GST_LEVEL_DEBUG
                                                     : GST_LEVEL_LOG;
  if (cat == nullptr || level == AV_LOG_QUIET || gstLevel > gst_debug_category_get_threshold(cat)) return;
  std::string line(fmt);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  gst_debug_log_valist(cat, gstLevel, "", "", 0, nullptr, line.c_str(), args);
}

GstPadProbeReturn OnGiven(GstPad*, GstPadProbeInfo* info, gpointer data) {
  DamageWatch& g = **static_cast<std::shared_ptr<DamageWatch>*>(data);
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_FLUSH) {
    // A seek starts the decoder afresh from a key frame.
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
      std::lock_guard<std::mutex> lock(g.mu);
      g.keys.clear();
      g.damaged = false;
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buf == nullptr) return GST_PAD_PROBE_OK;
  const uint64_t n = ++g.given;
  // A frame that comes with its decoding time only (MPEG-4 part 2 in MP4) goes out with
  // that time as its own.
  const GstClockTime at = GST_BUFFER_PTS_IS_VALID(buf) ? GST_BUFFER_PTS(buf) : GST_BUFFER_DTS(buf);
  if (!GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT) && GST_CLOCK_TIME_IS_VALID(at)) {
    std::lock_guard<std::mutex> lock(g.mu);
    g.keys[at] = n;
    if (g.keys.size() > kKeyFramesKept) g.keys.erase(g.keys.begin());
  }
  return GST_PAD_PROBE_OK;
}

// Damaged pictures go on marked corrupted: the sink keeps them from the compositor but
// still counts them as decoded, so the file's position moves on with them.
GstPadProbeReturn OnDecoded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  DamageWatch& g = **static_cast<std::shared_ptr<DamageWatch>*>(data);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buf == nullptr) return GST_PAD_PROBE_OK;
  if (GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_CORRUPTED)) g.Report();
  if (!g.damaged) return GST_PAD_PROBE_OK;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (!g.damaged) return GST_PAD_PROBE_OK;
    auto key = g.keys.find(GST_BUFFER_PTS(buf));
    const bool whole = key != g.keys.end() && key->second > g.reportedAt;
    if ((whole || g.given.load() > g.reportedAt + kLongestHold) && !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_CORRUPTED)) {
      g.damaged = false;
      return GST_PAD_PROBE_OK;
    }
    first = !std::exchange(g.logged, true);
  }
  if (first)
    Debug("GstSubGraph()-#%d: %s: damaged pictures dropped; the last whole one stays until the next key frame",
          __LINE__, g.source.c_str());
  buf = gst_buffer_make_writable(buf);
  GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_CORRUPTED);
  GST_PAD_PROBE_INFO_DATA(info) = buf;
  return GST_PAD_PROBE_OK;
}

void FreeGuard(gpointer p) { delete static_cast<std::shared_ptr<DamageWatch>*>(p); }

}  // namespace

void WatchForDamage(GstElement* decoder, const std::string& source) {
  const char* factory = GST_OBJECT_NAME(gst_element_get_factory(decoder));
  // The libav elements set their hook when their plug-in loads, which making this decoder
  // did; ours replaces it once.
  if (g_str_has_prefix(factory, "avdec_")) {
    static std::once_flag hooked;
    std::call_once(hooked, [] { av_log_set_callback(&OnLibavLog); });
  }
  GstPad* in = gst_element_get_static_pad(decoder, "sink");
  GstPad* out = gst_element_get_static_pad(decoder, "src");
  if (in == nullptr || out == nullptr) {
    if (in) gst_object_unref(in);
    if (out) gst_object_unref(out);
    return;
  }
  auto guard = std::make_shared<DamageWatch>();
  guard->source = source;
  guard->decoder = decoder;
  {
    std::lock_guard<std::mutex> lock(WatchedMu());
    Watched()[decoder] = guard.get();
  }
  gst_pad_add_probe(in, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    &OnGiven, new std::shared_ptr<DamageWatch>(guard), &FreeGuard);
  gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, &OnDecoded, new std::shared_ptr<DamageWatch>(guard), &FreeGuard);
  gst_object_unref(in);
  gst_object_unref(out);
}

}  // namespace graphsmith::gstgraph
