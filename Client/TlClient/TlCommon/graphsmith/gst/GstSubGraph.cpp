// Media sub-graphs on GStreamer: a graph's pipeline, its start, state and bus, and the
// engine's start for the process.
#include "graphsmith/gst/GstMedia.h"

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>

#include <platform/Time.h>

#include "graphsmith/gst/GstSubGraphInternal.h"

namespace graphsmith {
namespace gstgraph {
namespace {

// Waits of a build for the streams of a file and for its first frame.
constexpr int kPrerollWaitMs = 15000;

GraphState FromGst(GstState s) {
  if (s == GST_STATE_PLAYING) return GraphState::Running;
  if (s == GST_STATE_PAUSED) return GraphState::Paused;
  return GraphState::Stopped;
}

}  // namespace

namespace {

// A system clock that reads the wall's time: pipelines show their frames by the time the
// wall agrees on, not by this PC's calendar clock. Its waits run on the monotonic clock
// for the distance in wall time, as the system clock's do for any clock derived from it.
struct TlWallClock {
  GstSystemClock parent;
};
struct TlWallClockClass {
  GstSystemClockClass parent_class;
};

G_DEFINE_TYPE(TlWallClock, tl_wall_clock, GST_TYPE_SYSTEM_CLOCK)

GstClockTime WallInternalTime(GstClock* /*clock*/) {
  const int64_t ns = plat::WallNs();
  return ns > 0 ? static_cast<GstClockTime>(ns) : 0;
}

void tl_wall_clock_class_init(TlWallClockClass* klass) { GST_CLOCK_CLASS(klass)->get_internal_time = WallInternalTime; }

void tl_wall_clock_init(TlWallClock* /*self*/) {}

}  // namespace

GstClock* WallClock() {
  static GstClock* const clock = [] {
    auto* c = GST_CLOCK(g_object_new(tl_wall_clock_get_type(), "name", "WallClock", "clock-type",
                                     GST_CLOCK_TYPE_MONOTONIC, nullptr));
    gst_object_ref_sink(c);
    return c;
  }();
  return clock;
}

GstElement* Make(const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (e == nullptr) Debug("GstSubGraph()-#%d: element %s is not installed", __LINE__, factory);
  return e;
}

bool HasProperty(GstElement* e, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(e), name) != nullptr;
}

GstGraph::GstGraph(Kind kind, std::shared_ptr<IVideoSink> sink) : kind_(kind), sink_(std::move(sink)) {
  pipe_ = gst_pipeline_new(nullptr);
  gst_object_ref_sink(pipe_);
  gst_pipeline_use_clock(GST_PIPELINE(pipe_), WallClock());
  GstBus* bus = gst_element_get_bus(pipe_);
  gst_bus_set_sync_handler(bus, &GstGraph::OnBus, this, nullptr);
  gst_object_unref(bus);
}

GstGraph::~GstGraph() {
  gst_element_set_state(pipe_, GST_STATE_NULL);
  GstBus* bus = gst_element_get_bus(pipe_);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  videoPad_.reset();
  audioPad_.reset();
  videoHead_.reset();
  audioHead_.reset();
  volume_.reset();
  videoSink_.reset();
  gst_object_unref(pipe_);
}

void GstGraph::PadsComplete() {
  std::lock_guard<std::mutex> lock(mu_);
  padsDone_ = true;
  cv_.notify_all();
}

// Waits for the streams of a file and its first frame; S_OK, GS_E_NO_VIDEO or a failure.
HRESULT GstGraph::Preroll() {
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

// Under control_. A stopped graph is ready to run again; a stopped file goes on from where
// it stopped, like the graphs before it.
void GstGraph::ResumeStopped() {
  GstState cur = GST_STATE_NULL;
  gst_element_get_state(pipe_, &cur, nullptr, 0);
  if (cur >= GST_STATE_PAUSED) return;
  ClearEnd();
  if (kind_ == Kind::File && resumeNs_ >= 0) {
    gst_element_set_state(pipe_, GST_STATE_PAUSED);
    if (gst_element_get_state(pipe_, nullptr, nullptr, kSeekWaitMs * GST_MSECOND) == GST_STATE_CHANGE_SUCCESS)
      SeekNs(resumeNs_, stopNs_);
    resumeNs_ = -1;
  }
}

// Under control_. A timed start gives the pipeline its base time and no start time, so it
// keeps that base; pauses, stops and seeks after it count the running time again, as the
// pipeline does with a start time.
void GstGraph::CountRunningTime() {
  if (gst_element_get_start_time(pipe_) == GST_CLOCK_TIME_NONE) gst_element_set_start_time(pipe_, 0);
}

HRESULT GstGraph::Run() {
  std::lock_guard<std::mutex> control(control_);
  ResumeStopped();
  GstState cur = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipe_, &cur, &pending, 0);
  if (cur != GST_STATE_PLAYING && pending != GST_STATE_PLAYING) CountRunningTime();
  return FromChange(gst_element_set_state(pipe_, GST_STATE_PLAYING));
}

// The running time the pipeline stands at while paused (its start time) becomes due at
// wallNs: the base time is set by hand and the start time cleared, so going to playing
// keeps it. A file that is already late for wallNs by more than kSeekAheadNs is sought
// to the position due now first, instead of decoding every frame in between.
HRESULT GstGraph::RunAt(int64_t wallNs) {
  if (kind_ != Kind::File) return Run();
  std::lock_guard<std::mutex> control(control_);
  ResumeStopped();
  GstState cur = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipe_, &cur, &pending, 0);
  if (cur == GST_STATE_PLAYING || pending == GST_STATE_PLAYING) {
    CountRunningTime();
    gst_element_set_state(pipe_, GST_STATE_PAUSED);
  }
  if (gst_element_get_state(pipe_, &cur, nullptr, kSeekWaitMs * GST_MSECOND) != GST_STATE_CHANGE_SUCCESS ||
      cur != GST_STATE_PAUSED) {
    Debug("GstSubGraph()-#%d: file not ready for a timed start, run now", __LINE__);
    CountRunningTime();
    return FromChange(gst_element_set_state(pipe_, GST_STATE_PLAYING));
  }
  gint64 ahead = 0;  // how far the file was sought past the position it stood at
  const gint64 late = WallClockNs() - wallNs;
  if (late >= kSeekAheadNs) {
    gint64 pos = 0;
    const GstClockTime start = gst_element_get_start_time(pipe_);
    bool known;
    {
      std::lock_guard<std::mutex> lock(mu_);
      known = GST_CLOCK_TIME_IS_VALID(start) && PositionAt(static_cast<gint64>(start) - offsetNs_, &pos);
    }
    // A file whose end was due already ends at once.
    const gint64 end = EndNs();
    const gint64 to = end > 0 && pos + late > end ? end : pos + late;
    if (known && SeekNs(to, -1)) ahead = to - pos;
  }
  const GstClockTime start = gst_element_get_start_time(pipe_);
  const gint64 standing = GST_CLOCK_TIME_IS_VALID(start) ? static_cast<gint64>(start) : 0;
  const gint64 base = wallNs + ahead - standing - kHandOverEarlyNs;
  if (base < 0) {
    CountRunningTime();
    return FromChange(gst_element_set_state(pipe_, GST_STATE_PLAYING));
  }
  gst_element_set_start_time(pipe_, GST_CLOCK_TIME_NONE);
  gst_element_set_base_time(pipe_, static_cast<GstClockTime>(base));
  return FromChange(gst_element_set_state(pipe_, GST_STATE_PLAYING));
}

HRESULT GstGraph::Pause() {
  std::lock_guard<std::mutex> control(control_);
  CountRunningTime();
  return FromChange(gst_element_set_state(pipe_, GST_STATE_PAUSED));
}

HRESULT GstGraph::Stop() {
  std::lock_guard<std::mutex> control(control_);
  CountRunningTime();
  if (kind_ == Kind::File) {
    // Where it stands by its clock: the sinks have taken frames ahead of their time.
    gint64 pos = 0;
    if (ClockPosition(&pos) || gst_element_query_position(pipe_, GST_FORMAT_TIME, &pos)) resumeNs_ = pos;
  }
  return FromChange(gst_element_set_state(pipe_, GST_STATE_READY));
}

HRESULT GstGraph::GetState(int timeoutMs, GraphState* state) {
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

HRESULT GstGraph::WaitForCompletion(int timeoutMs) {
  GstState cur = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
  gst_element_get_state(pipe_, &cur, &pending, 0);
  GstState target = pending == GST_STATE_VOID_PENDING ? cur : pending;
  if (target < GST_STATE_PAUSED) return S_FALSE;
  std::unique_lock<std::mutex> lock(mu_);
  // A graph stopped by an error is as complete as it will get; the error is in the log.
  bool done = cv_.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)), [&] { return eos_ || error_; });
  return done ? S_OK : S_FALSE;
}

HRESULT GstGraph::SetVolume(long hundredthsDb) {
  std::lock_guard<std::mutex> lock(mu_);
  gain_ = HundredthsDbToGain(hundredthsDb);
  if (!volume_) return kind_ == Kind::Network ? S_OK : GS_E_NO_AUDIO;
  g_object_set(volume_.get(), "volume", gain_, nullptr);
  return S_OK;
}

HRESULT GstGraph::TearDown() {
  std::lock_guard<std::mutex> control(control_);
  gst_element_set_state(pipe_, GST_STATE_NULL);
  return S_OK;
}

HRESULT GstGraph::FromChange(GstStateChangeReturn r) {
  if (r == GST_STATE_CHANGE_FAILURE) return E_FAIL;
  return r == GST_STATE_CHANGE_SUCCESS ? S_OK : S_FALSE;
}

void GstGraph::ClearEnd() {
  std::lock_guard<std::mutex> lock(mu_);
  eos_ = false;
  error_ = false;
}

GstBusSyncReply GstGraph::OnBus(GstBus*, GstMessage* msg, gpointer data) {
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
  // Nothing reads the bus: every message is handled here and dropped. A dropped message
  // is the handler's to release; kept, it would hold its element and so the whole pipeline.
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

}  // namespace gstgraph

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
    if (!ok) diag::Debug("InitMedia()-#%d: GStreamer does not start: %s", __LINE__, err ? err->message : "");
    if (err) g_error_free(err);
  });
  if (ok && !pluginDir.empty()) {
    std::string dir(pluginDir);
    gst_registry_scan_path(gst_registry_get(), dir.c_str());
  }
  return ok;
}

}  // namespace graphsmith
