// Graphs per source kind: a media file, an in-memory picture and a network stream, with the
// network stream's controls.
#include "graphsmith/gst/GstMedia.h"

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "graphsmith/gst/GstSubGraphInternal.h"
#include "stillsource/StillFrameHost.h"

namespace graphsmith {
namespace gstgraph {
namespace {

constexpr const char* kNetSourceElement = "tlpacketintake";
constexpr const char* kStillSourceElement = "tlstillsource";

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
      for (GstElement* e : {src, queue, demux})
        if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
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
}  // namespace gstgraph

std::shared_ptr<IMediaGraphFactory> CreateGstGraphFactory() {
  if (!InitMedia({})) return nullptr;
  return std::make_shared<gstgraph::GstGraphFactory>();
}

}  // namespace graphsmith
