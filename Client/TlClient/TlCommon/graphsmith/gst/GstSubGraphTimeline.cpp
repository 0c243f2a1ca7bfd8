// A graph's positions, seeks and clock shifts, and the frames it hands to the compositor on
// the frame grid of its clock.
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "graphsmith/gst/GstSubGraphInternal.h"

namespace graphsmith::gstgraph {
namespace {

// A file's frames are presented on the frame grid of the wall's time (its instants a whole
// number of frame lengths from its zero), so PCs of a wall that play the same position show
// each frame at the same instant. A frame this close to the grid is on it.
constexpr gint64 kGridSlackNs = 200 * 1000;
// A file whose decoder delivers frames this far behind its clock is behind by that much,
// whatever its clock says.
constexpr gint64 kDecodeLagNs = 1000 * 1000 * 1000;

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

// Set on a file's video sink while the frame it prerolled is held back (see OnPreroll).
GQuark HeldPrerollQuark() {
  static const GQuark quark = g_quark_from_static_string("tl-held-preroll");
  return quark;
}

// Whether the pipeline was last asked to play (and is not going to pause or stop).
bool TargetsPlaying(GstElement* pipe) {
  GST_OBJECT_LOCK(pipe);
  const bool playing = GST_STATE_TARGET(pipe) == GST_STATE_PLAYING;
  GST_OBJECT_UNLOCK(pipe);
  return playing;
}

}  // namespace

// The stream's own segment and frame rate, read where they enter the element whose
// source pad carries the clock shift (so the shift is not in them).
void GstGraph::WatchTimeline(GstElement* tail) {
  GstPad* in = gst_element_get_static_pad(tail, "sink");
  gst_pad_add_probe(in, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                    &GstGraph::OnTimelineEvent, this, nullptr);
  gst_object_unref(in);
}

GstPadProbeReturn GstGraph::OnTimelineEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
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
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->frameNs_ = frame;
      }
      self->SetHandOver();
      break;
    }
    default:
      break;
  }
  return GST_PAD_PROBE_OK;
}

HRESULT GstGraph::GetPositions(int64_t* current, int64_t* stop) {
  if (current == nullptr || stop == nullptr) return E_POINTER;
  gint64 end = EndNs();
  gint64 pos = 0;
  bool eos, failed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    eos = eos_;
    failed = error_;
  }
  if (Live()) {
    pos = LiveRunningNs();
  } else if (failed && end > 0) {
    // A file that failed in play goes no further: it is over.
    pos = end;
  } else if (eos && end > 0) {
    // The sinks finish ahead of the frames' time: the file ends when its last frame has
    // been due.
    if (!ClockPosition(&pos) || pos > end) pos = end;
  } else if (ClockPosition(&pos) || gst_element_query_position(pipe_, GST_FORMAT_TIME, &pos)) {
    lastPosNs_ = pos;
  } else {
    pos = resumeNs_ >= 0 ? resumeNs_.load() : lastPosNs_.load();
  }
  *current = To100ns(pos);
  *stop = To100ns(end);
  return S_OK;
}

HRESULT GstGraph::GetStopPosition(int64_t* stop) {
  if (stop == nullptr) return E_POINTER;
  gint64 end = EndNs();
  if (end <= 0) return E_FAIL;
  *stop = To100ns(end);
  return S_OK;
}

HRESULT GstGraph::GetDuration(int64_t* duration) {
  if (duration == nullptr) return E_POINTER;
  gint64 d = 0;
  if (gst_element_query_duration(pipe_, GST_FORMAT_TIME, &d) && d > 0) durationNs_ = d;
  if (durationNs_ <= 0) return E_FAIL;
  *duration = To100ns(durationNs_);
  return S_OK;
}

HRESULT GstGraph::SetPositions(const int64_t* current, const int64_t* stop) {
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

HRESULT GstGraph::AdjustClock(int64_t delta) {
  if (kind_ != Kind::File) return E_FAIL;
  const gint64 deltaNs = ToNs(delta);
  gint64 pos = 0;
  if (deltaNs >= kSeekAheadNs && ClockPosition(&pos)) {
    std::lock_guard<std::mutex> control(control_);
    const gint64 t0 = WallClockNs();
    if (!SeekNs(pos + deltaNs, -1)) return E_FAIL;
    // The wall went on while the seek was made, and the graph runs again with its clock's
    // lead: the position sought is due when it was asked for.
    std::lock_guard<std::mutex> lock(mu_);
    offsetNs_ -= WallClockNs() - t0 + kHandOverEarlyNs;
    ApplyOffset();
    needSnap_ = true;
    return S_OK;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Frames behind the wall are shown earlier (or later) by shifting their running time
  // on the way to the sinks; frames that fall before the shifted start are skipped.
  const gint64 shift = GridShift(deltaNs);
  if (shift == 0) return S_OK;
  offsetNs_ -= shift;
  ApplyOffset();
  return S_OK;
}

gint64 GstGraph::EndNs() {
  if (stopNs_ >= 0) return stopNs_;
  gint64 d = 0;
  if (gst_element_query_duration(pipe_, GST_FORMAT_TIME, &d) && d > 0) durationNs_ = d;
  return durationNs_;
}

// Under control_. A seek starts the file afresh at the new place: clock shifts made
// before it no longer apply.
bool GstGraph::SeekNs(gint64 startNs, gint64 stopNs) {
  CountRunningTime();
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

// A live stream has no timeline of its own to seek in: its position is the time it has
// been playing, read on the pipeline's clock. Players of a wall start a stream on the same
// tick, so a smaller value than another player's means this one started it later. 0 while
// it does not play.
gint64 GstGraph::LiveRunningNs() {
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

// The position a playing file is at by its clock: the frame due now, whether or not the
// decoder has delivered it yet. Unlike the sinks' answer it moves with a clock shift at
// once, so a second correction in the same tick does not find the file still behind and
// shift it again.
bool GstGraph::ClockPosition(gint64* out) {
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
  if (!GST_CLOCK_TIME_IS_VALID(now) || now < base) return false;
  if (!PositionAt(static_cast<gint64>(now - base) - offsetNs_ - kHandOverEarlyNs, out)) return false;
  if (deliveredNs_ >= 0 && *out - deliveredNs_ > kDecodeLagNs) *out = deliveredNs_;
  return true;
}

// Under mu_. Where the file's own timeline stands at a running time of its segment (before
// the clock shift).
bool GstGraph::PositionAt(gint64 runningNs, gint64* out) {
  if (!haveSegment_ || runningNs < 0) return false;
  guint64 pos = 0, stream = 0;
  if (gst_segment_position_from_running_time_full(&segment_, GST_FORMAT_TIME, static_cast<guint64>(runningNs),
                                                  &pos) != 1)
    return false;
  if (GST_CLOCK_TIME_IS_VALID(segment_.stop) && pos > segment_.stop) pos = segment_.stop;
  if (gst_segment_to_stream_time_full(&segment_, GST_FORMAT_TIME, pos, &stream) != 1) return false;
  *out = static_cast<gint64>(stream);
  return true;
}

// When a file's frame is due, on the frame grid. The first frame after the file starts,
// runs again or is sought moves the whole file onto the grid (earlier, by less than a
// frame); false when the stream's own segment is not known.
bool GstGraph::GridTime(GstClockTime pts, int64_t* at) {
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
  gint64 when = static_cast<gint64>(base + rt) + offsetNs_ + kHandOverEarlyNs;
  // A frame cut at the start of a sought segment stands where the seek put it, off the
  // file's own frame times: the frame after it moves the file onto the grid.
  const bool cut = pts == segment_.start && segment_.start != 0;
  if (needSnap_ && frameNs_ > 0 && !cut) {
    const gint64 phase = ((when % frameNs_) + frameNs_) % frameNs_;
    if (phase > kGridSlackNs && phase < frameNs_ - kGridSlackNs) {
      offsetNs_ -= phase;
      ApplyOffset();
      when -= phase;
    }
    onGrid_ = true;
    needSnap_ = false;
  }
  if (frameNs_ <= 0) needSnap_ = false;
  *at = when;
  return true;
}

// Under mu_. The shift a correction of `deltaNs` makes. A file on the grid moves by whole
// frames, ahead or behind, and stays on the grid: the correction is rounded to the nearest
// whole number of frames, since what is left over is the age of the report it is measured
// against (its way across the network). So a file within half a frame of the report does
// not move. A file off the grid (no frame rate known) moves as asked.
gint64 GstGraph::GridShift(gint64 deltaNs) {
  if (!onGrid_ || frameNs_ <= 0) return deltaNs;
  const gint64 size = std::llabs(deltaNs);
  gint64 frames = size / frameNs_;
  if (size - frames * frameNs_ > frameNs_ / 2) ++frames;
  return (deltaNs < 0 ? -frames : frames) * frameNs_;
}

// How early a file's frames go to the compositor, as the delay of the video sink behind
// the clock's lead (kHandOverEarlyNs).
void GstGraph::SetHandOver() {
  GstPtr<GstElement> sink;
  gint64 frame = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (videoSink_) sink.reset(GST_ELEMENT(gst_object_ref(videoSink_.get())));
    frame = frameNs_;
  }
  if (!sink) return;
  g_object_set(sink.get(), "ts-offset", kHandOverEarlyNs - HandOverEarlyNs(frame), nullptr);
}

// Under mu_.
void GstGraph::ApplyOffset() {
  if (videoPad_) gst_pad_set_offset(videoPad_.get(), offsetNs_);
  if (audioPad_) gst_pad_set_offset(audioPad_.get(), offsetNs_);
}

void GstGraph::Push(GstSample* sample, bool atOnce) {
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
      const gint64 lead = kind_ == Kind::File ? kHandOverEarlyNs : 0;
      if (GST_CLOCK_TIME_IS_VALID(rt)) f.presentNs = static_cast<int64_t>(gst_element_get_base_time(pipe_) + rt) + lead;
    }
  }
  // A picture decoded from damaged data counts as decoded, but the wall keeps the last whole one.
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_CORRUPTED)) return;
  if (!atOnce && kind_ == Kind::File && TooLate(f.presentNs, sample)) return;
  f.keep = held;
  sink_->PushFrame(std::move(f));
}

// On the streaming thread. A file's frame that comes more than a frame after its time is
// not handed over: the compositor shows the frame due now instead, so a file that fell
// behind (a clock shift, a busy PC) goes on from the due frame rather than showing every
// late one. The file's last frame always goes: the wall holds it until the next scene.
bool GstGraph::TooLate(int64_t presentNs, GstSample* sample) {
  if (presentNs == VideoFrame::kShowAtOnce) return false;
  gint64 frame = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    frame = frameNs_;
  }
  const gint64 now = WallClockNs();
  if (now - presentNs <= std::max<gint64>(frame, 0) || now - handedNs_ >= kLateShowNs) {
    handedNs_ = now;
    return false;
  }
  const GstSegment* seg = gst_sample_get_segment(sample);
  const GstClockTime pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
  const gint64 end = stopNs_ >= 0 ? stopNs_.load() : durationNs_.load();
  guint64 at = GST_CLOCK_TIME_NONE;
  if (seg != nullptr && GST_CLOCK_TIME_IS_VALID(pts)) at = gst_segment_to_stream_time(seg, GST_FORMAT_TIME, pts);
  const bool last = GST_CLOCK_TIME_IS_VALID(at) && end > 0 && static_cast<gint64>(at) + std::max<gint64>(frame, 1) >= end;
  if (!last) return true;
  handedNs_ = now;
  return false;
}

// The first frame of a file that was held back at its preroll also goes to the compositor
// to be shown at once, when the running sink hands it over (ahead of its time): the old
// picture on the screen goes as soon as the file runs, and the frame waiting for its time
// alone would leave the screen black until then.
GstFlowReturn GstGraph::OnSample(GstAppSink* sink, gpointer self) {
  GstSample* s = gst_app_sink_pull_sample(sink);
  if (s == nullptr) return GST_FLOW_OK;
  auto* graph = static_cast<GstGraph*>(self);
  if (g_object_steal_qdata(G_OBJECT(sink), HeldPrerollQuark()) != nullptr) graph->Push(gst_sample_ref(s), true);
  graph->Push(s, false);
  return GST_FLOW_OK;
}

// The first frame after a seek of a playing graph is shown at once, as a paused graph shows
// it. A file's frame that prerolls while the file waits to be run (its build, a seek or
// rewind before it runs) is held back until the file runs: the player places a source only
// once it has started it, and a frame shown before that fills the whole screen with the
// whole picture.
GstFlowReturn GstGraph::OnPreroll(GstAppSink* sink, gpointer self) {
  auto* graph = static_cast<GstGraph*>(self);
  GstSample* s = gst_app_sink_pull_preroll(sink);
  if (s == nullptr) return GST_FLOW_OK;
  if (graph->kind_ == Kind::File && !TargetsPlaying(graph->pipe_)) {
    g_object_set_qdata(G_OBJECT(sink), HeldPrerollQuark(), GINT_TO_POINTER(1));
    gst_sample_unref(s);
    return GST_FLOW_OK;
  }
  g_object_steal_qdata(G_OBJECT(sink), HeldPrerollQuark());
  graph->Push(s, true);
  return GST_FLOW_OK;
}

}  // namespace graphsmith::gstgraph
