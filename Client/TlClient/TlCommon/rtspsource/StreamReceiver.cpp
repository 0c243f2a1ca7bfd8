/*
 * Receives a session's audio and video over RTP and puts the frames into a queue for each
 * subsession. Open reads a description and builds one GStreamer pipeline around rtpbin, with
 * NewSink and AddSession called for each usable subsession. When packets arrive rtpbin adds a pad,
 * OnPadAdded hangs a depayloader and an appsink on it, and OnSample passes the frames to OnFrame.
 * Play, Pause and Stop open or shut the sinks under their locks, while the pipeline runs from Open
 * to Close. The RTSP receiver also conducts a dialogue with the server and keeps it alive on a
 * thread.
 */
#include "rtspsource/StreamReceiver.h"

#include <gio/gio.h>
#include <sys/socket.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <cstring>
#include <map>

#include "platform/DebugOut.h"
#include "rtspsource/SdpSession.h"
#include "rtspsource/SdpSource.h"

namespace rtspsource {

namespace {

// Frame limits in bytes, before the additions NewSink makes.
constexpr size_t kAudioBuffer = 4096;
constexpr size_t kVideoBuffer = 250000;
constexpr int kVideoSocketBuffer = 2000000;
constexpr int kAudioSocketBuffer = 100000;
// How long rtpbin holds packets back, in milliseconds, so that late ones can be put in order.
constexpr int kReorderMs = 200;

// An even port for RTP and the next for RTCP, both bound.
bool BindPair(GSocket** rtp, GSocket** rtcp) {
  // Binding to port 0 lets the system choose. An odd port, or one whose neighbour is taken, is
  // given up for a new try: 50001 is refused, 50000 is kept if 50001 can be bound too. On success
  // the caller owns both sockets; on failure neither pointer is written.
  for (int attempt = 0; attempt < 32; ++attempt) {
    GSocket* a = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
    if (a == nullptr) return false;
    GInetAddress* any = g_inet_address_new_any(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* sa = g_inet_socket_address_new(any, 0);
    bool ok = g_socket_bind(a, sa, FALSE, nullptr);
    g_object_unref(sa);
    guint16 port = 0;
    if (ok) {
      GSocketAddress* local = g_socket_get_local_address(a, nullptr);
      port = local ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local)) : 0;
      if (local) g_object_unref(local);
    }
    GSocket* b = nullptr;
    if (ok && port != 0 && port % 2 == 0 && port < 65534) {
      b = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
      GSocketAddress* sb = g_inet_socket_address_new(any, static_cast<guint16>(port + 1));
      if (b == nullptr || !g_socket_bind(b, sb, FALSE, nullptr)) {
        if (b) g_object_unref(b);
        b = nullptr;
      }
      g_object_unref(sb);
    }
    g_object_unref(any);
    if (b != nullptr) {
      *rtp = a;
      *rtcp = b;
      return true;
    }
    g_object_unref(a);
  }
  return false;
}

int LocalPort(GSocket* s) {
  GSocketAddress* local = g_socket_get_local_address(s, nullptr);
  int port = local ? g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local)) : 0;
  if (local) g_object_unref(local);
  return port;
}

// server_port=a-b of a Transport answer; 0 when none.
int ServerRtcpPort(const std::string& transport) {
  size_t p = transport.find("server_port=");
  if (p == std::string::npos) return 0;
  size_t dash = transport.find('-', p);
  // Twelve is the length of "server_port=". A single port is the RTP one, so "server_port=6970"
  // gives 6971, the same as "server_port=6970-6971".
  if (dash == std::string::npos) return std::atoi(transport.c_str() + p + 12) + 1;
  return std::atoi(transport.c_str() + dash + 1);
}

// GStreamer's depayloader of a codec name (as upper-cased from the description); null for
// one it has none of.
const char* DepayloaderFor(const std::string& codec) {
  static const std::map<std::string, const char*> kDepayloaders = {
      {"H264", "rtph264depay"},       {"H265", "rtph265depay"},           {"H261", "rtph261depay"},
      {"H263", "rtph263depay"},       {"H263-1998", "rtph263pdepay"},     {"H263-2000", "rtph263pdepay"},
      {"MP4V-ES", "rtpmp4vdepay"},    {"MPV", "rtpmpvdepay"},             {"JPEG", "rtpjpegdepay"},
      {"MP2T", "rtpmp2tdepay"},       {"THEORA", "rtptheoradepay"},       {"PCMU", "rtppcmudepay"},
      {"PCMA", "rtppcmadepay"},       {"G722", "rtpg722depay"},           {"G723", "rtpg723depay"},
      {"G726", "rtpg726depay"},       {"G726-40", "rtpg726depay"},        {"G726-32", "rtpg726depay"},
      {"G726-24", "rtpg726depay"},    {"G726-16", "rtpg726depay"},        {"AMR", "rtpamrdepay"},
      {"AMR-WB", "rtpamrdepay"},      {"GSM", "rtpgsmdepay"},             {"SPEEX", "rtpspeexdepay"},
      {"ILBC", "rtpilbcdepay"},       {"QCELP", "rtpqcelpdepay"},         {"VORBIS", "rtpvorbisdepay"},
      {"OPUS", "rtpopusdepay"},       {"MPA", "rtpmpadepay"},             {"MPA-ROBUST", "rtpmparobustdepay"},
      {"X-MP3-DRAFT-00", "rtpmparobustdepay"}, {"AC3", "rtpac3depay"},    {"MP4A-LATM", "rtpmp4adepay"},
      {"MPEG4-GENERIC", "rtpmp4gdepay"}, {"L8", "rtpL8depay"},            {"L16", "rtpL16depay"},
      {"L24", "rtpL24depay"}};
  auto it = kDepayloaders.find(codec);
  return it == kDepayloaders.end() ? nullptr : it->second;
}

// RTP caps of a subsession: what the description says, its format parameters as they stand
// (as GStreamer's depayloaders read them). A parameter name GStreamer could not carry is
// left out.
GstCaps* RtpCaps(const SubsessionInfo& s) {
  // The caller owns the caps and has to unref them.
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, s.medium.c_str(), "clock-rate",
                                      G_TYPE_INT, static_cast<int>(s.timestampFrequency), "encoding-name",
                                      G_TYPE_STRING, s.codecName.c_str(), "payload", G_TYPE_INT, s.payloadFormat,
                                      nullptr);
  GstStructure* st = gst_caps_get_structure(caps, 0);
  if (s.medium == "audio" && s.channels > 0)
    gst_structure_set(st, "encoding-params", G_TYPE_STRING, std::to_string(s.channels).c_str(), nullptr);
  for (const auto& [name, value] : s.fmtp) {
    // ReadFmtp has already lower-cased the names, so the allowed characters need no capitals.
    bool fine = !name.empty() && name.size() < 64 && g_ascii_isalpha(name[0]) &&
                name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
    // The fields set above go first: a format parameter named "payload" or "clock-rate" cannot
    // replace them. String fields must also be valid UTF-8.
    if (!fine || gst_structure_has_field(st, name.c_str()) || !g_utf8_validate(value.c_str(), -1, nullptr)) continue;
    gst_structure_set(st, name.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
  }
  return caps;
}

// The depayloader of a subsession: the codec's own when it is installed, else whichever
// installed depayloader takes its RTP caps; empty when GStreamer has none.
std::string FindDepayloader(const SubsessionInfo& s) {
  if (const char* name = DepayloaderFor(s.codecName)) {
    // The lookup returns a reference. It matters here only that the factory exists, so the
    // reference is dropped at once.
    if (GstElementFactory* f = gst_element_factory_find(name)) {
      gst_object_unref(f);
      return name;
    }
  }
  std::string found;
  GList* all = gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DEPAYLOADER, GST_RANK_MARGINAL);
  GstCaps* caps = RtpCaps(s);
  // FALSE asks for a sink template that has some caps in common with these, not one that covers
  // them all.
  GList* fit = gst_element_factory_list_filter(all, caps, GST_PAD_SINK, FALSE);
  // Sorts the highest rank to the front, so the first entry is the one GStreamer prefers. Its name
  // is copied before the lists are freed.
  fit = g_list_sort(fit, gst_plugin_feature_rank_compare_func);
  if (fit != nullptr) found = GST_OBJECT_NAME(fit->data);
  gst_plugin_feature_list_free(fit);
  gst_plugin_feature_list_free(all);
  gst_caps_unref(caps);
  return found;
}

// Whether a subsession can be received; one that cannot is named in the log.
bool Receivable(const SubsessionInfo& s) {
  if (!FindDepayloader(s).empty()) return true;
  plat::DebugPrintf("StreamReceiver: no depayloader for the %s payload %s, subsession skipped\n", s.medium.c_str(),
                    s.codecName.c_str());
  return false;
}

// The caps a depayloader gives the subsession's frames, read from it before any data: an
// element of its own is handed the RTP caps. Empty when it names none.
std::string DepayloadedCaps(const char* depayName, const SubsessionInfo& s) {
  GstElement* depay = gst_element_factory_make(depayName, nullptr);
  if (depay == nullptr) return std::string();
  // A new element has a floating reference. Sinking it makes this function the owner, and the
  // unref at the end then destroys the element.
  gst_object_ref_sink(depay);
  std::string out;
  GstPad* in = gst_element_get_static_pad(depay, "sink");
  GstPad* src = gst_element_get_static_pad(depay, "src");
  // The change to PAUSED activates the pads; an inactive pad would refuse the events below.
  if (in != nullptr && src != nullptr && gst_element_set_state(depay, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE) {
    // A stream must begin with this event, so it goes ahead of the caps.
    gst_pad_send_event(in, gst_event_new_stream_start("probe"));
    GstCaps* caps = RtpCaps(s);
    gst_pad_send_event(in, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    // A depayloader that settles its output only from packets has no caps yet, and the result
    // stays empty.
    if (GstCaps* given = gst_pad_get_current_caps(src)) {
      // Caps that still leave a choice open do not describe the frames, so they count as none.
      if (gst_caps_is_fixed(given)) {
        gchar* text = gst_caps_to_string(given);
        out = text;
        g_free(text);
      }
      gst_caps_unref(given);
    }
  }
  // An element has to be back in the NULL state before its last reference goes.
  gst_element_set_state(depay, GST_STATE_NULL);
  if (in) gst_object_unref(in);
  if (src) gst_object_unref(src);
  gst_object_unref(depay);
  return out;
}

// Leads from a GStreamer callback back to the receiver and its sink. Both pointers are borrowed:
// the sink belongs to sinks_, so the pipeline must stop before that list is cleared.
struct PadLink {
  StreamReceiver* receiver;
  SubsessionSink* sink;
  int index;
};

// A compound RTCP packet that begins with a sender report (packet type 200) marks its
// session's frames as timed by the sender from then on.
GstPadProbeReturn OnRtcp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* sink = static_cast<SubsessionSink*>(data);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  // Once the flag is set there is nothing left to look for. The packet goes on to rtpbin in every
  // case.
  if (buf == nullptr || sink->senderReport) return GST_PAD_PROBE_OK;
  guint8 head[2] = {0, 0};
  // The top two bits hold the RTP version. A packet that begins 0x80 0xC8 passes, as 0x80 >> 6 is
  // 2 and 0xC8 is 200; one that begins with a receiver report does not.
  if (gst_buffer_extract(buf, 0, head, 2) == 2 && (head[0] >> 6) == 2 && head[1] == 200) sink->senderReport = true;
  return GST_PAD_PROBE_OK;
}

}  // namespace

// The callbacks GStreamer makes from its own threads. OnPadAdded builds the branch of a session
// and hands its PadLink to OnSample as user data.
struct ReceiverAccess {
  static GstFlowReturn OnSample(GstAppSink* appsink, gpointer data) {
    auto* link = static_cast<PadLink*>(data);
    GstSample* sample = gst_app_sink_pull_sample(appsink);
    // There is no sample at the end of the stream or while the appsink shuts down, which is no
    // error.
    if (sample == nullptr) return GST_FLOW_OK;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buf != nullptr && gst_buffer_map(buf, &map, GST_MAP_READ)) {
      // Frames of every pad on the one clock of the receiver's pipeline.
      GstElement* sinkElement = GST_ELEMENT(appsink);
      GstClockTime pts = GST_BUFFER_PTS(buf);
      // A frame without a usable time goes on as -1, and OnFrame then gives it the time of the one
      // before.
      int64_t t = -1;
      if (GST_CLOCK_TIME_IS_VALID(pts)) {
        const GstSegment* seg = gst_sample_get_segment(sample);
        guint64 rt = seg ? gst_segment_to_running_time(seg, GST_FORMAT_TIME, pts) : pts;
        // Base time plus running time is the time on the pipeline's clock, in nanoseconds; the
        // division makes units of 100 ns. A base of 5 s and a running time of 2 s give 7000000000
        // / 100 = 70000000.
        if (GST_CLOCK_TIME_IS_VALID(rt)) t = static_cast<int64_t>((gst_element_get_base_time(sinkElement) + rt) / 100);
      }
      // OnFrame copies the bytes it keeps, so the buffer can be unmapped right after the call.
      link->receiver->OnFrame(link->sink, map.data, map.size, t);
      gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  // rtpbin's stream of session N: depayloader and the appsink of sink N.
  static void OnPadAdded(GstElement* rtpbin, GstPad* pad, gpointer data) {
    auto* links = static_cast<std::vector<std::unique_ptr<PadLink>>*>(data);
    gchar* name = gst_pad_get_name(pad);
    unsigned session = 0, ssrc = 0, pt = 0;
    // The name carries session, SSRC and payload type: "recv_rtp_src_0_12345_96" belongs to
    // session 0. Other pads of rtpbin, such as those for outgoing RTCP, do not match and are left
    // alone.
    bool rtp = std::sscanf(name, "recv_rtp_src_%u_%u_%u", &session, &ssrc, &pt) == 3;
    g_free(name);
    if (!rtp || session >= links->size()) return;
    // AddSession numbers the sessions by their position in this vector, so the session number is
    // the index.
    PadLink* link = (*links)[session].get();
    const std::string& depayName = link->sink->depayloader;
    GstElement* depay = depayName.empty() ? nullptr : gst_element_factory_make(depayName.c_str(), nullptr);
    GstElement* out = gst_element_factory_make("appsink", nullptr);
    if (depay == nullptr || out == nullptr) {
      // An element that is in no bin yet still has a floating reference, which is sunk first and
      // then released.
      if (depay) gst_object_unref(gst_object_ref_sink(depay));
      if (out) gst_object_unref(gst_object_ref_sink(out));
      plat::DebugPrintf("RTSPStreamReceiver: no depayloader for %s\n", link->sink->info.codecName.c_str());
      return;
    }
    GstElement* pipe = GST_ELEMENT(gst_element_get_parent(rtpbin));
    // Without sync the appsink hands frames on as they come instead of waiting for their time. The
    // callbacks set below take the place of its signals.
    g_object_set(out, "sync", FALSE, "emit-signals", FALSE, nullptr);
    if (link->sink->info.codecName == "H264") {
      // One NAL unit a frame, each with its start code.
      GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=nal");
      g_object_set(out, "caps", caps, nullptr);
      gst_caps_unref(caps);
    }
    GstAppSinkCallbacks cb{};
    cb.new_sample = &ReceiverAccess::OnSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &cb, link, nullptr);
    gst_bin_add_many(GST_BIN(pipe), depay, out, nullptr);
    gst_element_link(depay, out);
    GstPad* in = gst_element_get_static_pad(depay, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
    // The pipeline is already running and does not change the state of elements added later, so
    // this is done here. The appsink goes first, to be ready when the depayloader passes data on.
    gst_element_sync_state_with_parent(out);
    gst_element_sync_state_with_parent(depay);
    gst_object_unref(pipe);
  }
};

namespace {
// The links live as long as the pipeline that calls into them.
void FreeLinks(gpointer data) { delete static_cast<std::vector<std::unique_ptr<PadLink>>*>(data); }
}  // namespace

// The derived part is gone by now, so this class's own Close is called by name. It finds nothing
// left to do if a derived destructor has closed already.
StreamReceiver::~StreamReceiver() { StreamReceiver::Close(); }

// A failure can leave the pipeline in place without an rtpbin; the callers run Close to release
// it.
bool StreamReceiver::NewPipeline() {
  pipeline_ = gst_pipeline_new(nullptr);
  if (pipeline_ == nullptr) return false;
  gst_object_ref_sink(pipeline_);
  rtpbin_ = gst_element_factory_make("rtpbin", nullptr);
  if (rtpbin_ == nullptr) return false;
  g_object_set(rtpbin_, "latency", static_cast<guint>(kReorderMs), nullptr);
  gst_bin_add(GST_BIN(pipeline_), rtpbin_);
  auto* links = new std::vector<std::unique_ptr<PadLink>>();
  // From here the pipeline owns the vector; links_ is a borrowed pointer that Close sets to null.
  g_object_set_data_full(G_OBJECT(pipeline_), "tl-links", links, &FreeLinks);
  g_signal_connect(rtpbin_, "pad-added", G_CALLBACK(&ReceiverAccess::OnPadAdded), links);
  links_ = links;
  return true;
}

std::unique_ptr<SubsessionSink> StreamReceiver::NewSink(const SubsessionInfo& s) {
  auto sink = std::make_unique<SubsessionSink>();
  sink->info = s;
  sink->audio = s.medium == "audio";
  sink->fourcc = FourccForCodec(s.codecName, s.payloadFormat, sink->audio);
  sink->config = ParseConfiguration(s);
  sink->type = BuildMediaType(s);
  // OnFrame measures each incoming frame against this. A video subsession with 40 bytes of
  // configuration gets 250000 + 40 + 4 = 250044.
  sink->maxFrameSize = (sink->audio ? kAudioBuffer : kVideoBuffer) + sink->config.bytes.size() + 4;
  sink->depayloader = FindDepayloader(s);
  // H264 needs no probe, since OnPadAdded fixes the caps of its appsink itself.
  if (!sink->depayloader.empty() && s.codecName != "H264")
    sink->depayloadedCaps = DepayloadedCaps(sink->depayloader.c_str(), s);
  return sink;
}

// Takes over the sink and both sockets; rtcp may be null. It needs the pipeline of NewPipeline and
// runs before StartPipeline, so that the new sources start together with the rest.
void StreamReceiver::AddSession(std::unique_ptr<SubsessionSink> sink, GSocket* rtp, GSocket* rtcp,
                                const std::string& rtcpHost, int rtcpPort) {
  auto* links = static_cast<std::vector<std::unique_ptr<PadLink>>*>(links_);
  const SubsessionInfo& s = sink->info;
  // The kernel has to hold a burst of packets until udpsrc reads them, and video comes in larger
  // bursts than audio.
  g_socket_set_option(rtp, SOL_SOCKET, SO_RCVBUF, sink->audio ? kAudioSocketBuffer : kVideoSocketBuffer, nullptr);
  const int index = static_cast<int>(links->size());
  // The raw pointer stays good when the sink moves into sinks_ below: the unique_ptr moves, the
  // object does not.
  links->push_back(std::make_unique<PadLink>(PadLink{this, sink.get(), index}));
  GstCaps* caps = RtpCaps(s);
  GstElement* rtpSrc = gst_element_factory_make("udpsrc", nullptr);
  // Bare datagrams do not say what they hold, so rtpbin learns clock rate and codec from these
  // caps. The udpsrc takes its own reference to the socket, and the one passed in is dropped
  // below.
  g_object_set(rtpSrc, "socket", rtp, "caps", caps, nullptr);
  gst_caps_unref(caps);
  g_object_unref(rtp);
  gst_bin_add(GST_BIN(pipeline_), rtpSrc);
  std::string n = std::to_string(index);
  // Asking for a numbered pad makes rtpbin create the session: index 0 requests "recv_rtp_sink_0".
  // The RTCP pads use the same number and so join that session.
  gst_element_link_pads(rtpSrc, "src", rtpbin_, ("recv_rtp_sink_" + n).c_str());
  if (rtcp != nullptr) {
    GstElement* rtcpSrc = gst_element_factory_make("udpsrc", nullptr);
    g_object_set(rtcpSrc, "socket", rtcp, nullptr);
    gst_bin_add(GST_BIN(pipeline_), rtcpSrc);
    gst_element_link_pads(rtcpSrc, "src", rtpbin_, ("recv_rtcp_sink_" + n).c_str());
    GstPad* rtcpPad = gst_element_get_static_pad(rtcpSrc, "src");
    gst_pad_add_probe(rtcpPad, GST_PAD_PROBE_TYPE_BUFFER, OnRtcp, sink.get(), nullptr);
    gst_object_unref(rtcpPad);
    if (!rtcpHost.empty()) {
      GstElement* rtcpOut = gst_element_factory_make("udpsink", nullptr);
      // Reports leave through the socket that also receives RTCP, so they come from the port next
      // to the RTP one. With "async" off, the pipeline's change of state does not wait for a first
      // report.
      g_object_set(rtcpOut, "socket", rtcp, "host", rtcpHost.c_str(), "port", rtcpPort, "sync", FALSE, "async",
                   FALSE, nullptr);
      gst_bin_add(GST_BIN(pipeline_), rtcpOut);
      gst_element_link_pads(rtpbin_, ("send_rtcp_src_" + n).c_str(), rtcpOut, "sink");
    }
    g_object_unref(rtcp);
  }
  sinks_.push_back(std::move(sink));
}

bool StreamReceiver::StartPipeline() {
  // A live pipeline often reaches PLAYING later or without preroll, so any answer but a failure
  // counts as started.
  return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
}

void StreamReceiver::Close() {
  if (pipeline_ != nullptr) {
    // Going to NULL ends the streaming threads and with them the calls to OnFrame. The sinks those
    // calls use may be destroyed only after that.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    rtpbin_ = nullptr;
    links_ = nullptr;
  }
  sinks_.clear();
  state_ = kClosed;
}

RTSPStreamReceiver::RTSPStreamReceiver(std::string user, std::string password, int waitMs)
    : user_(std::move(user)), password_(std::move(password)), waitMs_(waitMs) {}

RTSPStreamReceiver::~RTSPStreamReceiver() {
  // The thread goes first, so that no keep-alive request mixes with the TEARDOWN.
  StopKeepAlive();
  if (state_ != kClosed) {
    StopSinks();
    if ((state_ == kPlaying || state_ == kPaused) && dialogue_) dialogue_->Teardown();
  }
  Close();
}

bool RTSPStreamReceiver::Open(const std::string& url) {
  // Opening again drops the former pipeline, sinks and dialogue.
  Close();
  dialogue_ = std::make_unique<RtspDialogue>(url, user_, password_, waitMs_);
  std::string sdp, base;
  std::vector<SubsessionInfo> all;
  // The chain stops at the first step that fails, so no DESCRIBE follows a failed OPTIONS. The
  // dialogue's calls return 0 for success.
  if (dialogue_->Options() != 0 || dialogue_->Describe(&sdp, &base) != 0 || !ParseSdp(sdp, &all)) {
    plat::DebugPrintf("RTSPStreamReceiver: %s does not open\n", RedactedUrl(url).c_str());
    Close();
    return false;
  }
  if (!NewPipeline()) {
    Close();
    return false;
  }
  for (const SubsessionInfo& s : AudioVideo(all)) {
    GSocket* rtp = nullptr;
    GSocket* rtcp = nullptr;
    // The codec is checked before ports are bound and the server is asked, so a subsession without
    // a depayloader costs neither.
    if (!Receivable(s) || !BindPair(&rtp, &rtcp)) continue;
    std::string transport;
    int result = dialogue_->Setup(ControlUrl(base, s.control), LocalPort(rtp), &transport);
    if (result != 0) {
      // AddSession has not taken the sockets yet, so a refused SETUP releases them here. The
      // remaining subsessions still get their turn.
      g_object_unref(rtp);
      g_object_unref(rtcp);
      continue;
    }
    // Receiver reports go back to the server the dialogue speaks to.
    AddSession(NewSink(s), rtp, rtcp, dialogue_->ServerHost(), ServerRtcpPort(transport));
  }
  if (sinks_.empty()) {
    plat::DebugPrintf("RTSPStreamReceiver: %s has no audio or video to receive\n", RedactedUrl(url).c_str());
    Close();
    return false;
  }
  // The pipeline starts before Play sends its request, so the ports are already being read when
  // the server begins.
  if (!StartPipeline()) {
    Close();
    return false;
  }
  state_ = kOpen;
  StartKeepAlive();
  return true;
}

void RTSPStreamReceiver::StartKeepAlive() {
  StopKeepAlive();
  keepAliveExit_ = false;
  RtspDialogue* d = dialogue_.get();
  keepAlive_ = std::thread([this, d] {
    std::unique_lock<std::mutex> lock(keepAliveLock_);
    while (!keepAliveExit_) {
      // The dialogue says when one is due; a quarter of a second is close enough to it.
      keepAliveWake_.wait_for(lock, std::chrono::milliseconds(250));
      if (keepAliveExit_) break;
      // The lock is not held during the request, so StopKeepAlive can set its flag meanwhile. Its
      // join still waits for a request under way.
      lock.unlock();
      d->KeepAliveTick();
      lock.lock();
    }
  });
}

void RTSPStreamReceiver::StopKeepAlive() {
  {
    // Set under the lock, the flag cannot slip in between the thread's test and its wait, where
    // the wake-up would be missed.
    std::lock_guard<std::mutex> lock(keepAliveLock_);
    keepAliveExit_ = true;
  }
  keepAliveWake_.notify_all();
  // Without a running thread there is nothing to join, so the call does no harm before the first
  // start or a second time.
  if (keepAlive_.joinable()) keepAlive_.join();
}

bool RTSPStreamReceiver::Play() {
  if (state_ == kPlaying) return true;
  if (state_ != kOpen && state_ != kPaused) return false;
  // The dialogue gets 0 after Open or Stop and -1 after Pause. The sinks open only once the server
  // has agreed.
  if (dialogue_->Play(state_ == kOpen ? 0 : -1) != 0) return false;
  state_ = kPlaying;
  StartSinks();
  return true;
}

bool RTSPStreamReceiver::Pause() {
  if (state_ == kPaused) return true;
  if (state_ != kPlaying) return false;
  // This side pauses before the server is asked. A false result therefore still leaves the sinks
  // stopped and the state at kPaused, from which Play can go on.
  StopSinks();
  state_ = kPaused;
  if (!dialogue_->SupportsPause()) return false;
  return dialogue_->Pause() == 0;
}

bool RTSPStreamReceiver::Stop() {
  if (state_ != kClosed) StopSinks();
  if ((state_ == kPlaying || state_ == kPaused) && dialogue_) {
    // The state stays as it was after a failed TEARDOWN, so a further Stop sends it again. The
    // sinks are already stopped by then.
    if (dialogue_->Teardown() != 0) return false;
  }
  if (state_ != kClosed) state_ = kOpen;
  return true;
}

void RTSPStreamReceiver::Close() {
  // The thread calls into the dialogue through a plain pointer, so it must have ended before
  // dialogue_ is reset.
  StopKeepAlive();
  StreamReceiver::Close();
  dialogue_.reset();
}

namespace {

// The port a description names, bound on every address (a multicast group joined); 0 binds
// any port. Null when it cannot be had.
GSocket* BindDescribed(const std::string& address, int port) {
  // Text that is no numeric address, such as a host name, gives null and is handled like a unicast
  // address, on an IPv4 socket.
  GInetAddress* group = address.empty() ? nullptr : g_inet_address_new_from_string(address.c_str());
  const bool multicast = group != nullptr && g_inet_address_get_is_multicast(group);
  GSocketFamily family = multicast ? g_inet_address_get_family(group) : G_SOCKET_FAMILY_IPV4;
  GSocket* s = g_socket_new(family, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
  if (s != nullptr) {
    GInetAddress* any = g_inet_address_new_any(family);
    GSocketAddress* sa = g_inet_socket_address_new(any, static_cast<guint16>(port));
    // The third argument allows the address to be shared: several receivers on one machine may
    // listen to a multicast group, while a unicast port goes to one.
    bool ok = g_socket_bind(s, sa, multicast, nullptr);
    g_object_unref(sa);
    g_object_unref(any);
    if (ok && multicast) ok = g_socket_join_multicast_group(s, group, FALSE, nullptr, nullptr);
    if (!ok) {
      g_object_unref(s);
      s = nullptr;
    }
  }
  if (group != nullptr) g_object_unref(group);
  return s;
}

}  // namespace

RTPStreamReceiver::~RTPStreamReceiver() { Close(); }

bool RTPStreamReceiver::Open(const std::string& url) {
  Close();
  std::vector<SubsessionInfo> all;
  // FetchSdpText returns empty text when it fails and ParseSdp refuses empty text, so both
  // failures end here.
  if (!ParseSdp(FetchSdpText(url), &all)) {
    plat::DebugPrintf("RTPStreamReceiver: %s holds no session description\n", RedactedUrl(url).c_str());
    return false;
  }
  if (!NewPipeline()) {
    Close();
    return false;
  }
  for (const SubsessionInfo& s : AudioVideo(all)) {
    if (!Receivable(s)) continue;
    GSocket* rtp = BindDescribed(s.connection, s.port);
    if (rtp == nullptr) {
      plat::DebugPrintf("RTPStreamReceiver: port %d of the %s is taken\n", s.port, s.medium.c_str());
      continue;
    }
    // RTCP on the next port, when there is one to have.
    GSocket* rtcp = s.port > 0 && s.port < 65535 ? BindDescribed(s.connection, s.port + 1) : nullptr;
    // A null rtcp leaves the session without sender reports, and with the empty host no receiver
    // reports are sent.
    AddSession(NewSink(s), rtp, rtcp, std::string(), 0);
  }
  if (sinks_.empty()) {
    plat::DebugPrintf("RTPStreamReceiver: %s has no audio or video to receive\n", RedactedUrl(url).c_str());
    Close();
    return false;
  }
  if (!StartPipeline()) {
    Close();
    return false;
  }
  state_ = kOpen;
  return true;
}

// The stream arrives without being asked for, so Play, Pause and Stop merely open or shut the
// sinks and set the state. On a closed receiver they return true and change nothing.
bool RTPStreamReceiver::Play() {
  if (state_ != kClosed) {
    StartSinks();
    state_ = kPlaying;
  }
  return true;
}

bool RTPStreamReceiver::Pause() {
  if (state_ != kClosed) {
    StopSinks();
    state_ = kPaused;
  }
  return true;
}

bool RTPStreamReceiver::Stop() {
  if (state_ != kClosed) {
    StopSinks();
    state_ = kOpen;
  }
  return true;
}

std::unique_ptr<StreamReceiver> MakeReceiver(const std::string& url, const std::string& user,
                                             const std::string& password, int waitMs) {
  // Any other URL is taken as the place of a description, where user, password and waiting time
  // play no part.
  if (BeginsWithNoCase(url, "rtsp://")) return std::make_unique<RTSPStreamReceiver>(user, password, waitMs);
  return std::make_unique<RTPStreamReceiver>();
}

void StreamReceiver::StartSinks() {
  for (auto& s : sinks_) {
    std::lock_guard<std::mutex> lock(s->lock);
    s->stopped = false;
    // The next H264 frame then carries the parameter sets again, as after the first start.
    s->configSent = false;
  }
}

void StreamReceiver::StopSinks() {
  for (auto& s : sinks_) {
    // OnFrame holds the same lock while it pushes. A frame under way is finished first, and later
    // ones are dropped until StartSinks.
    std::lock_guard<std::mutex> lock(s->lock);
    s->stopped = true;
  }
}

void StreamReceiver::OnFrame(SubsessionSink* sink, const uint8_t* data, size_t size, int64_t time100ns) {
  std::lock_guard<std::mutex> lock(sink->lock);
  // Packets a depayloader splits into several frames time only the first (a Vorbis packet,
  // its headers): the others take the time before them.
  if (time100ns < 0) time100ns = sink->lastTime;
  // Kept up even for frames dropped below, so that a frame without a time after a restart does not
  // get one from before the pause.
  sink->lastTime = time100ns;
  // Without a queue nobody is taking frames. One that is too long is dropped whole, not cut.
  if (sink->stopped || sink->queue == nullptr || size == 0 || size > sink->maxFrameSize) return;
  auto f = std::make_unique<QueuedFrame>();
  f->time = time100ns;
  if (sink->fourcc == Fourcc("h264") && !sink->configSent) {
    // The parameter sets of the description go ahead of the first frame after a start.
    f->data = sink->config.bytes;
    sink->configSent = true;
  }
  // With 40 bytes of configuration and a frame of 1000, the first entry after a start holds 1040
  // bytes and the next one just its own.
  f->data.insert(f->data.end(), data, data + size);
  // The mark tells whether a sender report had come by the time this frame was queued; earlier
  // frames keep theirs.
  f->synchronised = sink->senderReport;
  if (sink->queue->Push(f)) {
    ++sink->framesQueued;
  } else if (sink->onFull) {
    // A consumer that stopped taking frames: the pad counts as starved, which reconnects.
    sink->onFull();
  }
}

}  // namespace rtspsource
