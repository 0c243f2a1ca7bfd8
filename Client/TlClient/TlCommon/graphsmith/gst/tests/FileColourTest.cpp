// A wall owner's files in every colour standard their decoders state: standard definition
// (BT.601), high definition (BT.709), BT.2020 and full range (JPEG pictures, or a file that
// says so). Each file shows one flat colour; the wall shows it as GStreamer's own converter
// decodes the file apart, through the real file graph and the compositor in memory.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <graphsmith/compositor/MultiVMR9.h>
#include <graphsmith/gst/GstMedia.h>

namespace graphsmith {
namespace filecolour {

namespace fs = std::filesystem;

// The files are made at this size, the memory output has it, and both centre-pixel offsets are
// computed from it, so the three must change together.
constexpr int kW = 320;
constexpr int kH = 240;
constexpr int kTolerance = 6;  // per channel, against GStreamer's own conversion

// The value -1 means no colour was read. Both readers return it on failure, and the test checks
// the decoded colour for it before comparing.
struct Rgb {
  int r = -1, g = -1, b = -1;
};

std::string Text(Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

bool Near(Rgb a, Rgb b) {
  // Each channel is judged alone, with no averaging: against a green of 252, 246 still matches and
  // 245 does not.
  return std::abs(a.r - b.r) <= kTolerance && std::abs(a.g - b.g) <= kTolerance && std::abs(a.b - b.b) <= kTolerance;
}

struct Folder {
  // The process id keeps test processes running at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("file_colour_test_" + std::to_string(getpid()));
  Folder() { fs::create_directories(dir); }
  ~Folder() {
    // With an error code remove_all reports a failed removal instead of throwing, which would end
    // the process from a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

bool Installed(const char* element) {
  // The lookup returns a reference of its own, so a found factory has to be released even though
  // only its existence matters.
  GstElementFactory* f = gst_element_factory_find(element);
  if (f == nullptr) return false;
  gst_object_unref(f);
  return true;
}

GstElement* Launch(const std::string& desc) {
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
  // gst_parse_launch can set an error and still return a partly built pipeline, so any error
  // counts as failure and both objects are freed. On success the caller owns the pipeline.
  if (err != nullptr) {
    ADD_FAILURE() << err->message << " in " << desc;
    g_error_free(err);
    if (pipe) gst_object_unref(pipe);
    return nullptr;
  }
  return pipe;
}

// Consumes the pipeline: it is stopped and released here whatever the outcome, so the caller must
// not touch it afterwards. Only an end-of-stream message gives true; an error or 60 s without
// either message gives false.
bool RunToEos(GstElement* pipe) {
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipe);
  // Waiting for the end of the stream matters for the file itself, since a muxer such as mp4mux
  // completes its headers and index only then.
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ok = m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  // GStreamer requires an element to be in the NULL state before its last reference goes.
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  return ok;
}

// The centre of the file's first picture, decoded and converted to RGB by GStreamer alone.
Rgb DecodedApart(const fs::path& file) {
  // The caps ask for BGRx but leave the size alone, so the picture keeps the file's own. With
  // sync=false the sink hands over the picture without waiting for its presentation time.
  GstElement* pipe = Launch("filesrc location=" + file.string() +
                            " ! decodebin ! videoconvert ! video/x-raw,format=BGRx ! appsink name=out sync=false");
  if (pipe == nullptr) return {};
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  // Gives null when no picture comes within 30 s or the stream ends first; the colour then stays
  // at -1.
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 30 * GST_SECOND);
  Rgb c;
  if (sample != nullptr) {
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
      // Four bytes a pixel and no padding between rows: the centre is pixel 120 * 320 + 160 =
      // 38560, at byte 154240.
      const uint8_t* p = map.data + (static_cast<size_t>(kH / 2) * kW + kW / 2) * 4;
      // BGRx stores blue first, so red is the third byte.
      c = Rgb{p[2], p[1], p[0]};
      gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
  }
  gst_object_unref(out);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  return c;
}

// The centre of the wall's picture once the file played to its end on the compositor.
Rgb OnTheWall(const fs::path& file) {
  OutputSettings s;
  s.kind = OutputSettings::Kind::Memory;
  s.width = kW;
  s.height = kH;
  s.frameRate = 0;
  auto window = CreateCompositorWindow(s);
  auto wizard = CreateWizard();
  Rgb c;
  // Returns the unread colour after recording a failure, so the caller's comparison runs but the
  // case is already marked as failed.
  if (!window || !wizard || wizard->Initialize(0, window, nullptr) != S_OK) {
    ADD_FAILURE() << "no compositor";
    return c;
  }
  std::shared_ptr<IMultiVMR9RenderEngine> engine;
  std::shared_ptr<IMultiVMR9MixerControl> mixer;
  std::shared_ptr<IVideoSink> sink;
  DWORD id = 0;
  EXPECT_EQ(wizard->GetRenderEngine(&engine), S_OK);
  EXPECT_EQ(engine->GetMixerControl(&mixer), S_OK);
  EXPECT_EQ(wizard->Attach(&sink, &id), S_OK);
  _NORMALIZEDRECT whole;
  // Source and target are the same rectangle, so the centre of the screen shows the centre of the
  // file. Placing and showing come before the graph runs, so its pictures find their place already
  // set.
  EXPECT_EQ(mixer->SetOutputRect(id, &whole, &whole, kW, kH), S_OK);
  EXPECT_EQ(mixer->Show(id, true), S_OK);
  std::shared_ptr<IMediaGraph> graph;
  auto factory = CreateGstGraphFactory();
  if (factory && factory->BuildFile(file.string(), sink, &graph) == S_OK) {
    EXPECT_TRUE(SUCCEEDED(graph->Run()));
    EXPECT_EQ(graph->WaitForCompletion(60000), S_OK) << "the file did not end";
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    // The count of shown frames keeps a screen that never received a picture from being read as
    // the file's colour. If any of these checks fails, the colour stays at -1.
    if (wizard->ReadFrame(&w, &h, &px) == S_OK && w == kW && h == kH && sink->FramesShown() > 0) {
      const uint8_t* p = px.data() + (static_cast<size_t>(kH / 2) * kW + kW / 2) * 4;
      c = Rgb{p[2], p[1], p[0]};
    }
    // The graph feeds the sink, so it is stopped and released before the sink's id is detached and
    // the compositor terminated.
    graph->Stop();
    graph.reset();
  } else {
    ADD_FAILURE() << "the file was refused";
  }
  wizard->Detach(id);
  wizard->Terminate();
  return c;
}

// The expected colour is what GStreamer decodes from the finished file, not the colour requested,
// so encoder loss affects both sides alike and only the difference in conversion is measured.
TEST(FileColour, EveryStatedColourStandardShowsAsGStreamerDecodesIt) {
  ASSERT_TRUE(InitMedia(TL_PLUGIN_DIR));
  struct Case {
    const char* file;
    const char* colorimetry;  // set on the pictures before the encoder
    unsigned rgb;             // the flat colour made
    // Encoder first, then the muxer; the text up to the first space must be the encoder's element
    // name.
    const char* encode;
  };
  const Case cases[] = {
      // Standard definition: a green that BT.709 shows 35 levels too dark.
      {"bt601.webm", "bt601", 0x00fc00, "vp8enc deadline=1 ! webmmux"},
      {"bt601-orange.webm", "bt601", 0xff8010, "vp8enc deadline=1 ! webmmux"},
      {"bt709-blue.webm", "bt709", 0x0000ff, "vp8enc deadline=1 ! webmmux"},
      {"bt709.mp4", "bt709", 0xc02080, "x264enc speed-preset=ultrafast ! h264parse ! mp4mux"},
      {"bt2020.webm", "bt2020", 0x20c0e0, "vp8enc deadline=1 ! webmmux"},
      // Full range: JPEG pictures, and a file that states it.
      {"jpeg.avi", "1:4:0:0", 0xff8010, "jpegenc ! avimux"},
      {"full-range.webm", "1:4:0:0", 0x00fc00, "vp8enc deadline=1 ! webmmux"},
  };
  Folder folder;
  int played = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Takes the first word by its length: in "jpegenc ! avimux" the space is at 7, which gives
    // "jpegenc". An entry without a space would make this constructor throw.
    const std::string encoder(c.encode, std::string(c.encode).find(' '));
    // A missing encoder skips only its own case, whereas the ASSERTs below end the whole test.
    if (!Installed(encoder.c_str())) {
      std::printf("[ SKIPPED  ] %s: no %s installed to make it\n", c.file, encoder.c_str());
      continue;
    }
    const fs::path file = folder.dir / c.file;
    char colour[16];
    // The pattern's colour is ARGB, so ff in front makes it opaque: 0x00fc00 becomes "0xff00fc00",
    // ten characters that fit the buffer with their terminator.
    std::snprintf(colour, sizeof colour, "0xff%06x", c.rgb);
    // The colorimetry in the caps after videoconvert makes it compute the I420 values by that
    // standard, so the pictures really carry it instead of just being labelled.
    GstElement* make = Launch("videotestsrc num-buffers=10 pattern=solid-color foreground-color=" +
                              std::string(colour) + " ! video/x-raw,width=" + std::to_string(kW) +
                              ",height=" + std::to_string(kH) + ",framerate=25/1 ! videoconvert ! " +
                              "video/x-raw,format=I420,colorimetry=" + c.colorimetry + " ! " + c.encode +
                              " ! filesink location=" + file.string());
    ASSERT_NE(make, nullptr);
    ASSERT_TRUE(RunToEos(make)) << "the encoder did not make the file";
    const Rgb want = DecodedApart(file);
    ASSERT_GE(want.r, 0) << "GStreamer did not decode the file";
    const Rgb got = OnTheWall(file);
    EXPECT_TRUE(Near(got, want)) << "the wall shows " << Text(got) << ", the file decodes to " << Text(want);
    ++played;
  }
  // The test counts as skipped only if no case ran; one played file is enough for a normal result.
  if (played == 0) GTEST_SKIP() << "no installed encoder makes any of the files";
}

}  // namespace filecolour
}  // namespace graphsmith
