// The network stream source as a GStreamer live source: "tlpacketintake". It pushes the
// transport bytes the stream receiver stored, one datagram or RTP payload per buffer.
#define PACKAGE "tilora"
#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "packetintake/StreamReceiver.h"
#include "platform/ComponentRegistry.h"
#include "platform/DebugOut.h"

namespace {

constexpr const char* kClassId = "{0AC5B1ED-2988-4434-B2AA-54A3B8B7D505}";
constexpr const char* kElementName = "tlpacketintake";
constexpr int kProtocolMpegTs = 1;  // transport packets in plain UDP datagrams; else RTP
// Room for seven transport packets, 7 x 188 = 1316 bytes; eight would need 1504.
constexpr int kSampleSize = 1500;
// An empty ring is looked at again after this long.
constexpr auto kEmptyWait = std::chrono::milliseconds(2);

// Shared by the host's threads, which set properties, emit signals and change state, and the
// streaming thread in create. It is a separate C++ object because GObject hands out zeroed memory
// and runs no C++ constructors for the mutex, string and pointer members.
struct IntakeState {
  std::mutex lock;  // the state lock: receiver, address, flags
  std::condition_variable wake;
  // Set by unlock and cleared by unlock_stop or start; while it is set, create returns FLUSHING.
  bool unlocking = false;
  std::unique_ptr<IStreamReceiver> receiver;
  // True once the present receiver's Ready has succeeded, so that it is not bound a second time.
  bool readied = false;
  // True while address, port or protocol differ from what the receiver was built with. It starts
  // true so that the first start builds one.
  bool addressDirty = true;
  std::string address;
  int port = 0;
  int protocol = kProtocolMpegTs;
  // Set on a gap. Only the host clears it, by writing the property.
  bool tablesChanged = false;
};

}  // namespace

G_BEGIN_DECLS
#define TL_TYPE_PACKET_INTAKE (tl_packet_intake_get_type())
G_DECLARE_FINAL_TYPE(TlPacketIntake, tl_packet_intake, TL, PACKET_INTAKE, GstPushSrc)
G_END_DECLS

struct _TlPacketIntake {
  // The parent instance must stay the first member, because GObject casts between the two types by
  // address.
  GstPushSrc parent;
  // Owned: made in init, deleted in finalize.
  IntakeState* st;
};

G_DEFINE_TYPE(TlPacketIntake, tl_packet_intake, GST_TYPE_PUSH_SRC)

enum { PROP_0, PROP_ADDRESS, PROP_PORT, PROP_PROTOCOL, PROP_TABLES_CHANGED };

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/mpegts, systemstream=(boolean)true, packetsize=(int)188"));

// Replaces the receiver by one of the chosen transport. Caller holds the state lock.
static HRESULT SetAddressLocked(IntakeState* st, const std::string& address, int port, int protocol) {
  // The old receiver is stopped and gone before its successor exists, so two never listen at once.
  if (st->receiver) {
    st->receiver->Stop();
    st->receiver.reset();
  }
  // The new receiver is not bound yet; a flag left true would make ReadyLocked skip its Ready.
  st->readied = false;
  if (protocol == kProtocolMpegTs) {
    plat::DebugOut("STREAMING CONTENTS UDP PROTOCOL Selected\n");
    st->receiver = std::make_unique<MPEGTSReceiver>();
  } else {
    plat::DebugOut("STREAMING CONTENTS RTP PROTOCOL Selected\n");
    st->receiver = std::make_unique<RTPReceiver>();
  }
  st->address = address;
  st->port = port;
  st->protocol = protocol;
  st->addressDirty = false;
  // The text is never null here. An empty one is accepted by the UDP receiver but gives E_FAIL
  // from the RTP receiver.
  return st->receiver->SetAddress(address.c_str(), port);
}

// Binds the receiver at most once. After a failure the flag stays false, so the next call tries
// again. Caller holds the state lock.
static HRESULT ReadyLocked(IntakeState* st, int timeoutMs) {
  if (!st->receiver) return E_FAIL;
  if (!st->readied) {
    // A failed bind or join is only reported: the host goes on and sees no data.
    HRESULT hr = st->receiver->Ready(timeoutMs);
    if (FAILED(hr)) {
      TL_DBG("Ready of %s:%d failed\n", st->address.c_str(), st->port);
    } else {
      st->readied = true;
    }
  }
  return S_OK;
}

// Acts at once, unlike the properties, which wait for the next start: the running receiver is
// replaced even if the address is the same. A host using the signals emits set-address first,
// since the other three return E_FAIL without a receiver.
static gint signal_set_address(TlPacketIntake* self, const gchar* address, gint port, gint protocol) {
  std::lock_guard<std::mutex> lock(self->st->lock);
  return SetAddressLocked(self->st, address != nullptr ? address : "", port, protocol);
}

static gint signal_ready(TlPacketIntake* self, gint timeoutMs) {
  std::lock_guard<std::mutex> lock(self->st->lock);
  return ReadyLocked(self->st, timeoutMs);
}

static gint signal_start(TlPacketIntake* self) {
  std::lock_guard<std::mutex> lock(self->st->lock);
  if (!self->st->receiver) return E_FAIL;
  if (SUCCEEDED(self->st->receiver->Start())) return S_OK;
  // A failed start also undoes the ready state, so the next ready signal binds afresh.
  self->st->receiver->Stop();
  self->st->readied = false;
  return E_FAIL;
}

static gint signal_stop(TlPacketIntake* self) {
  std::lock_guard<std::mutex> lock(self->st->lock);
  if (!self->st->receiver) return E_FAIL;
  // The receiver is about to stop listening, so the next ready has to bind again.
  self->st->readied = false;
  return self->st->receiver->Stop();
}

// Address, port and protocol are only noted here. A receiver already running keeps its old values
// until start sees the dirty flag and builds a new one.
static void tl_packet_intake_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = TL_PACKET_INTAKE(object);
  std::lock_guard<std::mutex> lock(self->st->lock);
  switch (id) {
    case PROP_ADDRESS:
      // A string property may hold null, which std::string cannot be assigned from.
      self->st->address = g_value_get_string(value) != nullptr ? g_value_get_string(value) : "";
      self->st->addressDirty = true;
      break;
    case PROP_PORT:
      self->st->port = g_value_get_int(value);
      self->st->addressDirty = true;
      break;
    case PROP_PROTOCOL:
      self->st->protocol = g_value_get_int(value);
      self->st->addressDirty = true;
      break;
    case PROP_TABLES_CHANGED:
      self->st->tablesChanged = g_value_get_boolean(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void tl_packet_intake_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = TL_PACKET_INTAKE(object);
  std::lock_guard<std::mutex> lock(self->st->lock);
  std::string address = self->st->address;
  int port = self->st->port;
  // With no pending change the receiver's own address is reported, which may have been shortened
  // when stored. While a change is pending, the host reads back what it wrote.
  if (self->st->receiver && !self->st->addressDirty) self->st->receiver->GetAddress(&address, &port);
  switch (id) {
    case PROP_ADDRESS:
      g_value_set_string(value, address.c_str());
      break;
    case PROP_PORT:
      g_value_set_int(value, port);
      break;
    case PROP_PROTOCOL:
      g_value_set_int(value, self->st->protocol);
      break;
    case PROP_TABLES_CHANGED:
      g_value_set_boolean(value, self->st->tablesChanged);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static gboolean tl_packet_intake_start(GstBaseSrc* src) {
  auto* self = TL_PACKET_INTAKE(src);
  std::lock_guard<std::mutex> lock(self->st->lock);
  IntakeState* st = self->st;
  // An unlock left over from the last run would make create return FLUSHING at once.
  st->unlocking = false;
  // A receiver made by the set-address signal is kept, with its binding, unless a property was
  // written after it.
  if (!st->receiver || st->addressDirty) {
    std::string address = st->address;
    if (FAILED(SetAddressLocked(st, address, st->port, st->protocol))) {
      GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS, ("no stream address"), ("address \"%s\"", address.c_str()));
      return FALSE;
    }
  }
  ReadyLocked(st, 0);
  return TRUE;
}

// The ready flag stays set, so the next start reuses the bound socket.
static gboolean tl_packet_intake_stop(GstBaseSrc* src) {
  auto* self = TL_PACKET_INTAKE(src);
  std::lock_guard<std::mutex> lock(self->st->lock);
  // The socket keeps listening; datagrams that come while stopped are dropped.
  if (self->st->receiver) self->st->receiver->Disable();
  return TRUE;
}

// The receiver is switched before the parent class handles the transition. On the way to PLAYING,
// packets can therefore already be arriving when the base class lets the live source produce.
static GstStateChangeReturn tl_packet_intake_change_state(GstElement* element, GstStateChange transition) {
  auto* self = TL_PACKET_INTAKE(element);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
    std::lock_guard<std::mutex> lock(self->st->lock);
    IStreamReceiver* r = self->st->receiver.get();
    if (r != nullptr) {
      // Flush comes before Enable so that it skips the backlog of the last run and no datagram of
      // the new one. It moves the read index, which create also uses, so both need the state lock.
      // Start returns at once if the listener is already running, and its failure does not stop
      // the state change.
      r->Flush();
      r->Enable();
      HRESULT hr = r->Start();
      if (FAILED(hr)) plat::DebugPrintf("FAILED(hr=0x%x) in m_pStreamReceiver->Start()\n", static_cast<unsigned>(hr));
    }
  } else if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) {
    std::lock_guard<std::mutex> lock(self->st->lock);
    if (self->st->receiver) self->st->receiver->Disable();
  }
  return GST_ELEMENT_CLASS(tl_packet_intake_parent_class)->change_state(element, transition);
}

// GstBaseSrc calls this from another thread to get create out of its wait. The flag changes under
// the lock, so create cannot test it and fall asleep in between; the notify then ends the wait
// early.
static gboolean tl_packet_intake_unlock(GstBaseSrc* src) {
  auto* self = TL_PACKET_INTAKE(src);
  {
    std::lock_guard<std::mutex> lock(self->st->lock);
    self->st->unlocking = true;
  }
  self->st->wake.notify_all();
  return TRUE;
}

// Until this runs, each create call returns FLUSHING, even with packets waiting.
static gboolean tl_packet_intake_unlock_stop(GstBaseSrc* src) {
  auto* self = TL_PACKET_INTAKE(src);
  std::lock_guard<std::mutex> lock(self->st->lock);
  self->st->unlocking = false;
  return TRUE;
}

// Blocks until a packet, an unlock or an error ends the loop. The buffer is allocated and mapped
// before the lock is taken, which keeps allocation out of the time other threads wait. Each way
// out unmaps the buffer before it is released or handed on.
static GstFlowReturn tl_packet_intake_create(GstPushSrc* src, GstBuffer** out) {
  auto* self = TL_PACKET_INTAKE(src);
  IntakeState* st = self->st;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kSampleSize, nullptr);
  if (buffer == nullptr) return GST_FLOW_ERROR;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return GST_FLOW_ERROR;
  }
  // The receiver is replaced only under the state lock, and its ring is read only here.
  std::unique_lock<std::mutex> lock(st->lock);
  for (;;) {
    // Tested before the read, so an unlock wins over waiting data and no packet is consumed for
    // it.
    if (st->unlocking) {
      gst_buffer_unmap(buffer, &map);
      gst_buffer_unref(buffer);
      return GST_FLOW_FLUSHING;
    }
    if (!st->receiver) {
      gst_buffer_unmap(buffer, &map);
      gst_buffer_unref(buffer);
      GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS, ("no stream receiver"), (nullptr));
      return GST_FLOW_ERROR;
    }
    int length = 0;
    int64_t timeStamp = 0;
    // Success with length still 0 means that nothing is due yet or a packet was dropped; both go
    // round again. The RTP time returned here is not used, as the base class stamps the buffers.
    HRESULT hr = st->receiver->Read(map.data, kSampleSize, &length, &timeStamp);
    // Tested ahead of general failures so that the host gets the gap code in the message details.
    // A packet that came with the code is discarded with the buffer. Only the UDP receiver returns
    // it.
    if (hr == kReadGapTimeout) {
      // A gap in the stream: the demuxer's tables may have changed; the host restarts the stream.
      st->tablesChanged = true;
      // Notify handlers run on this thread and may well read the property, whose getter takes the
      // same non-recursive lock; notifying with it held would deadlock.
      lock.unlock();
      gst_buffer_unmap(buffer, &map);
      gst_buffer_unref(buffer);
      g_object_notify(G_OBJECT(self), "tables-changed");
      GST_ELEMENT_ERROR_WITH_DETAILS(src, STREAM, FAILED, ("gap in the network stream"),
                                     ("no datagram for more than 2 s"),
                                     ("tl-error-code", G_TYPE_INT, static_cast<int>(kReadGapTimeout), nullptr));
      return GST_FLOW_ERROR;
    }
    if (FAILED(hr)) {
      lock.unlock();
      gst_buffer_unmap(buffer, &map);
      gst_buffer_unref(buffer);
      GST_ELEMENT_ERROR(src, RESOURCE, READ, ("stream receiver failed"), ("hr 0x%x", static_cast<unsigned>(hr)));
      return GST_FLOW_ERROR;
    }
    if (length > 0) {
      lock.unlock();
      gst_buffer_unmap(buffer, &map);
      // Cuts the buffer to the bytes received, for instance from 1500 to 1316, so nothing
      // unwritten goes downstream.
      gst_buffer_set_size(buffer, length);
      *out = buffer;
      return GST_FLOW_OK;
    }
    // The wait gives up the lock, which is when properties, signals and state changes get in. The
    // receiver may be another one afterwards, so the loop looks it up again.
    st->wake.wait_for(lock, kEmptyWait, [st] { return st->unlocking; });
  }
}

// Deleting the state also destroys the receiver, whose destructor stops the listener. This happens
// before the parent's finalize, while the instance is still whole.
static void tl_packet_intake_finalize(GObject* object) {
  auto* self = TL_PACKET_INTAKE(object);
  delete self->st;
  self->st = nullptr;
  G_OBJECT_CLASS(tl_packet_intake_parent_class)->finalize(object);
}

static void tl_packet_intake_init(TlPacketIntake* self) {
  self->st = new IntakeState();
  // For a live source the base class calls create only in PLAYING, and PAUSED gives no preroll
  // buffer.
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
  // create sets no times, so the base class stamps each buffer with the running time at which it
  // was produced.
  gst_base_src_set_do_timestamp(GST_BASE_SRC(self), TRUE);
}

static void tl_packet_intake_class_init(TlPacketIntakeClass* klass) {
  GObjectClass* gobject = G_OBJECT_CLASS(klass);
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass* basesrc = GST_BASE_SRC_CLASS(klass);
  GstPushSrcClass* pushsrc = GST_PUSH_SRC_CLASS(klass);

  gobject->set_property = tl_packet_intake_set_property;
  gobject->get_property = tl_packet_intake_get_property;
  gobject->finalize = tl_packet_intake_finalize;
  // Static strings are not copied by GObject, so names and descriptions must be literals that
  // outlive the class.
  auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      gobject, PROP_ADDRESS, g_param_spec_string("address", "Address", "group (or local) IPv4 address", "", flags));
  g_object_class_install_property(gobject, PROP_PORT,
                                  g_param_spec_int("port", "Port", "UDP port", 0, 65535, 0, flags));
  g_object_class_install_property(
      gobject, PROP_PROTOCOL,
      g_param_spec_int("protocol", "Protocol", "1: MPEG-TS in UDP datagrams; else RTP", G_MININT, G_MAXINT, 1, flags));
  g_object_class_install_property(
      gobject, PROP_TABLES_CHANGED,
      g_param_spec_boolean("tables-changed", "Tables changed", "set on a gap in the stream", FALSE, flags));

  GType self = G_TYPE_FROM_CLASS(klass);
  // Action signals let a host drive the receiver by name, without linking to this plug-in. The
  // count and types at the end must match the handler's parameters after the instance; a mismatch
  // shows only at run time. The integer result carries an HRESULT.
  g_signal_new_class_handler("set-address", self, static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                             G_CALLBACK(signal_set_address), nullptr, nullptr, nullptr, G_TYPE_INT, 3, G_TYPE_STRING,
                             G_TYPE_INT, G_TYPE_INT);
  g_signal_new_class_handler("ready", self, static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                             G_CALLBACK(signal_ready), nullptr, nullptr, nullptr, G_TYPE_INT, 1, G_TYPE_INT);
  g_signal_new_class_handler("start-receiver", self, static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                             G_CALLBACK(signal_start), nullptr, nullptr, nullptr, G_TYPE_INT, 0);
  g_signal_new_class_handler("stop-receiver", self, static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                             G_CALLBACK(signal_stop), nullptr, nullptr, nullptr, G_TYPE_INT, 0);

  element->change_state = tl_packet_intake_change_state;
  gst_element_class_add_static_pad_template(element, &src_template);
  gst_element_class_set_static_metadata(element, "RTP Stream Source Filter", "Source/Network",
                                        "MPEG-TS from a multicast group, in UDP datagrams or RTP", "Tilora");
  basesrc->start = tl_packet_intake_start;
  basesrc->stop = tl_packet_intake_stop;
  basesrc->unlock = tl_packet_intake_unlock;
  basesrc->unlock_stop = tl_packet_intake_unlock_stop;
  pushsrc->create = tl_packet_intake_create;
}

// The class id is registered on every plug-in load, and a failure there does not stop the element.
// Rank NONE keeps autoplugging from picking it, so the host has to create it by name.
static gboolean plugin_init(GstPlugin* plugin) {
  plat::ComponentRegistry::Instance().Register(kClassId, kElementName);
  return gst_element_register(plugin, kElementName, GST_RANK_NONE, TL_TYPE_PACKET_INTAKE);
}

extern "C" {
// Does the class id registration alone, without loading GStreamer's element, and reports whether
// it worked.
__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return plat::ComponentRegistry::Instance().Register(kClassId, kElementName) ? S_OK : E_FAIL;
}
__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return plat::ComponentRegistry::Instance().Unregister(kClassId) ? S_OK : E_FAIL;
}
}

// The macro takes the source name from PACKAGE, so the define at the top must stay.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, packetintake, "Network stream source", plugin_init, "1.0",
                  "Proprietary", "tilora", "tilora")
