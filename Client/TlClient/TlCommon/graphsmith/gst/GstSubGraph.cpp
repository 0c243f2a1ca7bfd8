// Media sub-graphs on GStreamer. Every graph is built element by element, its demuxer's
// streams linked to a parser and decoder named for their caps as they appear: decoders
// picked by a generic bin lost frames of network streams, and pipelines parsed from text
// never showed a frame after a restart.
#include "graphsmith/gst/GstMedia.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/base/gsttypefindhelper.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "graphsmith/GsDiag.h"
#include "stillsource/StillFrameHost.h"

namespace graphsmith {
namespace {

using diag::Debug;

// Decoders get at most this many threads: more cost memory (720 -> 400 MB measured) and
// gain nothing on a wall PC that decodes several sources.
constexpr int kDecoderThreads = 2;
// Waits of a build for the streams of a file and for its first frame.
constexpr int kPrerollWaitMs = 15000;
// Waits after a seek for the new first frame.
constexpr int kSeekWaitMs = 5000;
// A file's frames are presented on the frame grid of the graph's clock (its instants a
// whole number of frame lengths from the clock's zero), so PCs that share the clock and play
// the same position show each frame at the same instant. A frame this close to the grid is
// on it.
constexpr gint64 kGridSlackNs = 200 * 1000;
// A file this far behind catches up by a seek: shifting its clock would make the decoder
// work through every frame in between before it shows the right one.
constexpr gint64 kSeekAheadNs = 1000 * 1000 * 1000;
// A file whose decoder delivers frames this far behind its clock is behind by that much,
// whatever its clock says.
constexpr gint64 kDecodeLagNs = 1000 * 1000 * 1000;
// A file's frames go to the compositor this long before they are due; it holds them and
// shows each at its time, so a late wake-up of the streaming thread on a busy PC does not
// make the frame late. Well within what the compositor's queue of a stream holds.
constexpr gint64 kHandOverEarlyNs = 50 * 1000 * 1000;
constexpr const char* kNetSourceElement = "tlpacketintake";
constexpr const char* kStillSourceElement = "tlstillsource";
constexpr const char* kVideoSinkCaps = "video/x-raw,format=(string){I420,NV12,BGRx}";

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) gst_object_unref(p);
  }
};
template <class T>
using GstPtr = std::unique_ptr<T, ObjectUnref>;

int64_t To100ns(gint64 ns) { return ns / 100; }
gint64 ToNs(int64_t hundreds) { return hundreds * 100; }

GraphState FromGst(GstState s) {
  if (s == GST_STATE_PLAYING) return GraphState::Running;
  if (s == GST_STATE_PAUSED) return GraphState::Paused;
  return GraphState::Stopped;
}

GstElement* Make(const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (e == nullptr) Debug("GstSubGraph()-#%d: element %s is not installed", __LINE__, factory);
  return e;
}

bool HasProperty(GstElement* e, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(e), name) != nullptr;
}

// The highest-ranked installed element of the kind that takes these caps.
GstElement* FindByCaps(GstElementFactoryListType kind, GstCaps* caps) {
  GList* all = gst_element_factory_list_get_elements(kind, GST_RANK_MARGINAL);
  GList* fit = gst_element_factory_list_filter(all, caps, GST_PAD_SINK, FALSE);
  GstElement* e = nullptr;
  if (fit != nullptr) e = gst_element_factory_create(GST_ELEMENT_FACTORY(fit->data), nullptr);
  gst_plugin_feature_list_free(fit);
  gst_plugin_feature_list_free(all);
  return e;
}

// Parser and decoder named for a stream's caps; the decoder alone when only a generic
// one takes them. Both null when nothing decodes the stream.
struct Codec {
  const char* parser;
  const char* decoder;
  const char* alternative;  // decoder when the first is not installed
};

Codec CodecFor(const GstStructure* s) {
  const char* name = gst_structure_get_name(s);
  int version = 0;
  gst_structure_get_int(s, "mpegversion", &version);
  if (std::strcmp(name, "video/x-h264") == 0) return {"h264parse", "avdec_h264", nullptr};
  if (std::strcmp(name, "video/x-h265") == 0) return {"h265parse", "avdec_h265", nullptr};
  if (std::strcmp(name, "video/mpeg") == 0 && (version == 1 || version == 2))
    return {"mpegvideoparse", "avdec_mpeg2video", nullptr};
  if (std::strcmp(name, "video/mpeg") == 0 && version == 4) return {"mpeg4videoparse", "avdec_mpeg4", nullptr};
  if (std::strcmp(name, "image/jpeg") == 0) return {"jpegparse", "jpegdec", nullptr};
  if (std::strcmp(name, "audio/mpeg") == 0 && version == 1) return {"mpegaudioparse", "mpg123audiodec", "avdec_mp3"};
  if (std::strcmp(name, "audio/mpeg") == 0 && (version == 2 || version == 4))
    return {"aacparse", "avdec_aac", nullptr};
  if (std::strcmp(name, "audio/x-ac3") == 0) return {"ac3parse", "avdec_ac3", nullptr};
  return {nullptr, nullptr, nullptr};
}

bool IsVideo(const char* name) { return g_str_has_prefix(name, "video/") || g_str_has_prefix(name, "image/"); }

// Whether this PC has an audio device; probed once: a missing device never fails a build.
bool AudioDeviceOpens() {
  static std::once_flag once;
  static bool opens = false;
  std::call_once(once, [] {
    GstElement* probe = gst_element_factory_make("autoaudiosink", nullptr);
    if (probe == nullptr) return;
    gst_object_ref_sink(probe);
    opens = gst_element_set_state(probe, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
    gst_element_set_state(probe, GST_STATE_NULL);
    gst_object_unref(probe);
    if (!opens) Debug("GstSubGraph()-#%d: no audio device, audio goes nowhere", __LINE__);
  });
  return opens;
}

// A decoded frame mapped for the compositor; unmapped when the compositor drops it.
struct MappedFrame {
  GstSample* sample = nullptr;
  GstVideoFrame frame{};
  bool mapped = false;
  ~MappedFrame() {
    if (mapped) gst_video_frame_unmap(&frame);
    if (sample != nullptr) gst_sample_unref(sample);
  }
};

// ---------------------------------------------------------------------------------------

class GstGraph : public IMediaGraph {
 public:
  enum class Kind { File, Picture, Network };

  GstGraph(Kind kind, std::shared_ptr<IVideoSink> sink) : kind_(kind), sink_(std::move(sink)) {
    pipe_ = gst_pipeline_new(nullptr);
    gst_object_ref_sink(pipe_);
    // The system clock runs on CLOCK_MONOTONIC, the compositor's time base: a frame's
    // clock time is the time the compositor shows it.
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipe_), clock);
    gst_object_unref(clock);
    GstBus* bus = gst_element_get_bus(pipe_);
    gst_bus_set_sync_handler(bus, &GstGraph::OnBus, this, nullptr);
    gst_object_unref(bus);
  }

  ~GstGraph() override {
    gst_element_set_state(pipe_, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipe_);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    videoPad_.reset();
    audioPad_.reset();
    videoHead_.reset();
    audioHead_.reset();
    volume_.reset();
    gst_object_unref(pipe_);
  }

  GstElement* Pipeline() const { return pipe_; }
  bool Live() const { return kind_ == Kind::Network; }

  // Adds and links elements in a row; the first is returned for linking into.
  bool AddRow(const std::vector<GstElement*>& row) {
    for (GstElement* e : row) gst_bin_add(GST_BIN(pipe_), e);
    for (size_t i = 1; i < row.size(); ++i) {
      if (!gst_element_link(row[i - 1], row[i])) {
        Debug("GstSubGraph()-#%d: cannot link %s to %s", __LINE__, GST_ELEMENT_NAME(row[i - 1]),
              GST_ELEMENT_NAME(row[i]));
        return false;
      }
    }
    return true;
  }

  // Joins elements to a running pipeline, the sink end first so nothing pushes into a
  // stopped element.
  static void SyncRow(const std::vector<GstElement*>& row) {
    for (auto it = row.rbegin(); it != row.rend(); ++it) gst_element_sync_state_with_parent(*it);
  }

  GstElement* MakeVideoSink() {
    GstElement* sink = Make("appsink");
    if (sink == nullptr) return nullptr;
    GstCaps* caps = gst_caps_from_string(kVideoSinkCaps);
    g_object_set(sink, "caps", caps, "sync", Live() ? FALSE : TRUE, "max-buffers", 2u, "enable-last-sample", FALSE,
                 nullptr);
    // A network stream is shown as it arrives: the sender paces it, and its time stamps
    // follow the sender's clock, not ours. It has nothing to preroll either.
    if (Live()) g_object_set(sink, "async", FALSE, nullptr);
    if (kind_ == Kind::File) g_object_set(sink, "ts-offset", -kHandOverEarlyNs, nullptr);
    gst_caps_unref(caps);
    GstAppSinkCallbacks cb{};
    cb.new_sample = &GstGraph::OnSample;
    cb.new_preroll = &GstGraph::OnPreroll;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, this, nullptr);
    GstPad* in = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, &GstGraph::OnAllocation, nullptr, nullptr);
    gst_object_unref(in);
    return sink;
  }

  // Frames are read through their video meta (plane offsets and strides), so a decoder may
  // hand over the padded pictures of its own pool instead of copying each into a packed one.
  static GstPadProbeReturn OnAllocation(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstQuery* q = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(q) == GST_QUERY_ALLOCATION && !gst_query_find_allocation_meta(q, GST_VIDEO_META_API_TYPE, nullptr))
      gst_query_add_allocation_meta(q, GST_VIDEO_META_API_TYPE, nullptr);
    return GST_PAD_PROBE_OK;
  }

  // The video end of a graph whose source has no demuxer: converter (a pass-through
  // when the source already gives a format the compositor takes) and the appsink.
  bool AddVideoEnd(GstElement* from) {
    GstElement* convert = Make("videoconvert");
    GstElement* sink = MakeVideoSink();
    if (convert == nullptr || sink == nullptr) {
      std::vector<GstElement*> made;
      if (convert) made.push_back(convert);
      if (sink) made.push_back(sink);
      return Drop(made);
    }
    if (!AddRow({convert, sink}) || !gst_element_link(from, convert)) return false;
    std::lock_guard<std::mutex> lock(mu_);
    videoPad_.reset(gst_element_get_static_pad(convert, "src"));
    ApplyOffset();
    hasVideo_ = true;
    return true;
  }

  // A stream of the demuxer: video to the compositor, the first audio to the audio
  // device, anything else discarded. Runs on a streaming thread; elements join the
  // pipeline outside mu_, since their state changes may post to the bus handler.
  void LinkPad(GstPad* pad) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
    if (caps == nullptr || gst_caps_is_empty(caps)) {
      if (caps) gst_caps_unref(caps);
      Discard(pad);
      return;
    }
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    std::string name = gst_structure_get_name(s);
    bool video = IsVideo(name.c_str());
    bool audio = g_str_has_prefix(name.c_str(), "audio/");
    bool* claim = video ? &hasVideo_ : &hasAudio_;
    GstPtr<GstPad> reuse;
    {
      std::lock_guard<std::mutex> lock(mu_);
      GstPtr<GstPad>& head = video ? videoHead_ : audioHead_;
      const std::string& codec = video ? videoCodec_ : audioCodec_;
      if ((!video && !audio) || *claim) {
        claim = nullptr;
        // The demuxer made its streams anew (a stop and run): the chain that lost its
        // stream takes the new one of the same kind.
        if ((video || audio) && head && !gst_pad_is_linked(head.get()) && codec == name)
          reuse.reset(GST_PAD(gst_object_ref(head.get())));
      } else {
        *claim = true;
      }
    }
    if (reuse) {
      gst_caps_unref(caps);
      if (gst_pad_link(pad, reuse.get()) != GST_PAD_LINK_OK) Discard(pad);
      return;
    }
    bool linked = claim != nullptr && LinkChain(pad, caps, video);
    gst_caps_unref(caps);
    if (!linked) {
      if (claim != nullptr) {
        std::lock_guard<std::mutex> lock(mu_);
        *claim = false;
      }
      if (!gst_pad_is_linked(pad)) Discard(pad);
    }
  }

  bool LinkChain(GstPad* pad, GstCaps* caps, bool video) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const char* name = gst_structure_get_name(s);
    std::vector<GstElement*> row;
    // Each stream on a thread of its own: one demuxer thread feeding two sinks would wait
    // in the first sink's clock wait (or preroll) while the other starves.
    if (GstElement* queue = Make("queue")) row.push_back(queue);
    if (std::strcmp(name, video ? "video/x-raw" : "audio/x-raw") != 0) {
      Codec c = CodecFor(s);
      GstElement* dec = nullptr;
      if (c.decoder != nullptr) {
        dec = gst_element_factory_make(c.decoder, nullptr);
        if (dec == nullptr && c.alternative != nullptr) dec = gst_element_factory_make(c.alternative, nullptr);
      }
      GstElement* parse = nullptr;
      if (dec != nullptr && c.parser != nullptr) parse = gst_element_factory_make(c.parser, nullptr);
      if (dec == nullptr) dec = FindByCaps(GST_ELEMENT_FACTORY_TYPE_DECODER, caps);
      if (dec == nullptr) {
        Debug("GstSubGraph()-#%d: no decoder for %s", __LINE__, name);
        return false;
      }
      if (HasProperty(dec, "max-threads")) g_object_set(dec, "max-threads", kDecoderThreads, nullptr);
      if (parse) row.push_back(parse);
      row.push_back(dec);
    }
    GstElement* tail = nullptr;  // the element whose source pad the clock shift moves
    if (video) {
      GstElement* convert = Make("videoconvert");
      GstElement* sink = MakeVideoSink();
      if (convert) row.push_back(convert);
      if (sink) row.push_back(sink);
      if (!convert || !sink) return Drop(row);
      tail = convert;
    } else {
      GstElement* convert = Make("audioconvert");
      GstElement* resample = Make("audioresample");
      GstElement* volume = Make("volume");
      GstElement* out = AudioDeviceOpens() ? Make("autoaudiosink") : Make("fakesink");
      for (GstElement* e : {convert, resample, volume, out})
        if (e) row.push_back(e);
      if (!convert || !resample || !volume || !out) return Drop(row);
      if (HasProperty(out, "sync")) g_object_set(out, "sync", Live() ? FALSE : TRUE, nullptr);
      if (Live() && HasProperty(out, "async")) g_object_set(out, "async", FALSE, nullptr);
      tail = volume;
    }
    if (!AddRow(row) || !LinkPadTo(pad, row.front())) return false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      (video ? videoHead_ : audioHead_).reset(gst_element_get_static_pad(row.front(), "sink"));
      (video ? videoCodec_ : audioCodec_) = name;
      if (video) {
        videoPad_.reset(gst_element_get_static_pad(tail, "src"));
        if (kind_ == Kind::File) WatchTimeline(tail);
      } else {
        g_object_set(tail, "volume", gain_, nullptr);
        volume_.reset(GST_ELEMENT(gst_object_ref(tail)));
        audioPad_.reset(gst_element_get_static_pad(tail, "src"));
      }
      ApplyOffset();
    }
    SyncRow(row);
    return true;
  }

  // The stream's own segment and frame rate, read where they enter the element whose
  // source pad carries the clock shift (so the shift is not in them).
  void WatchTimeline(GstElement* tail) {
    GstPad* in = gst_element_get_static_pad(tail, "sink");
    gst_pad_add_probe(in, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                      &GstGraph::OnTimelineEvent, this, nullptr);
    gst_object_unref(in);
  }

  static GstPadProbeReturn OnTimelineEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<GstGraph*>(data);
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    switch (GST_EVENT_TYPE(ev)) {
      case GST_EVENT_SEGMENT: {
        GstSegment seg;
        gst_event_copy_segment(ev, &seg);
        std::lock_guard<std::mutex> lock(self->mu_);
        if (seg.format == GST_FORMAT_TIME) {
          self->segment_ = seg;
          self->haveSegment_ = true;
          self->needSnap_ = true;
        }
        break;
      }
      case GST_EVENT_FLUSH_STOP: {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->haveSegment_ = false;
        self->deliveredNs_ = -1;
        break;
      }
      case GST_EVENT_CAPS: {
        GstCaps* caps = nullptr;
        gst_event_parse_caps(ev, &caps);
        int num = 0, den = 0;
        const GstStructure* st = caps ? gst_caps_get_structure(caps, 0) : nullptr;
        gint64 frame = 0;
        if (st != nullptr && gst_structure_get_fraction(st, "framerate", &num, &den) && num > 0 && den > 0)
          frame = static_cast<gint64>(gst_util_uint64_scale_int(GST_SECOND, den, num));
        std::lock_guard<std::mutex> lock(self->mu_);
        self->frameNs_ = frame;
        break;
      }
      default:
        break;
    }
    return GST_PAD_PROBE_OK;
  }

  static bool Drop(const std::vector<GstElement*>& row) {
    for (GstElement* e : row) gst_object_unref(gst_object_ref_sink(e));
    return false;
  }

  static bool LinkPadTo(GstPad* pad, GstElement* e) {
    GstPad* in = gst_element_get_static_pad(e, "sink");
    bool ok = in != nullptr && gst_pad_link(pad, in) == GST_PAD_LINK_OK;
    if (in) gst_object_unref(in);
    if (!ok) Debug("GstSubGraph()-#%d: cannot link a stream to %s", __LINE__, GST_ELEMENT_NAME(e));
    return ok;
  }

  // Streams nobody shows still flow, so the demuxer never stops on an unlinked pad.
  void Discard(GstPad* pad) {
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink == nullptr) return;
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipe_), sink);
    LinkPadTo(pad, sink);
    gst_element_sync_state_with_parent(sink);
  }

  void PadsComplete() {
    std::lock_guard<std::mutex> lock(mu_);
    padsDone_ = true;
    cv_.notify_all();
  }

  // Waits for the streams of a file and its first frame; S_OK, GS_E_NO_VIDEO or a failure.
  HRESULT Preroll() {
    if (gst_element_set_state(pipe_, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) return E_FAIL;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(kPrerollWaitMs), [&] { return padsDone_ || error_ || eos_; });
      if (error_) return E_FAIL;
    }
    GstState cur = GST_STATE_NULL;
    GstStateChangeReturn r = gst_element_get_state(pipe_, &cur, nullptr, kPrerollWaitMs * GST_MSECOND);
    std::lock_guard<std::mutex> lock(mu_);
    if (error_ || r == GST_STATE_CHANGE_FAILURE) return E_FAIL;
    if (!hasVideo_) return GS_E_NO_VIDEO;
    if (r != GST_STATE_CHANGE_SUCCESS) return E_FAIL;
    gint64 d = 0;
    if (gst_element_query_duration(pipe_, GST_FORMAT_TIME, &d) && d > 0) durationNs_ = d;
    return S_OK;
  }

  // ---- IMediaGraph

  HRESULT Run() override {
    std::lock_guard<std::mutex> control(control_);
    GstState cur = GST_STATE_NULL;
    gst_element_get_state(pipe_, &cur, nullptr, 0);
    if (cur < GST_STATE_PAUSED) ClearEnd();
    if (kind_ == Kind::File && cur < GST_STATE_PAUSED && resumeNs_ >= 0) {
      // A stopped file goes on from where it stopped, like the graphs before it.
      gst_element_set_state(pipe_, GST_STATE_PAUSED);
      if (gst_element_get_state(pipe_, nullptr, nullptr, kSeekWaitMs * GST_MSECOND) == GST_STATE_CHANGE_SUCCESS)
        SeekNs(resumeNs_, stopNs_);
      resumeNs_ = -1;
    }
    return FromChange(gst_element_set_state(pipe_, GST_STATE_PLAYING));
  }

  HRESULT Pause() override {
    std::lock_guard<std::mutex> control(control_);
    return FromChange(gst_element_set_state(pipe_, GST_STATE_PAUSED));
  }

  HRESULT Stop() override {
    std::lock_guard<std::mutex> control(control_);
    if (kind_ == Kind::File) {
      gint64 pos = 0;
      if (gst_element_query_position(pipe_, GST_FORMAT_TIME, &pos)) resumeNs_ = pos;
    }
    return FromChange(gst_element_set_state(pipe_, GST_STATE_READY));
  }

  HRESULT GetState(int timeoutMs, GraphState* state) override {
    if (state == nullptr) return E_POINTER;
    GstState cur = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
    GstStateChangeReturn r =
        gst_element_get_state(pipe_, &cur, &pending, static_cast<GstClockTime>(std::max(timeoutMs, 0)) * GST_MSECOND);
    if (r == GST_STATE_CHANGE_FAILURE) return E_FAIL;
    if (r == GST_STATE_CHANGE_ASYNC) {
      *state = FromGst(pending == GST_STATE_VOID_PENDING ? cur : pending);
      return VFW_S_STATE_INTERMEDIATE;
    }
    *state = FromGst(cur);
    return S_OK;
  }

  HRESULT GetPositions(int64_t* current, int64_t* stop) override {
    if (current == nullptr || stop == nullptr) return E_POINTER;
    gint64 end = EndNs();
    gint64 pos = 0;
    bool eos;
    {
      std::lock_guard<std::mutex> lock(mu_);
      eos = eos_;
    }
    if (Live()) {
      pos = LiveRunningNs();
    } else if (eos && end > 0) {
      pos = end;
    } else if (ClockPosition(&pos) || gst_element_query_position(pipe_, GST_FORMAT_TIME, &pos)) {
      lastPosNs_ = pos;
    } else {
      pos = resumeNs_ >= 0 ? resumeNs_.load() : lastPosNs_.load();
    }
    *current = To100ns(pos);
    *stop = To100ns(end);
    return S_OK;
  }

  HRESULT GetStopPosition(int64_t* stop) override {
    if (stop == nullptr) return E_POINTER;
    gint64 end = EndNs();
    if (end <= 0) return E_FAIL;
    *stop = To100ns(end);
    return S_OK;
  }

  HRESULT GetDuration(int64_t* duration) override {
    if (duration == nullptr) return E_POINTER;
    gint64 d = 0;
    if (gst_element_query_duration(pipe_, GST_FORMAT_TIME, &d) && d > 0) durationNs_ = d;
    if (durationNs_ <= 0) return E_FAIL;
    *duration = To100ns(durationNs_);
    return S_OK;
  }

  HRESULT SetPositions(const int64_t* current, const int64_t* stop) override {
    if (kind_ != Kind::File) return E_FAIL;
    std::lock_guard<std::mutex> control(control_);
    gint64 startNs = current ? ToNs(*current) : -1;
    if (stop) stopNs_ = ToNs(*stop);
    GstState cur = GST_STATE_NULL;
    gst_element_get_state(pipe_, &cur, nullptr, 0);
    if (cur < GST_STATE_PAUSED) {
      // Sought when the graph runs again.
      if (startNs >= 0) resumeNs_ = startNs;
      return S_OK;
    }
    return SeekNs(startNs, stop ? stopNs_.load() : -1) ? S_OK : E_FAIL;
  }

  HRESULT AdjustClock(int64_t delta) override {
    if (kind_ != Kind::File) return E_FAIL;
    const gint64 deltaNs = ToNs(delta);
    gint64 pos = 0;
    if (deltaNs >= kSeekAheadNs && ClockPosition(&pos)) {
      std::lock_guard<std::mutex> control(control_);
      const gint64 t0 = MonotonicNs();
      if (!SeekNs(pos + deltaNs, -1)) return E_FAIL;
      // The wall went on while the seek was made.
      std::lock_guard<std::mutex> lock(mu_);
      offsetNs_ -= MonotonicNs() - t0;
      ApplyOffset();
      needSnap_ = true;
      return S_OK;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Frames behind the wall are shown earlier (or later) by shifting their running time
    // on the way to the sinks; frames that fall before the shifted start are skipped.
    offsetNs_ -= GridShift(deltaNs);
    ApplyOffset();
    return S_OK;
  }

  HRESULT WaitForCompletion(int timeoutMs) override {
    GstState cur = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(pipe_, &cur, &pending, 0);
    GstState target = pending == GST_STATE_VOID_PENDING ? cur : pending;
    if (target < GST_STATE_PAUSED) return S_FALSE;
    std::unique_lock<std::mutex> lock(mu_);
    bool done = cv_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), [&] { return eos_ || error_; });
    return done && eos_ ? S_OK : S_FALSE;
  }

  HRESULT SetVolume(long hundredthsDb) override {
    std::lock_guard<std::mutex> lock(mu_);
    gain_ = HundredthsDbToGain(hundredthsDb);
    if (!volume_) return kind_ == Kind::Network ? S_OK : GS_E_NO_AUDIO;
    g_object_set(volume_.get(), "volume", gain_, nullptr);
    return S_OK;
  }

  HRESULT TearDown() override {
    std::lock_guard<std::mutex> control(control_);
    gst_element_set_state(pipe_, GST_STATE_NULL);
    return S_OK;
  }

 private:
  static HRESULT FromChange(GstStateChangeReturn r) {
    if (r == GST_STATE_CHANGE_FAILURE) return E_FAIL;
    return r == GST_STATE_CHANGE_SUCCESS ? S_OK : S_FALSE;
  }

  gint64 EndNs() {
    if (stopNs_ >= 0) return stopNs_;
    gint64 d = 0;
    if (gst_element_query_duration(pipe_, GST_FORMAT_TIME, &d) && d > 0) durationNs_ = d;
    return durationNs_;
  }

  void ClearEnd() {
    std::lock_guard<std::mutex> lock(mu_);
    eos_ = false;
    error_ = false;
  }

  // Under control_. A seek starts the file afresh at the new place: clock shifts made
  // before it no longer apply.
  bool SeekNs(gint64 startNs, gint64 stopNs) {
    if (sink_) sink_->Flush();
    {
      std::lock_guard<std::mutex> lock(mu_);
      offsetNs_ = 0;
      ApplyOffset();
      onGrid_ = false;
      eos_ = false;
    }
    auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
    bool ok = gst_element_seek(pipe_, 1.0, GST_FORMAT_TIME, flags, startNs >= 0 ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
                               startNs >= 0 ? startNs : 0, stopNs >= 0 ? GST_SEEK_TYPE_SET : GST_SEEK_TYPE_NONE,
                               stopNs >= 0 ? stopNs : 0);
    if (!ok) {
      Debug("GstSubGraph()-#%d: seek to %lld ns refused", __LINE__, static_cast<long long>(startNs));
      return false;
    }
    gst_element_get_state(pipe_, nullptr, nullptr, kSeekWaitMs * GST_MSECOND);
    if (startNs >= 0) lastPosNs_ = startNs;
    return true;
  }

  // The position a playing file is at by its clock: the frame due now, whether or not the
  // decoder has delivered it yet. Unlike the sinks' answer it moves with a clock shift at
  // once, so a second correction in the same tick does not find the file still behind and
  // shift it again.
  // A live stream has no timeline of its own to seek in: its position is the time it has
  // been playing, read on the pipeline's clock. Players of a wall start a stream on the same
  // tick, so a smaller value than another player's means this one started it later. 0 while
  // it does not play.
  gint64 LiveRunningNs() {
    GstState cur = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
    if (gst_element_get_state(pipe_, &cur, &pending, 0) == GST_STATE_CHANGE_FAILURE || cur != GST_STATE_PLAYING)
      return 0;
    GstClock* clock = gst_element_get_clock(pipe_);
    if (clock == nullptr) return 0;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(pipe_);
    if (!GST_CLOCK_TIME_IS_VALID(now) || !GST_CLOCK_TIME_IS_VALID(base) || now < base) return 0;
    return static_cast<gint64>(now - base);
  }

  bool ClockPosition(gint64* out) {
    if (kind_ != Kind::File) return false;
    GstState cur = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
    if (gst_element_get_state(pipe_, &cur, &pending, 0) != GST_STATE_CHANGE_SUCCESS || cur != GST_STATE_PLAYING)
      return false;
    GstClock* clock = gst_element_get_clock(pipe_);
    if (clock == nullptr) return false;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(pipe_);
    std::lock_guard<std::mutex> lock(mu_);
    if (!haveSegment_ || !GST_CLOCK_TIME_IS_VALID(now) || now < base) return false;
    const gint64 rt = static_cast<gint64>(now - base) - offsetNs_;
    if (rt < 0) return false;
    guint64 pos = 0, stream = 0;
    if (gst_segment_position_from_running_time_full(&segment_, GST_FORMAT_TIME, static_cast<guint64>(rt), &pos) != 1)
      return false;
    if (GST_CLOCK_TIME_IS_VALID(segment_.stop) && pos > segment_.stop) pos = segment_.stop;
    if (gst_segment_to_stream_time_full(&segment_, GST_FORMAT_TIME, pos, &stream) != 1) return false;
    *out = static_cast<gint64>(stream);
    if (deliveredNs_ >= 0 && *out - deliveredNs_ > kDecodeLagNs) *out = deliveredNs_;
    return true;
  }

  // When a file's frame is due, on the frame grid. The first frame after the file starts,
  // runs again or is sought moves the whole file onto the grid (earlier, by less than a
  // frame); false when the stream's own segment is not known.
  bool GridTime(GstClockTime pts, int64_t* at) {
    if (kind_ != Kind::File || !GST_CLOCK_TIME_IS_VALID(pts)) return false;
    const GstClockTime base = gst_element_get_base_time(pipe_);
    std::lock_guard<std::mutex> lock(mu_);
    if (!haveSegment_) return false;
    const guint64 rt = gst_segment_to_running_time(&segment_, GST_FORMAT_TIME, pts);
    if (!GST_CLOCK_TIME_IS_VALID(rt)) return false;
    const guint64 stream = gst_segment_to_stream_time(&segment_, GST_FORMAT_TIME, pts);
    if (GST_CLOCK_TIME_IS_VALID(stream)) deliveredNs_ = static_cast<gint64>(stream);
    if (base != gridBase_) {
      // Paused and run again: the clock's base moved.
      gridBase_ = base;
      needSnap_ = true;
    }
    gint64 when = static_cast<gint64>(base + rt) + offsetNs_;
    if (needSnap_ && frameNs_ > 0) {
      const gint64 phase = ((when % frameNs_) + frameNs_) % frameNs_;
      if (phase > kGridSlackNs && phase < frameNs_ - kGridSlackNs) {
        offsetNs_ -= phase;
        ApplyOffset();
        when -= phase;
      }
      onGrid_ = true;
    }
    needSnap_ = false;
    *at = when;
    return true;
  }

  // Under mu_. The shift a correction of `deltaNs` makes. A file on the grid that is a whole
  // number of frames behind sees slightly less than that, the report it is measured against
  // having aged on its way: it moves by the whole frames and stays on the grid. Any other
  // correction is made as asked and leaves the grid.
  gint64 GridShift(gint64 deltaNs) {
    if (!onGrid_ || frameNs_ <= 0) return deltaNs;
    const gint64 frames = (deltaNs + frameNs_ / 2) / frameNs_;
    if (deltaNs > 0 && frames >= 1 && std::llabs(deltaNs - frames * frameNs_) <= frameNs_ / 4)
      return frames * frameNs_;
    onGrid_ = false;
    return deltaNs;
  }

  // Under mu_.
  void ApplyOffset() {
    if (videoPad_) gst_pad_set_offset(videoPad_.get(), offsetNs_);
    if (audioPad_) gst_pad_set_offset(audioPad_.get(), offsetNs_);
  }

  void Push(GstSample* sample, bool atOnce) {
    if (!sink_) {
      gst_sample_unref(sample);
      return;
    }
    auto held = std::make_shared<MappedFrame>();
    held->sample = sample;
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (caps == nullptr || buffer == nullptr || !gst_video_info_from_caps(&info, caps)) return;
    if (!gst_video_frame_map(&held->frame, &info, buffer, GST_MAP_READ)) return;
    held->mapped = true;
    VideoFrame f;
    switch (GST_VIDEO_INFO_FORMAT(&info)) {
      case GST_VIDEO_FORMAT_I420: f.format = FrameFormat::I420; break;
      case GST_VIDEO_FORMAT_NV12: f.format = FrameFormat::NV12; break;
      case GST_VIDEO_FORMAT_BGRx: f.format = FrameFormat::BGRx; break;
      default: return;
    }
    f.width = GST_VIDEO_INFO_WIDTH(&info);
    f.height = GST_VIDEO_INFO_HEIGHT(&info);
    for (guint i = 0; i < GST_VIDEO_FRAME_N_PLANES(&held->frame) && i < 3; ++i) {
      f.plane[i] = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&held->frame, i));
      f.pitch[i] = GST_VIDEO_FRAME_PLANE_STRIDE(&held->frame, i);
    }
    f.presentNs = VideoFrame::kShowAtOnce;
    if (!atOnce && !Live() && !GridTime(GST_BUFFER_PTS(buffer), &f.presentNs)) {
      const GstSegment* seg = gst_sample_get_segment(sample);
      GstClockTime pts = GST_BUFFER_PTS(buffer);
      if (seg != nullptr && GST_CLOCK_TIME_IS_VALID(pts)) {
        guint64 rt = gst_segment_to_running_time(seg, GST_FORMAT_TIME, pts);
        if (GST_CLOCK_TIME_IS_VALID(rt)) f.presentNs = static_cast<int64_t>(gst_element_get_base_time(pipe_) + rt);
      }
    }
    f.keep = held;
    sink_->PushFrame(std::move(f));
  }

  static GstFlowReturn OnSample(GstAppSink* sink, gpointer self) {
    GstSample* s = gst_app_sink_pull_sample(sink);
    if (s != nullptr) static_cast<GstGraph*>(self)->Push(s, false);
    return GST_FLOW_OK;
  }

  // The first frame after a build or a seek is shown at once, as a paused graph shows it.
  static GstFlowReturn OnPreroll(GstAppSink* sink, gpointer self) {
    GstSample* s = gst_app_sink_pull_preroll(sink);
    if (s != nullptr) static_cast<GstGraph*>(self)->Push(s, true);
    return GST_FLOW_OK;
  }

  static GstBusSyncReply OnBus(GstBus*, GstMessage* msg, gpointer data) {
    auto* self = static_cast<GstGraph*>(data);
    switch (GST_MESSAGE_TYPE(msg)) {
      case GST_MESSAGE_EOS: {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->eos_ = true;
        self->cv_.notify_all();
        break;
      }
      case GST_MESSAGE_ERROR: {
        GError* err = nullptr;
        gchar* dbg = nullptr;
        gst_message_parse_error(msg, &err, &dbg);
        Debug("GstSubGraph()-#%d: %s: %s", __LINE__, GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)),
              err ? err->message : "error");
        if (err) g_error_free(err);
        g_free(dbg);
        std::lock_guard<std::mutex> lock(self->mu_);
        self->error_ = true;
        self->cv_.notify_all();
        break;
      }
      default:
        break;
    }
    // Nothing reads the bus: every message is handled here and dropped.
    return GST_BUS_DROP;
  }

  Kind kind_;
  std::shared_ptr<IVideoSink> sink_;
  GstElement* pipe_ = nullptr;
  // Serialises state changes and seeks (the builder's control thread and its callers).
  std::mutex control_;
  // Guards the flags below and the elements the streaming threads add.
  std::mutex mu_;
  std::condition_variable cv_;
  bool eos_ = false;
  bool error_ = false;
  bool padsDone_ = false;
  bool hasVideo_ = false;
  bool hasAudio_ = false;
  double gain_ = 1.0;
  gint64 offsetNs_ = 0;
  // A file's own timeline (before the clock shift) and its frame grid.
  GstSegment segment_{};
  bool haveSegment_ = false;
  gint64 frameNs_ = 0;
  GstClockTime gridBase_ = GST_CLOCK_TIME_NONE;
  bool needSnap_ = true;
  bool onGrid_ = false;
  gint64 deliveredNs_ = -1;  // where the last frame the decoder delivered stands
  GstPtr<GstElement> volume_;
  GstPtr<GstPad> videoPad_;
  GstPtr<GstPad> audioPad_;
  GstPtr<GstPad> videoHead_;  // where a demuxer stream enters its chain
  GstPtr<GstPad> audioHead_;
  std::string videoCodec_;
  std::string audioCodec_;
  std::atomic<gint64> durationNs_{0};
  std::atomic<gint64> stopNs_{-1};
  std::atomic<gint64> resumeNs_{-1};
  std::atomic<gint64> lastPosNs_{0};
};

// ---------------------------------------------------------------------------------------
// File graphs

void OnDemuxPad(GstElement*, GstPad* pad, gpointer data) { static_cast<GstGraph*>(data)->LinkPad(pad); }
void OnNoMorePads(GstElement*, gpointer data) { static_cast<GstGraph*>(data)->PadsComplete(); }

const char* DemuxerFor(const char* name, const GstStructure* s) {
  gboolean system = FALSE;
  gst_structure_get_boolean(s, "systemstream", &system);
  if (std::strcmp(name, "video/quicktime") == 0) return "qtdemux";
  if (std::strcmp(name, "video/x-matroska") == 0 || std::strcmp(name, "video/webm") == 0) return "matroskademux";
  if (std::strcmp(name, "video/mpegts") == 0) return "tsdemux";
  if (std::strcmp(name, "video/mpeg") == 0 && system) return "mpegpsdemux";
  if (std::strcmp(name, "video/x-msvideo") == 0) return "avidemux";
  if (std::strcmp(name, "video/x-flv") == 0) return "flvdemux";
  if (std::strcmp(name, "application/ogg") == 0) return "oggdemux";
  if (std::strcmp(name, "video/x-ms-asf") == 0) return "asfdemux";
  return nullptr;
}

// The demuxer for the container a file's first bytes show; null when they show none.
GstElement* DemuxerForFile(const std::string& path) {
  constexpr size_t kHead = 64 * 1024;
  std::vector<guint8> head(kHead);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  size_t got = std::fread(head.data(), 1, head.size(), f);
  std::fclose(f);
  if (got == 0) return nullptr;
  GstTypeFindProbability probability = GST_TYPE_FIND_NONE;
  GstCaps* caps = gst_type_find_helper_for_data(nullptr, head.data(), got, &probability);
  if (caps == nullptr) return nullptr;
  GstElement* demux = nullptr;
  if (probability >= GST_TYPE_FIND_LIKELY && !gst_caps_is_empty(caps)) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    if (const char* factory = DemuxerFor(gst_structure_get_name(s), s)) demux = gst_element_factory_make(factory, nullptr);
  }
  gst_caps_unref(caps);
  return demux;
}

// The container found by the type finder gets its demuxer; a bare stream is linked as
// the demuxer's one stream would be.
void OnHaveType(GstElement* typefind, guint, GstCaps* caps, gpointer data) {
  auto* graph = static_cast<GstGraph*>(data);
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const char* name = gst_structure_get_name(s);
  GstElement* demux = nullptr;
  if (const char* factory = DemuxerFor(name, s)) demux = gst_element_factory_make(factory, nullptr);
  bool elementary = CodecFor(s).decoder != nullptr || std::strcmp(name, "video/x-raw") == 0;
  if (demux == nullptr && !elementary) demux = FindByCaps(GST_ELEMENT_FACTORY_TYPE_DEMUXER, caps);
  GstPad* src = gst_element_get_static_pad(typefind, "src");
  if (demux == nullptr) {
    graph->LinkPad(src);
    gst_object_unref(src);
    graph->PadsComplete();
    return;
  }
  g_signal_connect(demux, "pad-added", G_CALLBACK(OnDemuxPad), graph);
  g_signal_connect(demux, "no-more-pads", G_CALLBACK(OnNoMorePads), graph);
  gst_bin_add(GST_BIN(graph->Pipeline()), demux);
  if (!GstGraph::LinkPadTo(src, demux)) graph->PadsComplete();
  gst_object_unref(src);
  gst_element_sync_state_with_parent(demux);
}

// ---------------------------------------------------------------------------------------
// In-memory picture: the caller's bitmap (24 bits, rows bottom-up and padded to four
// bytes) pushed upright as one frame per frame length.

struct PictureFeed {
  int width = 0;
  int height = 0;
  const uint8_t* const* pixels = nullptr;
  GstClockTime frameNs = 0;
  guint64 count = 0;
};

size_t RowBytes(int width) { return (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3); }

void OnNeedPicture(GstAppSrc* src, guint, gpointer data) {
  auto* feed = static_cast<PictureFeed*>(data);
  size_t row = RowBytes(feed->width);
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, row * feed->height, nullptr);
  GstMapInfo map;
  if (buf == nullptr || !gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    if (buf) gst_buffer_unref(buf);
    return;
  }
  const uint8_t* pixels = *feed->pixels;
  for (int y = 0; y < feed->height; ++y)
    std::memcpy(map.data + row * y, pixels + row * (feed->height - 1 - y), row);
  gst_buffer_unmap(buf, &map);
  GST_BUFFER_PTS(buf) = feed->count * feed->frameNs;
  GST_BUFFER_DURATION(buf) = feed->frameNs;
  ++feed->count;
  gst_app_src_push_buffer(src, buf);
}

// ---------------------------------------------------------------------------------------
// Network stream controls, on the receiver element's properties.

class NetSource : public INetSourceControl, public IPsiParserControl {
 public:
  explicit NetSource(GstElement* e) : e_(GST_ELEMENT(gst_object_ref(e))) {}
  ~NetSource() override { gst_object_unref(e_); }

  HRESULT SetAddress(std::string_view group, int port, TL_STREAMING_PROTOCOL protocol) override {
    std::string g(group);
    g_object_set(e_, "address", g.c_str(), "port", port, "protocol", static_cast<int>(protocol), nullptr);
    return S_OK;
  }
  // The receiver binds and joins the group when the graph starts.
  HRESULT Ready(int) override { return S_OK; }
  HRESULT GetAddress(std::string* group, int* port) override {
    if (group == nullptr || port == nullptr) return E_POINTER;
    gchar* g = nullptr;
    int p = 0;
    g_object_get(e_, "address", &g, "port", &p, nullptr);
    *group = g ? g : "";
    *port = p;
    g_free(g);
    return S_OK;
  }
  // Reading the flag takes it down: one change of the stream asks the wall for one restart.
  HRESULT GetTablesChanged(int* flag) override {
    if (flag == nullptr) return E_POINTER;
    gboolean v = FALSE;
    if (HasProperty(e_, "tables-changed")) g_object_get(e_, "tables-changed", &v, nullptr);
    if (v) g_object_set(e_, "tables-changed", FALSE, nullptr);
    *flag = v ? 1 : 0;
    return S_OK;
  }
  HRESULT SetTablesChanged(int flag) override {
    if (!HasProperty(e_, "tables-changed")) return E_NOTIMPL;
    g_object_set(e_, "tables-changed", flag != 0 ? TRUE : FALSE, nullptr);
    return S_OK;
  }

 private:
  GstElement* e_;
};

// The graph keeps the picture feed alive as long as its source may ask for frames.
class PictureGraph : public GstGraph {
 public:
  PictureGraph(std::shared_ptr<IVideoSink> sink, PictureFeed feed)
      : GstGraph(Kind::Picture, std::move(sink)), feed_(std::make_unique<PictureFeed>(feed)) {}
  ~PictureGraph() override { gst_element_set_state(Pipeline(), GST_STATE_NULL); }
  PictureFeed* Feed() { return feed_.get(); }
  const std::shared_ptr<StillFrameHost>& Host() const { return host_; }

  // The still source repeats the host's locked copy of the picture; the copy is taken
  // again from the caller's memory as each frame leaves, so a rewritten picture shows.
  HRESULT UseStillSource(GstElement* still) {
    HRESULT hr = Refresh();
    if (FAILED(hr)) return hr;
    hr = host_->SetFrameLength(static_cast<int64_t>(feed_->frameNs / 100));
    if (FAILED(hr)) return hr;
    g_object_set(still, "frame-host", &host_, nullptr);
    GstPad* pad = gst_element_get_static_pad(still, "src");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &PictureGraph::OnFrameOut, this, nullptr);
    gst_object_unref(pad);
    return S_OK;
  }

 private:
  HRESULT Refresh() {
    return host_->SetBitmapInfo(feed_->width, feed_->height, *feed_->pixels, false, RowBytes(feed_->width));
  }
  static GstPadProbeReturn OnFrameOut(GstPad*, GstPadProbeInfo*, gpointer self) {
    static_cast<PictureGraph*>(self)->Refresh();
    return GST_PAD_PROBE_OK;
  }

  std::unique_ptr<PictureFeed> feed_;
  std::shared_ptr<StillFrameHost> host_ = std::make_shared<StillFrameHost>();
};

class GstGraphFactory : public IMediaGraphFactory {
 public:
  HRESULT BuildFile(std::string_view path, std::shared_ptr<IVideoSink> sink,
                    std::shared_ptr<IMediaGraph>* out) override {
    if (out == nullptr) return E_POINTER;
    auto graph = std::make_shared<GstGraph>(GstGraph::Kind::File, std::move(sink));
    std::string p(path);
    GstElement* src = Make("filesrc");
    if (src == nullptr) return E_FAIL;
    g_object_set(src, "location", p.c_str(), nullptr);
    // A container known from the file's head gets its demuxer straight behind the file, which
    // it then reads at will; anything else is typed as it streams.
    if (GstElement* demux = DemuxerForFile(p)) {
      g_signal_connect(demux, "pad-added", G_CALLBACK(OnDemuxPad), graph.get());
      g_signal_connect(demux, "no-more-pads", G_CALLBACK(OnNoMorePads), graph.get());
      if (!graph->AddRow({src, demux})) return E_FAIL;
    } else {
      GstElement* find = Make("typefind");
      if (find == nullptr) {
        gst_object_unref(gst_object_ref_sink(src));
        return E_FAIL;
      }
      g_signal_connect(find, "have-type", G_CALLBACK(OnHaveType), graph.get());
      if (!graph->AddRow({src, find})) return E_FAIL;
    }
    HRESULT hr = graph->Preroll();
    if (FAILED(hr)) {
      graph->TearDown();
      return hr;
    }
    *out = graph;
    return S_OK;
  }

  HRESULT BuildMemoryPicture(int width, int height, const uint8_t* const* pixels, int64_t frameLength,
                             std::shared_ptr<IVideoSink> sink, std::shared_ptr<IMediaGraph>* out) override {
    if (out == nullptr || pixels == nullptr || *pixels == nullptr) return E_POINTER;
    // A frame length of 0 would give no frame rate at all.
    if (width < 1 || height < 1 || frameLength <= 0) return E_INVALIDARG;
    PictureFeed feed{width, height, pixels, static_cast<GstClockTime>(ToNs(frameLength)), 0};
    auto graph = std::make_shared<PictureGraph>(std::move(sink), feed);
    if (GstElement* still = gst_element_factory_make(kStillSourceElement, nullptr)) {
      HRESULT hr = graph->UseStillSource(still);
      if (FAILED(hr) || !graph->AddRow({still}) || !graph->AddVideoEnd(still)) {
        if (FAILED(hr)) gst_object_unref(gst_object_ref_sink(still));
        Debug("GstSubGraph()-#%d: Could not set Bitmap info!  hr=0x%x", __LINE__, static_cast<unsigned>(hr));
        return FAILED(hr) ? hr : E_FAIL;
      }
      return Finish(graph, out);
    }
    // Without our still source installed the picture is pushed from here.
    Debug("GstSubGraph()-#%d: %s is not installed, pictures pushed by the graph", __LINE__, kStillSourceElement);
    GstElement* src = Make("appsrc");
    if (src == nullptr) return E_FAIL;
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGR", "width", G_TYPE_INT, width,
                                        "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, 10000000,
                                        static_cast<int>(std::min<int64_t>(frameLength, G_MAXINT)), nullptr);
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "max-bytes",
                 static_cast<guint64>(2 * RowBytes(width) * height), nullptr);
    gst_caps_unref(caps);
    GstAppSrcCallbacks cb{};
    cb.need_data = &OnNeedPicture;
    gst_app_src_set_callbacks(GST_APP_SRC(src), &cb, graph->Feed(), nullptr);
    if (!graph->AddRow({src}) || !graph->AddVideoEnd(src)) return E_FAIL;
    return Finish(graph, out);
  }

  static HRESULT Finish(const std::shared_ptr<PictureGraph>& graph, std::shared_ptr<IMediaGraph>* out) {
    graph->PadsComplete();
    HRESULT hr = graph->Preroll();
    if (FAILED(hr)) {
      graph->TearDown();
      return hr;
    }
    *out = graph;
    return S_OK;
  }

  HRESULT BuildNetworkStream(std::shared_ptr<IVideoSink> sink, NetworkGraph* out) override {
    if (out == nullptr) return E_POINTER;
    GstElement* src = gst_element_factory_make(kNetSourceElement, nullptr);
    if (src == nullptr) {
      Debug("GstSubGraph()-#%d: network source %s is not installed", __LINE__, kNetSourceElement);
      return E_NOTIMPL;
    }
    auto graph = std::make_shared<GstGraph>(GstGraph::Kind::Network, std::move(sink));
    GstElement* queue = Make("queue");
    GstElement* demux = Make("tsdemux");
    if (queue == nullptr || demux == nullptr) {
      gst_object_unref(gst_object_ref_sink(src));
      return E_FAIL;
    }
    g_signal_connect(demux, "pad-added", G_CALLBACK(OnDemuxPad), graph.get());
    if (!graph->AddRow({src, queue, demux})) return E_FAIL;
    auto ctl = std::make_shared<NetSource>(src);
    out->graph = graph;
    out->source = ctl;
    out->psi = ctl;
    return S_OK;
  }
};

}  // namespace

double HundredthsDbToGain(long hundredthsDb) {
  if (hundredthsDb <= -10000) return 0.0;
  if (hundredthsDb >= 0) return 1.0;
  return std::pow(10.0, static_cast<double>(hundredthsDb) / 2000.0);
}

bool InitMedia(std::string_view pluginDir) {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    GError* err = nullptr;
    ok = gst_init_check(nullptr, nullptr, &err);
    if (!ok) Debug("InitMedia()-#%d: GStreamer does not start: %s", __LINE__, err ? err->message : "");
    if (err) g_error_free(err);
  });
  if (ok && !pluginDir.empty()) {
    std::string dir(pluginDir);
    gst_registry_scan_path(gst_registry_get(), dir.c_str());
  }
  return ok;
}

std::shared_ptr<IMediaGraphFactory> CreateGstGraphFactory() {
  if (!InitMedia({})) return nullptr;
  return std::make_shared<GstGraphFactory>();
}

}  // namespace graphsmith
