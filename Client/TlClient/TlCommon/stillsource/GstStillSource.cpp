// The still-picture source as a GStreamer push source: "tlstillsource". Every frame
// length it sends the host's current picture, upright and with GStreamer's row stride.
#define PACKAGE "tilora"
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>

#include "platform/ComponentRegistry.h"
#include "platform/DebugOut.h"
#include "stillsource/StillFrameHost.h"

namespace {

constexpr const char* kClassId = "{BBCD0A51-9A81-4335-8CDD-CC4357184EB3}";
constexpr const char* kElementName = "tlstillsource";

// What the caps are built from. The frame length takes part in the comparison, so a new length
// alone, at the same picture size, also leads to new caps in create.
struct Format {
  int width = 0;
  int rows = 0;
  bool is32 = false;
  int64_t frameLength = 0;
  bool operator==(const Format&) const = default;
};

// Shared by the streaming thread, the thread that sets the property and the one that calls unlock,
// so the fields are read and written under lock.
struct StillState {
  std::mutex lock;
  std::condition_variable wake;
  bool unlocking = false;
  std::shared_ptr<StillFrameHost> host;
  Format negotiated;
  uint64_t frameNumber = 0;
  GstClockTime pts = 0;
  std::chrono::steady_clock::time_point due{};
  bool started = false;
};

// Rows() drops the sign of the height, so a switch between bottom-up and top-down at the same size
// keeps the format equal and needs no new caps.
Format FormatOf(const StillFrame& f, int64_t frameLength) { return {f.width, f.Rows(), f.is32, frameLength}; }

GstCaps* CapsOf(const Format& f) {
  // The rate is 10000000 units of 100 ns a second over the frame length, reduced: 400000 gives
  // 25/1 and 333333 stays 10000000/333333. The length fits a gint because CurrentFrame keeps it
  // within 1 to 10000000.
  gint num = 10000000, den = static_cast<gint>(f.frameLength);
  gint g = std::gcd(num, den);
  num /= g;
  den /= g;
  return gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, f.is32 ? "BGRx" : "BGR", "width", G_TYPE_INT,
                             f.width, "height", G_TYPE_INT, f.rows, "framerate", GST_TYPE_FRACTION, num, den,
                             "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
}

// 1366 BGR pixels take 4098 bytes and give a stride of 4100; with 4 bytes a pixel the row is
// already a multiple of 4.
size_t OutStride(const Format& f) {
  size_t row = static_cast<size_t>(f.width) * (f.is32 ? 4 : 3);
  return (row + 3) & ~size_t{3};  // GStreamer's packed RGB rows start on 4 bytes
}

}  // namespace

G_BEGIN_DECLS
#define TL_TYPE_STILL_SOURCE (tl_still_source_get_type())
G_DECLARE_FINAL_TYPE(TlStillSource, tl_still_source, TL, STILL_SOURCE, GstPushSrc)
G_END_DECLS

struct _TlStillSource {
  GstPushSrc parent;
  // Held by pointer because GObject allocates the instance as raw zeroed memory and runs no C++
  // constructors; init creates it and finalize deletes it.
  StillState* st;
};

G_DEFINE_TYPE(TlStillSource, tl_still_source, GST_TYPE_PUSH_SRC)

enum { PROP_0, PROP_FRAME_HOST };

static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-raw, format={ BGRx, BGR }"));

static void tl_still_source_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = TL_STILL_SOURCE(object);
  if (id != PROP_FRAME_HOST) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  auto* host = static_cast<std::shared_ptr<StillFrameHost>*>(g_value_get_pointer(value));
  std::lock_guard<std::mutex> lock(self->st->lock);
  // The shared_ptr itself is copied, so the caller's may go away after g_object_set returns. A
  // null pointer takes the host away, and create then fails with no picture.
  self->st->host = host != nullptr ? *host : nullptr;
}

// The host's picture and frame length, or false when there is no picture yet.
static bool CurrentFrame(StillState* st, std::shared_ptr<const StillFrame>* frame, Format* format) {
  std::shared_ptr<StillFrameHost> host;
  {
    std::lock_guard<std::mutex> lock(st->lock);
    // Copied out so that the host's own lock is taken without this one held, and the host outlives
    // the calls below even if the property changes meanwhile.
    host = st->host;
  }
  if (!host) return false;
  *frame = host->Frame();
  if (!*frame) return false;
  int64_t length = host->FrameLength();
  if (length < StillFrameHost::kMinFrameLength || length > StillFrameHost::kMaxFrameLength) {
    length = StillFrameHost::kDefaultFrameLength;
  }
  *format = FormatOf(**frame, length);
  return true;
}

static gboolean tl_still_source_negotiate(GstBaseSrc* src) {
  auto* self = TL_STILL_SOURCE(src);
  std::shared_ptr<const StillFrame> frame;
  Format format;
  if (!CurrentFrame(self->st, &frame, &format)) {
    GST_ELEMENT_ERROR(src, CORE, NEGOTIATION, ("no picture set"), (nullptr));
    return FALSE;
  }
  GstCaps* caps = CapsOf(format);
  gboolean ok = gst_base_src_set_caps(src, caps);
  gst_caps_unref(caps);
  if (ok) {
    std::lock_guard<std::mutex> lock(self->st->lock);
    // Remembered so that the first create finds its format unchanged and does not set the same
    // caps again.
    self->st->negotiated = format;
  }
  return ok;
}

static gboolean tl_still_source_start(GstBaseSrc* src) {
  auto* self = TL_STILL_SOURCE(src);
  std::lock_guard<std::mutex> lock(self->st->lock);
  // Each start begins a new segment at 0, so the time stamps start again with it.
  self->st->unlocking = false;
  self->st->frameNumber = 0;
  self->st->pts = 0;
  self->st->started = false;
  self->st->negotiated = Format{};
  return TRUE;
}

static gboolean tl_still_source_unlock(GstBaseSrc* src) {
  auto* self = TL_STILL_SOURCE(src);
  {
    std::lock_guard<std::mutex> lock(self->st->lock);
    // Set under the lock so that create cannot check the flag, miss the notify and then sleep
    // until the frame is due.
    self->st->unlocking = true;
  }
  self->st->wake.notify_all();
  return TRUE;
}

static gboolean tl_still_source_unlock_stop(GstBaseSrc* src) {
  auto* self = TL_STILL_SOURCE(src);
  std::lock_guard<std::mutex> lock(self->st->lock);
  self->st->unlocking = false;
  return TRUE;
}

static GstFlowReturn tl_still_source_create(GstPushSrc* src, GstBuffer** out) {
  auto* self = TL_STILL_SOURCE(src);
  StillState* st = self->st;
  std::shared_ptr<const StillFrame> frame;
  Format format;
  // The picture is taken before the wait, so one that the host sets during the wait goes out with
  // the next frame.
  if (!CurrentFrame(st, &frame, &format)) {
    GST_ELEMENT_ERROR(src, CORE, NEGOTIATION, ("no picture set"), (nullptr));
    return GST_FLOW_NOT_NEGOTIATED;
  }
  Format negotiated;
  {
    // Frames leave one frame length apart, counted from the first so that they do not drift.
    std::unique_lock<std::mutex> lock(st->lock);
    auto now = std::chrono::steady_clock::now();
    auto length = std::chrono::nanoseconds(format.frameLength * 100);
    if (!st->started) {
      st->due = now;
      st->started = true;
    } else {
      st->due += length;
      // With 40 ms frames and due at 80, a call at 110 keeps 80 and sends at once, while one at
      // 130 is past 120 and restarts the schedule from 130.
      if (st->due + length < now) st->due = now;  // fell far behind: no burst to catch up
    }
    if (st->wake.wait_until(lock, st->due, [st] { return st->unlocking; })) return GST_FLOW_FLUSHING;
    negotiated = st->negotiated;
  }
  // New caps are set outside the lock because the caps event runs through downstream elements, and
  // unlock must still be able to take the lock.
  if (!(negotiated == format)) {
    GstCaps* caps = CapsOf(format);
    gboolean ok = gst_base_src_set_caps(GST_BASE_SRC(src), caps);
    gst_caps_unref(caps);
    if (!ok) return GST_FLOW_NOT_NEGOTIATED;
    std::lock_guard<std::mutex> lock(st->lock);
    st->negotiated = format;
  }

  size_t outStride = OutStride(format);
  size_t row = static_cast<size_t>(format.width) * (format.is32 ? 4 : 3);
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, outStride * static_cast<size_t>(format.rows), nullptr);
  if (buffer == nullptr) return GST_FLOW_ERROR;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }
  bool bottomUp = frame->height > 0;
  for (int y = 0; y < format.rows; ++y) {
    // Output rows run top-down: of 5 bottom-up rows, output row 0 reads stored row 4.
    int from = bottomUp ? format.rows - 1 - y : y;
    uint8_t* dst = map.data + outStride * static_cast<size_t>(y);
    std::memcpy(dst, frame->pixels.data() + frame->stride * static_cast<size_t>(from), row);
    // Freshly allocated buffer memory is not cleared, so the padding is zeroed.
    if (outStride > row) std::memset(dst + row, 0, outStride - row);
  }
  gst_buffer_unmap(buffer, &map);

  GstClockTime duration = static_cast<GstClockTime>(format.frameLength) * 100;
  {
    std::lock_guard<std::mutex> lock(st->lock);
    // Time stamps add up durations and ignore the wall clock, so they stay gapless when a frame is
    // late or the length changes: at 40 ms, frames carry 0, 40, 80.
    GST_BUFFER_PTS(buffer) = st->pts;
    GST_BUFFER_DURATION(buffer) = duration;
    GST_BUFFER_OFFSET(buffer) = st->frameNumber;
    st->pts += duration;
    ++st->frameNumber;
  }
  *out = buffer;
  return GST_FLOW_OK;
}

static void tl_still_source_finalize(GObject* object) {
  auto* self = TL_STILL_SOURCE(object);
  delete self->st;
  self->st = nullptr;
  G_OBJECT_CLASS(tl_still_source_parent_class)->finalize(object);
}

static void tl_still_source_init(TlStillSource* self) {
  self->st = new StillState();
  // GstBaseSrc works in bytes by default; the time stamps need a segment in time.
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}

static void tl_still_source_class_init(TlStillSourceClass* klass) {
  GObjectClass* gobject = G_OBJECT_CLASS(klass);
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass* basesrc = GST_BASE_SRC_CLASS(klass);
  GstPushSrcClass* pushsrc = GST_PUSH_SRC_CLASS(klass);

  gobject->set_property = tl_still_source_set_property;
  gobject->finalize = tl_still_source_finalize;
  g_object_class_install_property(
      gobject, PROP_FRAME_HOST,
      g_param_spec_pointer("frame-host", "Frame host", "pointer to a std::shared_ptr<StillFrameHost>, copied",
                           static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS)));

  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(element, "QRTA Bitmap Filter", "Source/Video",
                                        "Repeats the host's picture as video frames", "Tilora");
  // GstBaseSrc calls start first, then negotiate, then create for each buffer on the streaming
  // thread; unlock breaks the wait in create, and unlock_stop allows waiting again.
  basesrc->negotiate = tl_still_source_negotiate;
  basesrc->start = tl_still_source_start;
  basesrc->unlock = tl_still_source_unlock;
  basesrc->unlock_stop = tl_still_source_unlock_stop;
  pushsrc->create = tl_still_source_create;
}

// Loading the plugin stores the class id as well, so no separate DllRegisterServer call is needed
// for that. Only the element registration decides the result.
static gboolean plugin_init(GstPlugin* plugin) {
  plat::ComponentRegistry::Instance().Register(kClassId, kElementName);
  return gst_element_register(plugin, kElementName, GST_RANK_NONE, TL_TYPE_STILL_SOURCE);
}

extern "C" {
__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return plat::ComponentRegistry::Instance().Register(kClassId, kElementName) ? S_OK : E_FAIL;
}
__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return plat::ComponentRegistry::Instance().Unregister(kClassId) ? S_OK : E_FAIL;
}
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, stillsource, "Still-picture source", plugin_init, "1.0",
                  "Proprietary", "tilora", "tilora")
