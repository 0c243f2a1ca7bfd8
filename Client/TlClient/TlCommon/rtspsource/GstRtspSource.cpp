// The RTSP/RTP client source as a GStreamer element: "tlrtspsource". It opens the session
// (RTSP, or RTP as a description served over HTTP or kept in a file says) when it gets
// ready to run, exposes one pad a subsession ("video", "audio") whose caps carry the media
// type, plays the session when it runs and reconnects a session that stops.
#define PACKAGE "tilora"
#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TlHResult.h"
#include "platform/ComponentRegistry.h"
#include "platform/DebugOut.h"
#include "rtspsource/PresentationClock.h"
#include "rtspsource/SdpSession.h"
#include "rtspsource/StreamReceiver.h"

using namespace rtspsource;

namespace {

constexpr const char* kClassId = "{78AD5A3B-7204-413D-BDD0-41E74797EF57}";
constexpr const char* kElementName = "tlrtspsource";
constexpr int kCommandWaitMs = 4000;

// One output pad with its queue. PadLoop and the sink's onFull callback hold plain pointers to it,
// so it lives behind a unique_ptr, stays at one address while the vector grows, and may be freed
// only after both have stopped.
struct Pad {
  GstPad* pad = nullptr;
  bool audio = false;
  MediaType type;
  std::unique_ptr<FrameQueue> queue = std::make_unique<FrameQueue>();
  bool started = false;  // stream-start, caps and segment sent
  std::atomic<bool> starved{false};
};

// What the element keeps between calls. The lock may be held when workerLock is taken, as on the
// way to PLAYING, but never the other way round: the worker lets go of workerLock before it
// reconnects.
struct State {
  std::mutex lock;  // the element's own: receiver, pads, settings
  std::string location;
  std::string user;
  std::string password;
  int startTimeoutMs = 5000;
  int noWait = 0;
  std::unique_ptr<StreamReceiver> receiver;
  std::vector<std::unique_ptr<Pad>> pads;
  // The worker: reconnects a session whose pads starve while it watches.
  std::thread worker;
  // Guards the three flags below, which the pads' threads, the worker and the state changes all
  // touch.
  std::mutex workerLock;
  std::condition_variable workerWake;
  bool workerExit = false;
  bool watching = false;
  bool starvedSignal = false;
  std::atomic<unsigned> reconnects{0};
};

// Builds the caps for a subsession and gives the caller the reference. The chain goes from caps
// fixed here, through the depayloader's own, to a private type that carries just the codec name.
// PCMU at 8000 Hz with one channel becomes audio/x-mulaw, rate 8000, channels 1.
GstCaps* CapsFor(const SubsessionSink& s) {
  GstCaps* caps = nullptr;
  const std::string& c = s.info.codecName;
  if (c == "H264") {
    caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=nal");
  } else if (c == "PCMU" || c == "PCMA") {
    caps = gst_caps_new_simple(c == "PCMU" ? "audio/x-mulaw" : "audio/x-alaw", "rate", G_TYPE_INT,
                               static_cast<int>(s.info.timestampFrequency), "channels", G_TYPE_INT,
                               static_cast<int>(s.info.channels), nullptr);
  } else if (!s.depayloadedCaps.empty() && (caps = gst_caps_from_string(s.depayloadedCaps.c_str())) != nullptr) {
    // As the depayloader delivers them, so that a decoder takes them.
  } else {
    // Also reached when the depayloader's caps string does not parse, so caps is non-null for the
    // fields added below.
    caps = gst_caps_new_simple(s.audio ? "audio/x-tl-encoded" : "video/x-tl-encoded", "codec", G_TYPE_STRING,
                               c.c_str(), nullptr);
  }
  // The whole media type travels in the caps as well, its format block as a buffer. The caps take
  // their own reference to that buffer, so the one made here is dropped afterwards.
  GstBuffer* format = gst_buffer_new_memdup(s.type.format.data(), s.type.format.size());
  gst_caps_set_simple(caps, "major-type", G_TYPE_STRING, s.type.major.Text().c_str(), "media-subtype", G_TYPE_STRING,
                      s.type.subtype.Text().c_str(), "format-type", G_TYPE_STRING, s.type.formatType.Text().c_str(),
                      "format", GST_TYPE_BUFFER, format, nullptr);
  gst_buffer_unref(format);
  return caps;
}

}  // namespace

G_BEGIN_DECLS
#define TL_TYPE_RTSP_SOURCE (tl_rtsp_source_get_type())
G_DECLARE_FINAL_TYPE(TlRtspSource, tl_rtsp_source, TL, RTSP_SOURCE, GstElement)
G_END_DECLS

struct _TlRtspSource {
  // GObject needs the parent structure first, since an instance pointer is cast to its parent's
  // type.
  GstElement parent;
  // GObject allocates the instance without running C++ constructors, so the C++ members sit behind
  // a pointer that init creates and finalize deletes.
  State* st;
};

G_DEFINE_TYPE(TlRtspSource, tl_rtsp_source, GST_TYPE_ELEMENT)

enum { PROP_0, PROP_LOCATION, PROP_USER, PROP_PASSWORD, PROP_START_TIMEOUT, PROP_NO_WAIT, PROP_RECONNECTS };

// The pads are "sometimes" pads because their number and kinds are known only once the session has
// been opened.
static GstStaticPadTemplate video_template =
    GST_STATIC_PAD_TEMPLATE("video", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate audio_template =
    GST_STATIC_PAD_TEMPLATE("audio", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);
// A second subsession of a kind, and any further one: "video_1", "audio_1", ...
static GstStaticPadTemplate more_video_template =
    GST_STATIC_PAD_TEMPLATE("video_%u", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate more_audio_template =
    GST_STATIC_PAD_TEMPLATE("audio_%u", GST_PAD_SRC, GST_PAD_SOMETIMES, GST_STATIC_CAPS_ANY);

// A pad that waited in vain for a frame, or whose queue overflowed: the worker reconnects.
static void MarkStarved(State* st, Pad* p) {
  // Runs on a pad's streaming thread or on the thread that delivers into a full queue, so it only
  // raises a flag and leaves the slow work to the worker.
  p->starved = true;
  {
    // Setting the flag under the lock keeps the wake-up from falling between the worker's test of
    // its condition and its sleep.
    std::lock_guard<std::mutex> lock(st->workerLock);
    st->starvedSignal = true;
  }
  st->workerWake.notify_all();
}

// The sink delivers into the pad from now on.
static void Attach(State* st, SubsessionSink& s, Pad* p) {
  // The callback keeps plain pointers to the state and the pad, so the receiver must be gone
  // before either is freed.
  s.onFull = [st, p] { MarkStarved(st, p); };
  std::lock_guard<std::mutex> lock(s.lock);
  s.queue = p->queue.get();
}

// The pad's streaming thread: one queued frame a turn, timed on the shared presentation clock.
static void PadLoop(gpointer data) {
  auto* p = static_cast<Pad*>(data);
  // This returns a new reference, so each way out below has to release it.
  GstElement* element = GST_ELEMENT(gst_pad_get_parent(p->pad));
  if (element == nullptr) {
    gst_pad_pause_task(p->pad);
    return;
  }
  // The wait is bounded so that the task function returns at least once per wait and a pause or
  // stop can take hold. StopPads may have to sit out this second, and it does so with the state
  // lock held, so nothing in this function may take that lock.
  std::unique_ptr<QueuedFrame> f = p->queue->Pop(FrameQueue::kPopWaitMs);
  if (!f) {
    // The task stays running and tries again, so a pad without data raises the signal about once a
    // second until the worker acts on it.
    MarkStarved(TL_RTSP_SOURCE(element)->st, p);
    gst_object_unref(element);
    return;
  }
  if (f->data.empty()) {
    plat::DebugOut("Empty frame (DataSize = 0)\n");
    gst_object_unref(element);
    return;
  }
  GstClockTime running = 0;
  if (GstClock* clock = gst_element_get_clock(element)) {
    GstClockTime now = gst_clock_get_time(clock);
    GstClockTime base = gst_element_get_base_time(element);
    // Time since the pipeline started running; it stays 0 without a clock or before the base time
    // is reached, as the unsigned difference would wrap.
    running = now > base ? now - base : 0;
    gst_object_unref(clock);
  }
  // The presentation clock counts in 100-ns units and GStreamer in ns, hence the division here and
  // the multiplication below: 40 ms is 40000000 ns, or 400000 units.
  int64_t out = PresentationClock::Instance().OutputTime(f->time, f->synchronised, static_cast<int64_t>(running / 100));
  GstBuffer* buf = gst_buffer_new_memdup(f->data.data(), f->data.size());
  GST_BUFFER_PTS(buf) = static_cast<GstClockTime>(out) * 100;
  // A buffer that does not begin an IDR picture is marked as dependent on earlier ones. Other
  // codecs get no such mark.
  if (p->type.subtype == guids::kSubtypeH264 && !IsH264SyncPoint(f->data.data(), f->data.size()))
    GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  // The push takes over the buffer whatever it returns, so there is no unref.
  GstFlowReturn r = gst_pad_push(p->pad, buf);
  // An unlinked pad goes on draining its queue, so one unused stream does not stop the element.
  // Flushing is how StopPads ends a push, and so no error; other results are posted. In both of
  // these cases the task pauses itself rather than spin.
  if (r != GST_FLOW_OK && r != GST_FLOW_NOT_LINKED) {
    if (r != GST_FLOW_FLUSHING) GST_ELEMENT_ERROR(element, STREAM, FAILED, ("stream stopped"), ("flow %d", r));
    gst_pad_pause_task(p->pad);
  }
  gst_object_unref(element);
}

// Caller holds the state lock.
static void StartPads(TlRtspSource* self) {
  // The front times are read before any task starts, because a running pad would already have
  // popped its first frame. An empty queue adds 0.
  std::vector<int64_t> first;
  for (auto& p : self->st->pads) first.push_back(p->queue->FrontTime());
  PresentationClock::Instance().Reset(first);
  for (auto& p : self->st->pads) {
    // Pads outlive a reconnection, so the stream start and the caps go out here only on the first
    // start, while the segment is sent on each.
    if (!p->started) {
      gchar* id = g_strdup_printf("%s/%s", GST_ELEMENT_NAME(self), GST_PAD_NAME(p->pad));
      gst_pad_push_event(p->pad, gst_event_new_stream_start(id));
      g_free(id);
      // These are the caps OpenLocked pushed; the pad keeps them as a sticky event.
      GstCaps* caps = gst_pad_get_current_caps(p->pad);
      if (caps != nullptr) {
        gst_pad_push_event(p->pad, gst_event_new_caps(caps));
        gst_caps_unref(caps);
      }
      p->started = true;
    }
    // A flush took the segment down with it.
    GstSegment seg;
    gst_segment_init(&seg, GST_FORMAT_TIME);
    gst_pad_push_event(p->pad, gst_event_new_segment(&seg));
    p->starved = false;
    // A task that StopPads paused is resumed by the same call that creates a new one.
    gst_pad_start_task(p->pad, PadLoop, p.get(), nullptr);
  }
}

// A pad's thread may wait in a paused sink: the flush lets it go before it is stopped.
static void StopPads(TlRtspSource* self) {
  for (auto& p : self->st->pads) {
    // The order matters: flush-start makes a push blocked downstream return, the pause then waits
    // for the current turn of PadLoop to end, and only after that does flush-stop open the pad
    // again.
    gst_pad_push_event(p->pad, gst_event_new_flush_start());
    gst_pad_pause_task(p->pad);
    // FALSE keeps the running time as it is across the flush.
    gst_pad_push_event(p->pad, gst_event_new_flush_stop(FALSE));
    // Cleared once the thread rests, so no frame from before the stop is played after the next
    // start.
    p->queue->Clear();
  }
}

// Sinks take the pads whose media type they have; false when one finds none.
static bool MatchSinks(State* st) {
  auto& sinks = st->receiver->Sinks();
  // The pads are already part of the pipeline and are not rebuilt, so a session with more or fewer
  // subsessions cannot be used.
  if (sinks.size() != st->pads.size()) return false;
  // Keeps two sinks of equal type from sharing a pad: the first takes pad 0, the second finds it
  // taken and goes on to pad 1.
  std::vector<bool> taken(st->pads.size(), false);
  for (auto& s : sinks) {
    bool found = false;
    for (size_t i = 0; i < st->pads.size() && !found; ++i) {
      if (!taken[i] && st->pads[i]->type == s->type) {
        taken[i] = true;
        Attach(st, *s, st->pads[i].get());
        found = true;
      }
    }
    if (!found) {
      // Undoes the attachments made so far, so that no sink of a refused session feeds a pad.
      for (auto& x : sinks) {
        std::lock_guard<std::mutex> lock(x->lock);
        x->queue = nullptr;
      }
      return false;
    }
  }
  return true;
}

// Plays the session and waits for data as the start asks. Caller holds the state lock.
static bool PlayAndWait(State* st) {
  // Frames left from an earlier run would count as buffered data below, so they go before the
  // session plays.
  for (auto& p : st->pads) p->queue->Clear();
  if (!st->receiver->Play()) return false;
  if (st->noWait == 1) return true;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(st->startTimeoutMs);
  for (;;) {
    bool all = true, any = false;
    for (auto& p : st->pads) {
      // The duration exceeds 0 only with two frames whose times differ, so a single frame does not
      // count as data.
      bool b = p->queue->BufferedDuration() > FrameQueue::kBufferedThresholdMs;
      all = all && b;
      any = any || b;
    }
    if (all) return true;
    // With the default of 5000 ms, a session whose audio flows but whose video does not starts
    // after five seconds with what it has. One in which nothing has buffered by then is stopped
    // and fails. A time-out of 0 leaves a single look at the queues.
    if (std::chrono::steady_clock::now() >= end) {
      if (any) return true;
      st->receiver->Stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Opens the session and builds its pads; the caller holds the state lock and adds the pads to the
// element itself once they all exist.
static bool OpenLocked(TlRtspSource* self) {
  State* st = self->st;
  std::string url = StripWhitespace(st->location);
  st->receiver = MakeReceiver(url, st->user, st->password, kCommandWaitMs);
  if (!st->receiver->Open(url)) {
    st->receiver.reset();
    return false;
  }
  // One pad a subsession: the first of a kind is "video" or "audio", later ones numbered.
  int videos = 0, audios = 0;
  for (auto& s : st->receiver->Sinks()) {
    auto p = std::make_unique<Pad>();
    p->audio = s->audio;
    p->type = s->type;
    // A reference, so the increment below advances the count of the right kind. The third audio
    // subsession sees n = 2 and is named "audio_2".
    int& n = s->audio ? audios : videos;
    std::string name = std::string(s->audio ? "audio" : "video") + (n > 0 ? "_" + std::to_string(n) : "");
    GstStaticPadTemplate* tmpl = n == 0 ? (s->audio ? &audio_template : &video_template)
                                        : (s->audio ? &more_audio_template : &more_video_template);
    ++n;
    p->pad = gst_pad_new_from_static_template(tmpl, name.c_str());
    gst_pad_use_fixed_caps(p->pad);
    // An inactive pad refuses events, so it is activated before the caps are pushed.
    gst_pad_set_active(p->pad, TRUE);
    GstCaps* caps = CapsFor(*s);
    // The caps go out with the first data; the pad shows them from the start.
    gst_pad_push_event(p->pad, gst_event_new_stream_start("tl"));
    gst_pad_push_event(p->pad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    Attach(st, *s, p.get());
    st->pads.push_back(std::move(p));
  }
  // A session without subsessions counts as a failed open.
  return !st->pads.empty();
}

// Runs on the worker thread and replaces the session behind the existing pads. It holds the state
// lock throughout, so state changes and property writes wait until it is done.
static void Reconnect(TlRtspSource* self) {
  State* st = self->st;
  std::lock_guard<std::mutex> lock(st->lock);
  plat::DebugOut("Reconnect stream\n");
  StopPads(self);
  std::string url = StripWhitespace(st->location);
  // The old receiver goes before the new one is attached, so that two sessions never feed the same
  // queue. After a failure below it stays null, which the change to PLAYING tests for.
  st->receiver.reset();
  std::unique_ptr<StreamReceiver> fresh = MakeReceiver(url, st->user, st->password, kCommandWaitMs);
  if (!fresh->Open(url)) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("the stream does not come back"), (nullptr));
    return;
  }
  st->receiver = std::move(fresh);
  // The new session has to offer the same media types as the old one, because the pads keep their
  // caps.
  if (!MatchSinks(st) || !PlayAndWait(st)) {
    st->receiver.reset();
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("the stream does not come back"), (nullptr));
    return;
  }
  ++st->reconnects;
  // Only now, with data waiting, are the pads restarted, with the clock reset to the new session's
  // first times.
  StartPads(self);
}

static void WorkerMain(TlRtspSource* self) {
  State* st = self->st;
  std::unique_lock<std::mutex> lock(st->workerLock);
  for (;;) {
    // A signal raised while nobody is watching, such as during a start, does not wake the worker
    // to act.
    st->workerWake.wait(lock, [st] { return st->workerExit || (st->starvedSignal && st->watching); });
    if (st->workerExit) return;
    st->starvedSignal = false;
    if (st->noWait == 1) continue;
    // StopPads waits for the pads' threads, and one of them may be inside MarkStarved waiting for
    // this lock. Keeping it during the reconnection would block both for good.
    lock.unlock();
    Reconnect(self);
    lock.lock();
    // Signals raised meanwhile came from the session just replaced, so they must not start another
    // round.
    st->starvedSignal = false;
  }
}

// Arms or disarms the worker. The pending signal is dropped either way, so starvation seen before
// the switch has no effect after it.
static void SetWatching(State* st, bool on) {
  {
    std::lock_guard<std::mutex> lock(st->workerLock);
    st->watching = on;
    st->starvedSignal = false;
  }
  st->workerWake.notify_all();
}

// Does nothing harmful without a running worker, which lets finalize call it again. The caller
// must not hold the state lock: the worker may be in Reconnect waiting for it, and the join would
// never return.
static void StopWorker(State* st) {
  {
    std::lock_guard<std::mutex> lock(st->workerLock);
    st->workerExit = true;
  }
  st->workerWake.notify_all();
  if (st->worker.joinable()) st->worker.join();
  // Cleared so that the worker started by the next change to PAUSED does not exit at once.
  st->workerExit = false;
}

// Does the element's own work for each step before handing it to the parent class. Going up it
// opens the session, then plays it; going down it pauses, then tears all of it down.
static GstStateChangeReturn tl_rtsp_source_change_state(GstElement* element, GstStateChange transition) {
  auto* self = TL_RTSP_SOURCE(element);
  State* st = self->st;
  switch (transition) {
    case GST_STATE_CHANGE_READY_TO_PAUSED: {
      std::lock_guard<std::mutex> lock(st->lock);
      if (!OpenLocked(self)) {
        GST_ELEMENT_ERROR(element, RESOURCE, OPEN_READ, ("the stream does not open"),
                          ("%s", RedactedUrl(st->location).c_str()));
        return GST_STATE_CHANGE_FAILURE;
      }
      // The element takes ownership of each pad here. The no-more-pads signal then tells the
      // application that it can finish linking.
      for (auto& p : st->pads) gst_element_add_pad(element, p->pad);
      gst_element_no_more_pads(element);
      // The worker starts asleep and is armed only in PLAYING.
      st->worker = std::thread(WorkerMain, self);
      break;
    }
    case GST_STATE_CHANGE_PAUSED_TO_PLAYING: {
      std::lock_guard<std::mutex> lock(st->lock);
      // The receiver is null here if a reconnection failed earlier.
      if (!st->receiver || !PlayAndWait(st)) {
        GST_ELEMENT_ERROR(element, RESOURCE, READ, ("the stream does not start"), (nullptr));
        // Downstream elements get an end of stream, so they do not wait for data that will not
        // come.
        for (auto& p : st->pads) gst_pad_push_event(p->pad, gst_event_new_eos());
        return GST_STATE_CHANGE_FAILURE;
      }
      StartPads(self);
      // Armed last, so that the wait for the first data is not taken for starvation.
      if (st->noWait != 1) SetWatching(st, true);
      break;
    }
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED: {
      // Disarmed before the state lock is taken, since stopping the pads leaves them without data
      // and that must not trigger a reconnection. Taking the lock then waits for one already under
      // way.
      SetWatching(st, false);
      std::lock_guard<std::mutex> lock(st->lock);
      StopPads(self);
      if (st->receiver) st->receiver->Pause();
      break;
    }
    case GST_STATE_CHANGE_PAUSED_TO_READY: {
      SetWatching(st, false);
      // Joined before the state lock is taken, for the reason given at StopWorker.
      StopWorker(st);
      std::lock_guard<std::mutex> lock(st->lock);
      for (auto& p : st->pads) {
        // No flush-stop follows, because the pad is about to be removed. Stopping the task waits
        // for PadLoop to end, and only then may the pad leave the element.
        gst_pad_push_event(p->pad, gst_event_new_flush_start());
        gst_pad_stop_task(p->pad);
        gst_element_remove_pad(element, p->pad);
      }
      // The receiver goes first: its sinks deliver into the pads' queues until it stops.
      if (st->receiver) st->receiver->Stop();
      st->receiver.reset();
      // Freed last, when neither a streaming thread nor a sink points into them any more.
      st->pads.clear();
      break;
    }
    default:
      break;
  }
  GstStateChangeReturn r = GST_ELEMENT_CLASS(tl_rtsp_source_parent_class)->change_state(element, transition);
  if (r == GST_STATE_CHANGE_FAILURE) return r;
  // A live source: nothing to preroll.
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED || transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED)
    return GST_STATE_CHANGE_NO_PREROLL;
  return r;
}

// Only stores the value. Location, user and password take effect at the next open or reconnection,
// the time-out at the next start.
static void tl_rtsp_source_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = TL_RTSP_SOURCE(object);
  std::lock_guard<std::mutex> lock(self->st->lock);
  // A null string is stored as an empty one, since std::string cannot be built from null.
  auto text = [value] { return std::string(g_value_get_string(value) ? g_value_get_string(value) : ""); };
  switch (id) {
    case PROP_LOCATION: self->st->location = text(); break;
    case PROP_USER: self->st->user = text(); break;
    case PROP_PASSWORD: self->st->password = text(); break;
    case PROP_START_TIMEOUT: self->st->startTimeoutMs = g_value_get_int(value); break;
    case PROP_NO_WAIT: self->st->noWait = g_value_get_int(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// The password has no case here, in line with its write-only property.
static void tl_rtsp_source_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = TL_RTSP_SOURCE(object);
  switch (id) {
    case PROP_LOCATION: {
      std::lock_guard<std::mutex> lock(self->st->lock);
      g_value_set_string(value, self->st->location.c_str());
      break;
    }
    case PROP_USER: {
      std::lock_guard<std::mutex> lock(self->st->lock);
      g_value_set_string(value, self->st->user.c_str());
      break;
    }
    case PROP_START_TIMEOUT: g_value_set_int(value, self->st->startTimeoutMs); break;
    case PROP_NO_WAIT: g_value_set_int(value, self->st->noWait); break;
    // The counter is atomic, so reading it does not have to wait for a reconnection that holds the
    // lock.
    case PROP_RECONNECTS: g_value_set_uint(value, self->st->reconnects.load()); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

// The worker uses the element without a reference of its own, so it must have ended before the
// state is deleted. The parent's finalize comes last.
static void tl_rtsp_source_finalize(GObject* object) {
  auto* self = TL_RTSP_SOURCE(object);
  StopWorker(self->st);
  delete self->st;
  self->st = nullptr;
  G_OBJECT_CLASS(tl_rtsp_source_parent_class)->finalize(object);
}

static void tl_rtsp_source_init(TlRtspSource* self) {
  self->st = new State();
  GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_SOURCE);
}

static void tl_rtsp_source_class_init(TlRtspSourceClass* klass) {
  GObjectClass* gobject = G_OBJECT_CLASS(klass);
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gobject->set_property = tl_rtsp_source_set_property;
  gobject->get_property = tl_rtsp_source_get_property;
  gobject->finalize = tl_rtsp_source_finalize;
  auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(gobject, PROP_LOCATION,
                                  g_param_spec_string("location", "Location",
                                                      "rtsp:// URL, http:// URL of a session description or its file",
                                                      "", rw));
  g_object_class_install_property(gobject, PROP_USER, g_param_spec_string("user", "User", "user name", "", rw));
  // Never read back, so it never lands in a dump of the element's settings.
  g_object_class_install_property(
      gobject, PROP_PASSWORD,
      g_param_spec_string("password", "Password", "password", "",
                          static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS)));
  // Without a construct flag GObject does not apply the default given here, so 5000 has to agree
  // with the initialiser in State.
  g_object_class_install_property(
      gobject, PROP_START_TIMEOUT,
      g_param_spec_int("start-timeout", "Start time-out", "ms to wait for data at a start", 0, G_MAXINT, 5000, rw));
  g_object_class_install_property(gobject, PROP_NO_WAIT,
                                  g_param_spec_int("no-wait", "No wait", "1: neither wait for data nor reconnect",
                                                   0, 1, 0, rw));
  g_object_class_install_property(
      gobject, PROP_RECONNECTS,
      g_param_spec_uint("reconnects", "Reconnections", "sessions opened again after a stop", 0, G_MAXUINT, 0,
                        static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  // The parent class pointer used there is set up by G_DEFINE_TYPE before this function runs.
  element->change_state = tl_rtsp_source_change_state;
  gst_element_class_add_static_pad_template(element, &video_template);
  gst_element_class_add_static_pad_template(element, &audio_template);
  gst_element_class_add_static_pad_template(element, &more_video_template);
  gst_element_class_add_static_pad_template(element, &more_audio_template);
  gst_element_class_set_static_metadata(element, "Dravik RTSP/RTP Client Filter", "Source/Network",
                                        "Audio and video of an RTSP session", "Tilora");
}

// The rank keeps automatic plugging from choosing this element, so a pipeline has to name it.
static gboolean plugin_init(GstPlugin* plugin) {
  plat::ComponentRegistry::Instance().Register(kClassId, kElementName);
  return gst_element_register(plugin, kElementName, GST_RANK_NONE, TL_TYPE_RTSP_SOURCE);
}

extern "C" {
// Writes the same class id and element name as plugin_init, for a caller that registers the module
// without GStreamer loading it. Exported explicitly, so that it is found even when symbols are
// hidden by default.
__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return plat::ComponentRegistry::Instance().Register(kClassId, kElementName) ? S_OK : E_FAIL;
}
__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return plat::ComponentRegistry::Instance().Unregister(kClassId) ? S_OK : E_FAIL;
}
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, rtspsource, "RTSP/RTP client source", plugin_init, "1.0",
                  "Proprietary", "tilora", "tilora")
