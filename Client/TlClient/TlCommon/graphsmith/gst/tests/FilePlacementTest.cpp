// A file's pictures show only where the player places them. The player loads the next file
// of a wall while the last one still shows, and places it on its share of the wall only once
// it started it; a picture handed to the compositor before that fills the whole screen with
// the whole picture (a test pattern at a file change, on one PC of the wall).
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <graphsmith/compositor/MultiVMR9.h>
#include <graphsmith/gst/GstMedia.h>

#include "platform/Time.h"

namespace graphsmith {
namespace fileplacement {

namespace fs = std::filesystem;

constexpr int kW = 320;
constexpr int kH = 240;
constexpr int64_t kMs = 1000 * 1000;

struct Folder {
  fs::path dir = fs::temp_directory_path() / ("file_placement_test_" + std::to_string(getpid()));
  Folder() { fs::create_directories(dir); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

bool Make(const std::string& desc) {
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(desc.c_str(), &err);
  if (err != nullptr) {
    ADD_FAILURE() << err->message << " in " << desc;
    g_error_free(err);
    if (pipe) gst_object_unref(pipe);
    return false;
  }
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  GstBus* bus = gst_element_get_bus(pipe);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ok = m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
  if (m) gst_message_unref(m);
  gst_object_unref(bus);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  return ok;
}

// The compositor in memory, as a wall PC without a display has it.
struct Screen {
  std::shared_ptr<ICompositorWindow> window;
  std::shared_ptr<IMultiVMR9Wizard> wizard = CreateWizard();
  std::shared_ptr<IMultiVMR9MixerControl> mixer;
  Screen() {
    OutputSettings s;
    s.kind = OutputSettings::Kind::Memory;
    s.width = kW;
    s.height = kH;
    s.frameRate = 0;
    window = CreateCompositorWindow(s);
    std::shared_ptr<IMultiVMR9RenderEngine> engine;
    if (!window || !wizard || wizard->Initialize(0, window, nullptr) != S_OK || wizard->GetRenderEngine(&engine) != S_OK ||
        engine->GetMixerControl(&mixer) != S_OK)
      ADD_FAILURE() << "no compositor";
  }
  ~Screen() {
    if (wizard) wizard->Terminate();
  }
  // How many of the screen's pixels are white (the file's picture; the screen is black).
  int White() {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    if (wizard->ReadFrame(&w, &h, &px) != S_OK || w != kW || h != kH) return -1;
    int white = 0;
    for (size_t i = 0; i + 3 < px.size(); i += 4) white += px[i] > 200 && px[i + 1] > 200 && px[i + 2] > 200;
    return white;
  }
};

// The moves a player makes with a file before it runs it, and then its timed start, as the
// player's media step makes them: load, maybe a seek to a peer's position, start at the
// wall's instant, place it (here on the screen's left half), show.
TEST(FilePlacement, PictureShowsOnlyOnceTheFileRunsAndWhereItIsPlaced) {
  ASSERT_TRUE(InitMedia(TL_PLUGIN_DIR));
  Folder folder;
  const fs::path file = folder.dir / "white.mp4";
  ASSERT_TRUE(Make("videotestsrc num-buffers=75 pattern=white ! video/x-raw,width=" + std::to_string(kW) +
                   ",height=" + std::to_string(kH) + ",framerate=25/1 ! videoconvert ! video/x-raw,format=I420 ! "
                   "x264enc speed-preset=ultrafast key-int-max=25 ! h264parse ! mp4mux ! filesink location=" +
                   file.string()));
  struct Case {
    const char* what;
    int64_t seekNs;  // a seek before the start; -1: none
  } cases[] = {{"loaded", -1}, {"loaded and sought to a peer's position", 1200 * kMs}};
  auto factory = CreateGstGraphFactory();
  ASSERT_TRUE(factory);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Screen screen;
    ASSERT_TRUE(screen.mixer);
    std::shared_ptr<IVideoSink> sink;
    DWORD id = 0;
    ASSERT_EQ(screen.wizard->Attach(&sink, &id), S_OK);
    ASSERT_EQ(screen.White(), 0) << "the screen is black before the file";
    std::shared_ptr<IMediaGraph> graph;
    ASSERT_EQ(factory->BuildFile(file.string(), sink, &graph), S_OK);
    if (c.seekNs >= 0) {
      const int64_t at = c.seekNs / 100;
      ASSERT_TRUE(SUCCEEDED(graph->SetPositions(&at, nullptr)));
    }
    EXPECT_EQ(screen.White(), 0) << "the file's picture shows before it runs, where nobody placed it";
    // Timed a little ahead, as a wall starts its sources together.
    const int64_t startNs = plat::WallNs() + 400 * kMs;
    ASSERT_TRUE(SUCCEEDED(graph->RunAt(startNs)));
    _NORMALIZEDRECT whole, left{0.f, 0.f, 0.5f, 1.f};
    ASSERT_EQ(screen.mixer->SetOutputRect(id, &whole, &left, kW, kH), S_OK);
    ASSERT_EQ(screen.mixer->Show(id, true), S_OK);
    // Once due, the file's picture fills the left half of the screen, and only that.
    const int half = kW * kH / 2;
    int white = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         white < half - kH && std::chrono::steady_clock::now() < end;) {
      white = screen.White();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NEAR(white, half, kH) << "the file's picture did not come, or not where it was placed";
    graph->Stop();
    graph.reset();
    screen.wizard->Detach(id);
  }
}

}  // namespace fileplacement
}  // namespace graphsmith
