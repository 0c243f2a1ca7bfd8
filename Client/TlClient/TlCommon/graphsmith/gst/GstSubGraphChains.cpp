// A graph's streams linked to parser, decoder and sink chains as its demuxer (or its type
// finder) shows them.
#include <gst/base/gsttypefindhelper.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graphsmith/gst/GstSubGraphInternal.h"

namespace graphsmith::gstgraph {
namespace {

// Decoders get at most this many threads: more cost memory (720 -> 400 MB measured) and
// gain nothing on a wall PC that decodes several sources.
constexpr int kDecoderThreads = 2;

// The threads a decoder gets: no more than the processors this process may run on, since
// frame threads sharing one processor only add their hand-overs to the decoding.
int DecoderThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return kDecoderThreads;
  return std::clamp(CPU_COUNT(&set), 1, kDecoderThreads);
}
constexpr const char* kVideoSinkCaps = "video/x-raw,format=(string){I420,NV12,BGRx}";

// Installed elements of a kind, the highest rank first; those below marginal are never
// chosen by their caps.
GList* Ranked(GstElementFactoryListType kind) {
  GList* all = gst_element_factory_list_get_elements(kind, GST_RANK_MARGINAL);
  return g_list_sort(all, gst_plugin_feature_rank_compare_func);
}

// The colour standard the stream's caps state, as the compositor converts by it.
FrameColour ColourOf(const GstVideoInfo& info) {
  FrameColour c;
  switch (info.colorimetry.matrix) {
    case GST_VIDEO_COLOR_MATRIX_BT601:
    case GST_VIDEO_COLOR_MATRIX_FCC: c.matrix = YuvMatrix::BT601; break;
    case GST_VIDEO_COLOR_MATRIX_BT709:
    case GST_VIDEO_COLOR_MATRIX_SMPTE240M: c.matrix = YuvMatrix::BT709; break;
    case GST_VIDEO_COLOR_MATRIX_BT2020: c.matrix = YuvMatrix::BT2020; break;
    default: break;
  }
  c.fullRange = info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255;
  return c;
}

// On the streaming thread, in order with the frames: those after new caps are in the
// colour standard these state.
GstPadProbeReturn OnVideoCaps(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(ev, &caps);
  GstVideoInfo vi;
  if (caps != nullptr && gst_video_info_from_caps(&vi, caps))
    (*static_cast<std::shared_ptr<IVideoSink>*>(data))->SetColour(ColourOf(vi));
  return GST_PAD_PROBE_OK;
}

GstCaps* TemplateCaps(GstElementFactory* f, GstPadDirection dir) {
  GstCaps* caps = gst_caps_new_empty();
  for (const GList* l = gst_element_factory_get_static_pad_templates(f); l != nullptr; l = l->next) {
    auto* t = static_cast<GstStaticPadTemplate*>(l->data);
    if (t->direction == dir) caps = gst_caps_merge(caps, gst_static_caps_get(&t->static_caps));
  }
  return caps;
}

// Whether a pad of these template caps takes the stream: they meet, and the stream states
// every field the template asks for. A VP8 stream says nothing of an alpha plane, so the
// decoder that asks for one (and fails on a stream without it) does not take it.
bool Takes(const GstCaps* templ, const GstCaps* stream) {
  if (gst_caps_is_any(templ)) return false;
  for (guint i = 0; i < gst_caps_get_size(templ); ++i) {
    const GstStructure* t = gst_caps_get_structure(templ, i);
    for (guint j = 0; j < gst_caps_get_size(stream); ++j) {
      const GstStructure* s = gst_caps_get_structure(stream, j);
      if (!gst_caps_features_is_equal(gst_caps_get_features(templ, i), gst_caps_get_features(stream, j)) ||
          !gst_structure_can_intersect(t, s))
        continue;
      auto stated = [](GQuark field, const GValue*, gpointer in) -> gboolean {
        return gst_structure_id_has_field(static_cast<const GstStructure*>(in), field);
      };
      if (gst_structure_foreach(t, stated, const_cast<GstStructure*>(s))) return true;
    }
  }
  return false;
}

// The stream as a parser hands it on. The parser passes on what the stream states where its
// output allows it (MPEG audio of layer 2 stays layer 2) and adds what the stream leaves open
// (alignment, parsed); `converted`, it may also give other values its output allows (H.264
// in another stream format), as it does only for a decoder that takes nothing else. Null
// when the parser gives another kind of stream.
GstCaps* ParsedForm(const GstCaps* stream, GstElementFactory* parser, bool converted) {
  GstCaps* out = TemplateCaps(parser, GST_PAD_SRC);
  const GstStructure* s = gst_caps_get_structure(stream, 0);
  GstCaps* parsed = nullptr;
  for (guint i = 0; i < gst_caps_get_size(out) && parsed == nullptr; ++i) {
    const GstStructure* t = gst_caps_get_structure(out, i);
    if (!gst_structure_has_name(t, gst_structure_get_name(s))) continue;
    struct Into {
      GstStructure* form;
      bool converted;
    } into{gst_structure_copy(s), converted};
    auto set = [](GQuark field, const GValue* value, gpointer data) -> gboolean {
      auto* in = static_cast<Into*>(data);
      if (in->converted || !gst_structure_id_has_field(in->form, field))
        gst_structure_id_set_value(in->form, field, value);
      return TRUE;
    };
    gst_structure_foreach(t, set, &into);
    parsed = gst_caps_new_full(into.form, nullptr);
  }
  gst_caps_unref(out);
  return parsed;
}

// The elements that decode a stream; no decoder when none takes it.
struct Codec {
  GstElement* parser = nullptr;
  GstElement* decoder = nullptr;
};

// Parser and decoder for a stream, found by its caps among the installed elements by rank,
// as their pads would negotiate: the parser (where one takes the stream) keeps it the same
// kind; the decoder takes the stream as the parser hands it on, or as it comes, and gives
// raw pictures (or sound) in the process's memory.
Codec Negotiated(GstCaps* stream, bool video) {
  Codec c;
  GstElementFactory* parser = nullptr;
  GstCaps* kept = nullptr;
  GList* parsers = Ranked(GST_ELEMENT_FACTORY_TYPE_PARSER);
  for (GList* l = parsers; l != nullptr && kept == nullptr; l = l->next) {
    auto* f = GST_ELEMENT_FACTORY(l->data);
    GstCaps* in = TemplateCaps(f, GST_PAD_SINK);
    if (Takes(in, stream)) kept = ParsedForm(stream, f, false);
    gst_caps_unref(in);
    if (kept != nullptr) parser = GST_ELEMENT_FACTORY(gst_object_ref(f));
  }
  gst_plugin_feature_list_free(parsers);
  GstCaps* converted = parser != nullptr ? ParsedForm(stream, parser, true) : nullptr;
  GstCaps* raw = gst_caps_new_empty_simple(video ? "video/x-raw" : "audio/x-raw");
  GList* decoders = Ranked(GST_ELEMENT_FACTORY_TYPE_DECODER);
  for (int pass = 0; pass < 2 && c.decoder == nullptr; ++pass) {
    GstCaps* parsed = pass == 0 ? kept : converted;
    for (GList* l = decoders; l != nullptr && c.decoder == nullptr; l = l->next) {
      auto* f = GST_ELEMENT_FACTORY(l->data);
      GstCaps* in = TemplateCaps(f, GST_PAD_SINK);
      GstCaps* out = TemplateCaps(f, GST_PAD_SRC);
      bool afterParser = parsed != nullptr && Takes(in, parsed);
      bool alone = pass == 0 && Takes(in, stream);
      if (gst_caps_can_intersect(out, raw) && (afterParser || alone)) {
        c.decoder = gst_element_factory_create(f, nullptr);
        if (c.decoder != nullptr && afterParser) c.parser = gst_element_factory_create(parser, nullptr);
        if (c.decoder != nullptr && afterParser && c.parser == nullptr && !alone) {
          gst_object_unref(gst_object_ref_sink(c.decoder));
          c.decoder = nullptr;
        }
      }
      gst_caps_unref(in);
      gst_caps_unref(out);
    }
  }
  gst_plugin_feature_list_free(decoders);
  for (GstCaps* caps : {kept, converted, raw})
    if (caps != nullptr) gst_caps_unref(caps);
  if (parser != nullptr) gst_object_unref(parser);
  return c;
}

// Sound of the kinds files and network streams carry most goes to the elements named for
// it: the parser learns the layer of MPEG audio only from the stream, after the choice.
Codec CodecFor(GstCaps* stream, bool video) {
  struct Named {
    const char* parser;
    const char* decoder;
    const char* alternative;  // decoder when the first is not installed
  } n{};
  const GstStructure* s = gst_caps_get_structure(stream, 0);
  int version = 0;
  gst_structure_get_int(s, "mpegversion", &version);
  bool mpeg = !video && gst_structure_has_name(s, "audio/mpeg");
  if (mpeg && version == 1) n = {"mpegaudioparse", "mpg123audiodec", "avdec_mp3"};
  if (mpeg && (version == 2 || version == 4)) n = {"aacparse", "avdec_aac", nullptr};
  if (!video && gst_structure_has_name(s, "audio/x-ac3")) n = {"ac3parse", "avdec_ac3", nullptr};
  Codec c;
  if (n.decoder != nullptr) c.decoder = gst_element_factory_make(n.decoder, nullptr);
  if (c.decoder == nullptr && n.alternative != nullptr) c.decoder = gst_element_factory_make(n.alternative, nullptr);
  if (c.decoder == nullptr) return Negotiated(stream, video);
  c.parser = gst_element_factory_make(n.parser, nullptr);
  return c;
}

// A stream some installed decoder takes, so it needs no demuxer.
bool Decodable(GstCaps* stream, bool video) {
  Codec c = CodecFor(stream, video);
  for (GstElement* e : {c.parser, c.decoder})
    if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
  return c.decoder != nullptr;
}

// The highest-ranked installed element of the kind that takes these caps.
GstElement* FindByCaps(GstElementFactoryListType kind, GstCaps* caps) {
  GList* all = Ranked(kind);
  GstElement* e = nullptr;
  for (GList* l = all; l != nullptr && e == nullptr; l = l->next) {
    GstCaps* in = TemplateCaps(GST_ELEMENT_FACTORY(l->data), GST_PAD_SINK);
    if (Takes(in, caps)) e = gst_element_factory_create(GST_ELEMENT_FACTORY(l->data), nullptr);
    gst_caps_unref(in);
  }
  gst_plugin_feature_list_free(all);
  return e;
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

}  // namespace

// Adds and links elements in a row; the first is returned for linking into.
bool GstGraph::AddRow(const std::vector<GstElement*>& row) {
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
void GstGraph::SyncRow(const std::vector<GstElement*>& row) {
  for (auto it = row.rbegin(); it != row.rend(); ++it) gst_element_sync_state_with_parent(*it);
}

GstElement* GstGraph::MakeVideoSink() {
  GstElement* sink = Make("appsink");
  if (sink == nullptr) return nullptr;
  GstCaps* caps = gst_caps_from_string(kVideoSinkCaps);
  g_object_set(sink, "caps", caps, "sync", Live() ? FALSE : TRUE, "max-buffers", 2u, "enable-last-sample", FALSE,
               nullptr);
  // A network stream is shown as it arrives: the sender paces it, and its time stamps
  // follow the sender's clock, not ours. It has nothing to preroll either.
  if (Live()) g_object_set(sink, "async", FALSE, nullptr);
  if (kind_ == Kind::File) g_object_set(sink, "ts-offset", kHandOverEarlyNs - HandOverEarlyNs(0), nullptr);
  gst_caps_unref(caps);
  GstAppSinkCallbacks cb{};
  cb.new_sample = &GstGraph::OnSample;
  cb.new_preroll = &GstGraph::OnPreroll;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, this, nullptr);
  GstPad* in = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, &GstGraph::OnAllocation, nullptr, nullptr);
  // The decoder states the frames' colour standard (BT.601 for standard definition, full
  // range for JPEG); the compositor converts by it.
  if (sink_)
    gst_pad_add_probe(in, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &OnVideoCaps, new std::shared_ptr<IVideoSink>(sink_),
                      [](gpointer p) { delete static_cast<std::shared_ptr<IVideoSink>*>(p); });
  gst_object_unref(in);
  return sink;
}

// Frames are read through their video meta (plane offsets and strides), so a decoder may
// hand over the padded pictures of its own pool instead of copying each into a packed one.
GstPadProbeReturn GstGraph::OnAllocation(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstQuery* q = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(q) == GST_QUERY_ALLOCATION && !gst_query_find_allocation_meta(q, GST_VIDEO_META_API_TYPE, nullptr))
    gst_query_add_allocation_meta(q, GST_VIDEO_META_API_TYPE, nullptr);
  return GST_PAD_PROBE_OK;
}

// The video end of a graph whose source has no demuxer: converter (a pass-through
// when the source already gives a format the compositor takes) and the appsink.
bool GstGraph::AddVideoEnd(GstElement* from) {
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
void GstGraph::LinkPad(GstPad* pad) {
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
  std::vector<GstPtr<GstElement>> replaced;
  {
    std::lock_guard<std::mutex> lock(mu_);
    GstPtr<GstPad>& head = video ? videoHead_ : audioHead_;
    const std::string& codec = video ? videoCodec_ : audioCodec_;
    bool lost = (video || audio) && *claim && head && !gst_pad_is_linked(head.get());
    // A network stream has one program: a stream of another codec may come while the old
    // one's pad is still there (the demuxer adds the new program's pads first).
    bool switched = (video || audio) && *claim && head && codec != name && (lost || Live());
    if (switched) {
      // The stream came back in another codec (a stop and run): its old chain goes and a
      // new one is built for it.
      replaced = std::move(video ? videoRow_ : audioRow_);
      head.reset();
    } else if ((!video && !audio) || *claim) {
      claim = nullptr;
      // The demuxer made its streams anew (a stop and run): the chain that lost its
      // stream takes the new one of the same kind.
      if (lost) reuse.reset(GST_PAD(gst_object_ref(head.get())));
    } else {
      *claim = true;
    }
  }
  if (!replaced.empty()) {
    Debug("GstSubGraph()-#%d: the %s stream comes back as %s", __LINE__, video ? "video" : "audio", name.c_str());
    RemoveRow(std::move(replaced));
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

bool GstGraph::LinkChain(GstPad* pad, GstCaps* caps, bool video) {
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const char* name = gst_structure_get_name(s);
  std::vector<GstElement*> row;
  // Each stream on a thread of its own: one demuxer thread feeding two sinks would wait
  // in the first sink's clock wait (or preroll) while the other starves.
  if (GstElement* queue = Make("queue")) row.push_back(queue);
  if (std::strcmp(name, video ? "video/x-raw" : "audio/x-raw") != 0) {
    Codec c = CodecFor(caps, video);
    GstElement* dec = c.decoder;
    GstElement* parse = c.parser;
    if (dec == nullptr) {
      Debug("GstSubGraph()-#%d: no installed decoder takes %s", __LINE__, name);
      return Drop(row);
    }
    Debug("GstSubGraph()-#%d: %s decoded by %s%s%s", __LINE__, name, GST_OBJECT_NAME(gst_element_get_factory(dec)),
          parse ? " after " : "", parse ? GST_OBJECT_NAME(gst_element_get_factory(parse)) : "");
    if (HasProperty(dec, "max-threads")) g_object_set(dec, "max-threads", DecoderThreads(), nullptr);
    if (video && kind_ == Kind::File) WatchForDamage(dec, SourceName());
    if (parse) row.push_back(parse);
    row.push_back(dec);
  }
  GstElement* tail = nullptr;  // the element whose source pad the clock shift moves
  GstElement* videoSink = nullptr;
  if (video) {
    GstElement* convert = Make("videoconvert");
    GstElement* sink = MakeVideoSink();
    if (convert) row.push_back(convert);
    if (sink) row.push_back(sink);
    if (!convert || !sink) return Drop(row);
    tail = convert;
    videoSink = sink;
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
    // A file's sound is due when its pictures are: its clock runs ahead of them.
    if (kind_ == Kind::File && HasProperty(out, "ts-offset"))
      g_object_set(out, "ts-offset", kHandOverEarlyNs, nullptr);
    tail = volume;
  }
  if (!AddRow(row) || !LinkPadTo(pad, row.front())) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<GstPtr<GstElement>>& kept = video ? videoRow_ : audioRow_;
    kept.clear();
    for (GstElement* e : row) kept.emplace_back(GST_ELEMENT(gst_object_ref(e)));
    (video ? videoHead_ : audioHead_).reset(gst_element_get_static_pad(row.front(), "sink"));
    (video ? videoCodec_ : audioCodec_) = name;
    if (video) {
      videoPad_.reset(gst_element_get_static_pad(tail, "src"));
      videoSink_.reset(GST_ELEMENT(gst_object_ref(videoSink)));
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

// What the graph plays, for the log: the file a file source reads.
std::string GstGraph::SourceName() {
  std::string name = GST_ELEMENT_NAME(pipe_);
  GstIterator* it = gst_bin_iterate_sources(GST_BIN(pipe_));
  GValue v = G_VALUE_INIT;
  if (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
    auto* src = GST_ELEMENT(g_value_get_object(&v));
    gchar* location = nullptr;
    if (HasProperty(src, "location")) g_object_get(src, "location", &location, nullptr);
    if (location != nullptr) name = location;
    g_free(location);
    g_value_unset(&v);
  }
  gst_iterator_free(it);
  return name;
}

// Takes a chain out of the running pipeline; its head has no stream any more.
void GstGraph::RemoveRow(std::vector<GstPtr<GstElement>> row) {
  for (auto& e : row) {
    gst_element_set_locked_state(e.get(), TRUE);
    gst_element_set_state(e.get(), GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipe_), e.get());
  }
}

bool GstGraph::Drop(const std::vector<GstElement*>& row) {
  for (GstElement* e : row) gst_object_unref(gst_object_ref_sink(e));
  return false;
}

bool GstGraph::LinkPadTo(GstPad* pad, GstElement* e) {
  GstPad* in = gst_element_get_static_pad(e, "sink");
  bool ok = in != nullptr && gst_pad_link(pad, in) == GST_PAD_LINK_OK;
  if (in) gst_object_unref(in);
  if (!ok) Debug("GstSubGraph()-#%d: cannot link a stream to %s", __LINE__, GST_ELEMENT_NAME(e));
  return ok;
}

// Streams nobody shows still flow, so the demuxer never stops on an unlinked pad: their
// data is dropped where it leaves the demuxer. No element is added for them, so a graph
// torn down while a stream appears has nothing of it to finish.
void GstGraph::Discard(GstPad* pad) {
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
}

void OnDemuxPad(GstElement*, GstPad* pad, gpointer data) { static_cast<GstGraph*>(data)->LinkPad(pad); }
void OnNoMorePads(GstElement*, gpointer data) { static_cast<GstGraph*>(data)->PadsComplete(); }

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
  bool elementary = std::strcmp(name, "video/x-raw") == 0 || Decodable(caps, IsVideo(name));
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

}  // namespace graphsmith::gstgraph
