#pragma once
// An RTSP server (gst-rtsp-server) on loopback on its own main loop thread, mount /wall,
// for the client's tests and its soak benchmark: any media pipeline, optional Basic or
// Digest authentication, and a session time-out of its own with the client's receiver
// reports dropped, so that only RTSP keep-alives hold a session.
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <atomic>
#include <string>
#include <thread>

namespace rtspsource::testing {

enum class Auth { None, Basic, Digest };

// H.264 video at 25 fps and PCMU audio at 8 kHz, 20 ms a packet.
inline const char* kVideoAndAudio =
    "( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! "
    "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 "
    "audiotestsrc is-live=true samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! "
    "rtppcmupay name=pay1 pt=0 )";

struct ServerOptions {
  Auth auth = Auth::None;
  int port = 0;
  std::string launch = kVideoAndAudio;
  int sessionTimeoutS = 0;         // 0: the server's own (60 s)
  bool dropClientRtcp = false;     // receiver reports never reach the session
};

class TestServer {
 public:
  explicit TestServer(Auth auth, int port = 0) : TestServer(ServerOptions{auth, port}) {}
  explicit TestServer(const ServerOptions& o) : opt_(o) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    server_ = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server_, "127.0.0.1");
    gst_rtsp_server_set_service(server_, std::to_string(o.port).c_str());
    GstRTSPMediaFactory* f = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(f, o.launch.c_str());
    gst_rtsp_media_factory_set_shared(f, TRUE);
    if (o.dropClientRtcp) g_signal_connect(f, "media-configure", G_CALLBACK(OnMediaConfigure), this);
    if (o.auth != Auth::None) {
      GstRTSPAuth* a = gst_rtsp_auth_new();
      GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", nullptr);
      if (o.auth == Auth::Basic) {
        gchar* basic = gst_rtsp_auth_make_basic("viewer", "s3cr3t");
        gst_rtsp_auth_add_basic(a, basic, token);
        g_free(basic);
        gst_rtsp_auth_set_supported_methods(a, GST_RTSP_AUTH_BASIC);
      } else {
        gst_rtsp_auth_add_digest(a, "viewer", "s3cr3t", token);
        gst_rtsp_auth_set_supported_methods(a, GST_RTSP_AUTH_DIGEST);
      }
      gst_rtsp_token_unref(token);
      gst_rtsp_server_set_auth(server_, a);
      g_object_unref(a);
      gst_rtsp_media_factory_add_role(f, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                      GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
    gst_rtsp_mount_points_add_factory(mounts, "/wall", f);
    g_object_unref(mounts);
    g_signal_connect(server_, "client-connected", G_CALLBACK(OnClient), this);
    if (o.sessionTimeoutS > 0) {
      // Expired sessions go once a second, as a server program's housekeeping does it.
      GSource* t = g_timeout_source_new(1000);
      g_source_set_callback(t, &Cleanup, this, nullptr);
      g_source_attach(t, ctx_);
      g_source_unref(t);
    }
    source_ = gst_rtsp_server_attach(server_, ctx_);
    port_ = gst_rtsp_server_get_bound_port(server_);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~TestServer() {
    // Its sessions end with it, as when the server program stops.
    gst_rtsp_server_client_filter(
        server_, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
    g_main_loop_quit(loop_);
    thread_.join();
    GSource* s = g_main_context_find_source_by_id(ctx_, source_);
    if (s != nullptr) g_source_destroy(s);
    g_object_unref(server_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  int Port() const { return port_; }
  std::string Url(const std::string& credentials = "") const {
    return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(port_) + "/wall";
  }
  // GET_PARAMETER requests and sessions that expired since the start.
  int KeepAlives() const { return keepAlives_; }
  int Expired() const { return expired_; }
  int Sessions() const { return sessions_; }

 private:
  static gboolean Cleanup(gpointer data) {
    auto* self = static_cast<TestServer*>(data);
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(self->server_);
    self->expired_ += static_cast<int>(gst_rtsp_session_pool_cleanup(pool));
    g_object_unref(pool);
    return G_SOURCE_CONTINUE;
  }
  static void OnNewSession(GstRTSPClient*, GstRTSPSession* session, gpointer data) {
    auto* self = static_cast<TestServer*>(data);
    ++self->sessions_;
    if (self->opt_.sessionTimeoutS > 0) gst_rtsp_session_set_timeout(session, static_cast<guint>(self->opt_.sessionTimeoutS));
  }
  static void OnGetParameter(GstRTSPClient*, GstRTSPContext*, gpointer data) {
    ++static_cast<TestServer*>(data)->keepAlives_;
  }
  static void OnClient(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
    g_signal_connect(client, "new-session", G_CALLBACK(OnNewSession), data);
    g_signal_connect(client, "get-parameter-request", G_CALLBACK(OnGetParameter), data);
  }
  static GstPadProbeReturn DropAll(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }
  // The receiver reports enter the session at the RTP bin's RTCP sinks.
  static void OnPrepared(GstRTSPMedia* media, gpointer) {
    GstElement* bin = gst_rtsp_media_get_element(media);
    GstObject* top = GST_OBJECT(bin);
    gst_object_ref(top);
    while (GstObject* up = gst_object_get_parent(top)) {
      gst_object_unref(top);
      top = up;
    }
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(top));
    GValue v = G_VALUE_INIT;
    while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
      GstElement* e = GST_ELEMENT(g_value_get_object(&v));
      GstElementFactory* fac = gst_element_get_factory(e);
      if (fac != nullptr && std::string(GST_OBJECT_NAME(fac)) == "rtpbin") {
        GstIterator* pads = gst_element_iterate_sink_pads(e);
        GValue pv = G_VALUE_INIT;
        while (gst_iterator_next(pads, &pv) == GST_ITERATOR_OK) {
          GstPad* pad = GST_PAD(g_value_get_object(&pv));
          if (g_str_has_prefix(GST_PAD_NAME(pad), "recv_rtcp_sink"))
            gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                              DropAll, nullptr, nullptr);
          g_value_reset(&pv);
        }
        gst_iterator_free(pads);
      }
      g_value_reset(&v);
    }
    gst_iterator_free(it);
    gst_object_unref(top);
    gst_object_unref(bin);
  }
  static void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
    g_signal_connect(media, "prepared", G_CALLBACK(OnPrepared), data);
  }

  ServerOptions opt_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GstRTSPServer* server_ = nullptr;
  guint source_ = 0;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> keepAlives_{0};
  std::atomic<int> expired_{0};
  std::atomic<int> sessions_{0};
};

}  // namespace rtspsource::testing
