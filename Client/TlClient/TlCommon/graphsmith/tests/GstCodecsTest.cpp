// A wall owner's own videos through the file graph: one file of every codec an installed
// encoder makes, in the shapes owners bring (portrait, odd width and height), must hand over
// decoded pictures of its own size showing its own picture. A file whose video no installed
// decoder takes is refused at its build, with the reason in the log.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <graphsmith/MediaBuilder.h>
#include <graphsmith/gst/GstMedia.h>

#include "graphsmith/gst/tests/CodedMedia.h"
#include "platform/DebugOut.h"

namespace graphsmith {
namespace {

using namespace testmedia;

constexpr int kFileFrames = 25;  // one second at 25 frames a second

// A folder of the test's own, gone at its end.
struct Folder {
  fs::path dir = fs::temp_directory_path() / ("gst_codecs_test_" + std::to_string(getpid()));
  Folder() { fs::create_directories(dir); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The elements a gst-launch description names; caps between them are skipped.
std::vector<std::string> ElementsOf(const std::string& desc) {
  std::vector<std::string> names;
  std::istringstream parts(desc);
  std::string part;
  while (std::getline(parts, part, '!')) {
    std::istringstream words(part);
    std::string first;
    words >> first;
    if (!first.empty() && first.find('/') == std::string::npos) names.push_back(first);
  }
  return names;
}

std::string Missing(const std::string& desc) {
  for (const std::string& name : ElementsOf(desc)) {
    GstElementFactory* f = gst_element_factory_find(name.c_str());
    if (f == nullptr) return name;
    gst_object_unref(f);
  }
  return {};
}

// What a graph hands over: how many pictures, of which sizes, and how many show the file's
// white picture at its corners and centre (a black or partly decoded picture does not).
class Pictures : public IVideoSink {
 public:
  void PushFrame(VideoFrame f) override {
    bool white = true;
    for (auto [x, y] : {std::pair{0, 0}, std::pair{f.width - 1, 0}, std::pair{0, f.height - 1},
                        std::pair{f.width - 1, f.height - 1}, std::pair{f.width / 2, f.height / 2}})
      white = white && Luma(f, x, y) > 180;
    std::lock_guard<std::mutex> lock(m_);
    ++count_;
    if (white) ++white_;
    if (f.width != lastW_ || f.height != lastH_)
      sizes_.push_back(std::to_string(f.width) + "x" + std::to_string(f.height));
    lastW_ = f.width;
    lastH_ = f.height;
  }
  void Flush() override {}
  uint64_t FramesShown() const override { return 0; }
  uint64_t FramesDropped() const override { return 0; }

  int Count() {
    std::lock_guard<std::mutex> lock(m_);
    return count_;
  }
  int White() {
    std::lock_guard<std::mutex> lock(m_);
    return white_;
  }
  // Every size handed over, in order, each once per change.
  std::vector<std::string> Sizes() {
    std::lock_guard<std::mutex> lock(m_);
    return sizes_;
  }

 private:
  static int Luma(const VideoFrame& f, int x, int y) {
    if (x < 0 || y < 0 || f.plane[0] == nullptr) return 0;
    const uint8_t* row = f.plane[0] + static_cast<size_t>(y) * f.pitch[0];
    return f.format == FrameFormat::BGRx ? row[x * 4 + 1] : row[x];
  }

  std::mutex m_;
  int count_ = 0;
  int white_ = 0;
  int lastW_ = -1;
  int lastH_ = -1;
  std::vector<std::string> sizes_;
};

TEST(GstCodecs, EveryCodecAnInstalledEncoderMakesPlaysInItsOwnShape) {
  ASSERT_TRUE(InitMedia(TL_PLUGIN_DIR));
  struct Case {
    const char* file;
    int width, height;
    const char* format;  // of the pictures the encoder takes
    const char* encode;  // encoder and container
  };
  // 4:2:0 needs even sizes in H.264, H.265 and MPEG-2: an odd-sized H.264 is 4:4:4, as its
  // encoder makes it.
  const Case cases[] = {
      {"vp8-portrait.webm", 90, 160, "I420", "vp8enc deadline=1 ! webmmux"},
      {"vp8-odd.webm", 161, 121, "I420", "vp8enc deadline=1 ! webmmux"},
      {"vp9-portrait.webm", 90, 160, "I420", "vp9enc deadline=1 ! webmmux"},
      {"vp9-odd.webm", 161, 121, "I420", "vp9enc deadline=1 ! webmmux"},
      {"h264-portrait.mp4", 90, 160, "I420", "x264enc speed-preset=ultrafast ! h264parse ! mp4mux"},
      {"h264-odd-444.mkv", 161, 121, "Y444", "x264enc speed-preset=ultrafast ! h264parse ! matroskamux"},
      {"h265-portrait.mkv", 90, 160, "I420", "x265enc speed-preset=ultrafast ! h265parse ! matroskamux"},
      {"av1-portrait.webm", 90, 160, "I420", "av1enc cpu-used=8 ! av1parse ! webmmux"},
      {"mpeg2-portrait.ts", 90, 160, "I420", "mpeg2enc ! mpegvideoparse ! mpegtsmux"},
      {"mpeg4-odd.avi", 161, 121, "I420", "avenc_mpeg4 ! avimux"},
      {"mjpeg-odd.avi", 161, 121, "I420", "jpegenc ! avimux"},
      {"theora-odd.ogg", 161, 121, "I420", "theoraenc ! oggmux"},
      // The other containers a wall plays.
      {"h264-portrait.mov", 90, 160, "I420", "x264enc speed-preset=ultrafast ! h264parse ! qtmux"},
      {"h264-portrait.flv", 90, 160, "I420", "x264enc speed-preset=ultrafast ! h264parse ! flvmux"},
      {"wmv2-portrait.wmv", 90, 160, "I420", "avenc_wmv2 ! asfmux"},
  };
  Folder folder;
  auto factory = CreateGstGraphFactory();
  ASSERT_TRUE(factory);
  // Each file plays while the next is made; all are checked once they ended.
  struct Playing {
    const Case* c;
    std::shared_ptr<Pictures> sink;
    std::shared_ptr<IMediaGraph> graph;
  };
  std::vector<Playing> playing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string missing = Missing(c.encode);
    if (!missing.empty()) {
      std::printf("[ SKIPPED  ] %s: no %s installed to make it\n", c.file, missing.c_str());
      continue;
    }
    fs::path path = folder.dir / c.file;
    bool made = MakeByDescription("videotestsrc num-buffers=" + std::to_string(kFileFrames) +
                                  " pattern=white ! video/x-raw,width=" + std::to_string(c.width) +
                                  ",height=" + std::to_string(c.height) + ",framerate=25/1 ! videoconvert ! "
                                  "video/x-raw,format=" + c.format + " ! " + c.encode +
                                  " ! filesink location=" + path.string());
    EXPECT_TRUE(made) << "the encoder did not make the file";
    if (!made) continue;
    Playing p{&c, std::make_shared<Pictures>(), nullptr};
    HRESULT built = factory->BuildFile(path.string(), p.sink, &p.graph);
    EXPECT_EQ(built, S_OK) << "the file was refused";
    if (built != S_OK) continue;
    EXPECT_TRUE(SUCCEEDED(p.graph->Run()));
    playing.push_back(std::move(p));
  }
  for (Playing& p : playing) {
    SCOPED_TRACE(p.c->file);
    // Its end (or a failure) comes after the sink took every picture.
    EXPECT_EQ(p.graph->WaitForCompletion(60000), S_OK) << "the file did not end";
    p.graph->Stop();
    p.graph.reset();
    // A busy PC skips the frames that come after their time (fifteen files play at once
    // here): only the first picture is sure to come, and every one that comes is checked.
    EXPECT_GE(p.sink->Count(), 1) << "pictures handed over";
    const std::string size = std::to_string(p.c->width) + "x" + std::to_string(p.c->height);
    EXPECT_EQ(p.sink->Sizes(), std::vector<std::string>{size});
    EXPECT_EQ(p.sink->White(), p.sink->Count()) << "pictures not the file's own (black or partly decoded)";
  }
  if (playing.empty() && !HasFailure()) GTEST_SKIP() << "no installed encoder makes any of the files";
}

// An AVI whose video is of a kind no decoder knows: the pictures of a real file, with their
// codec's four letters changed.
TEST(GstCodecs, FileNoDecoderTakesIsRefusedWithItsReasonInTheLog) {
  ASSERT_TRUE(InitMedia(TL_PLUGIN_DIR));
  Folder folder;
  fs::path made = folder.dir / "mjpeg.avi";
  ASSERT_TRUE(MakeByDescription("videotestsrc num-buffers=5 ! video/x-raw,width=64,height=48 ! jpegenc ! avimux ! "
                                "filesink location=" + made.string()));
  std::string bytes;
  {
    std::ifstream in(made, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  int changed = 0;
  for (size_t at = bytes.find("MJPG"); at != std::string::npos; at = bytes.find("MJPG", at + 4), ++changed)
    bytes.replace(at, 4, "TLZZ");
  ASSERT_GT(changed, 0) << "no codec letters in the file's header";
  fs::path unknown = folder.dir / "unknown codec.avi";
  std::ofstream(unknown, std::ios::binary) << bytes;

  std::mutex m;
  std::string lines;
  plat::SetDebugSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(m);
    lines.append(line).append("\n");
  });
  {
    Player p;
    DWORD id = 0;
    EXPECT_EQ(p.b.AddSource(unknown.string(), id, 0, false, 100), E_FAIL);
    EXPECT_EQ(p.b.GetSize(), 0) << "a refused file is not kept as a source";
  }
  plat::SetDebugSink({});
  EXPECT_NE(lines.find("no installed decoder takes video/x-avi-unknown"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Application does not support this media type."), std::string::npos) << lines;
}

}  // namespace
}  // namespace graphsmith
