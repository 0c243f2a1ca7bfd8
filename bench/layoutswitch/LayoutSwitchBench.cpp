// A layout change on a running player, measured on the composed frames: two layouts of
// one full-screen picture each (red, green) are played in turn by the layout locator
// while the compositor composes 640 x 360 at 60 frames a second. A sampler reads the
// composed frame every 2 ms and times the gap between the last frame of the old layout
// and the first of the new one; the output's own counters give the slots it missed.
// The peer is the frame period: a switch without an effect should cost no more than one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <graphsmith/MediaBuilder.h>

#include "locator/LayoutLocator.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kW = 640;
constexpr int kH = 360;
constexpr int kFps = 60;
constexpr int kSwitches = 20;

// Writes a 4 x 4 picture of one colour as an uncompressed 24-bit BMP, creating its folder if
// needed.
void WriteBmp(const fs::path& file, uint8_t r, uint8_t g, uint8_t b) {
  fs::create_directories(file.parent_path());
  std::vector<uint8_t> d = {'B', 'M'};
  // Appends the low byte first whatever the host's byte order, as BMP requires: 102 becomes 102,
  // 0, 0, 0.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    d.push_back(static_cast<uint8_t>(v));
    d.push_back(static_cast<uint8_t>(v >> 8));
  };
  // File size: 14 bytes of file header, 40 of info header and 16 pixels of 3 bytes. A row is 12
  // bytes, already a multiple of 4, so no padding is needed; another width could need some.
  u32(54 + 48);
  u32(0);
  u32(54);
  u32(40);
  u32(4);
  u32(4);
  u16(1);
  u16(24);
  u32(0);
  u32(48);
  u32(2835);
  u32(2835);
  u32(0);
  u32(0);
  // BMP stores blue first. With one colour throughout, the bottom-up row order makes no
  // difference.
  for (int i = 0; i < 16; ++i) {
    d.push_back(b);
    d.push_back(g);
    d.push_back(r);
  }
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), d.size());
}

// The two layouts differ in nothing but the picture's name. The FileID, media, is also the folder
// main writes the pictures to, and VM001 is the ID it gives the locator.
std::string Layout(const std::string& picture) {
  return "<?xml version='1.0' encoding='utf-8'?>\n<Content id=\"b0000000-0000-0000-0000-000000000001\" version=\"3\">"
         "<Name>B</Name><FileID>f</FileID><NaturalFill>False</NaturalFill><Boundary><Width>1920</Width>"
         "<Height>1080</Height></Boundary><MonitorMap><Monitor><Model><Name>P</Name><Resolution><Width>1920</Width>"
         "<Height>1080</Height></Resolution><PanelSize><Width>1</Width><Height>1</Height></PanelSize><BezelSize>"
         "<LeftRight>0</LeftRight><TopBottom>0</TopBottom></BezelSize></Model><ID>MON-1</ID><MapID>VM001</MapID>"
         "<PositionX>0</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height><Angle>0</Angle>"
         "</Monitor></MonitorMap><MediaContents id=\"1\"><Name>g</Name><Size>1</Size><Z-Order>0</Z-Order><Resolution>"
         "<PositionX>0</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height></Resolution>"
         "<MediaSource name=\"p\" type=\"Image\" typeGUID=\"g\"><Filename FileID=\"media\"><![CDATA[" +
         picture +
         "]]></Filename><StartTime>0</StartTime><Duration>60000</Duration></MediaSource></MediaContents>"
         "<SceneSize>1</SceneSize><Scene no=\"1\" name=\"s\"><PlayTime>60000</PlayTime><Hide>FALSE</Hide>"
         "<Continue>FALSE</Continue><ScreenSize>1</ScreenSize><Screen name=\"s\" duration=\"60000\"><ID>MON-1</ID>"
         "<Z-Order>0</Z-Order><StartTime>0</StartTime><Duration>60000</Duration><McID>1</McID>"
         "<SyncGroupId>-1</SyncGroupId><Resolution><PositionX>0</PositionX><PositionY>0</PositionY><Width>1920</Width>"
         "<Height>1080</Height></Resolution><Angle>0</Angle><Source><PositionX>0</PositionX><PositionY>0</PositionY>"
         "<Width>1</Width><Height>1</Height></Source><Destination><PositionX>0</PositionX><PositionY>0</PositionY>"
         "<Width>1920</Width><Height>1080</Height></Destination></Screen></Scene></Content>\n";
}

// 'r', 'g' or '-' for the centre of the composed frame.
char Centre(graphsmith::MediaBuilder& b) {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  // A failed read or an empty frame counts as neither colour, so the sampler records nothing for
  // it.
  if (b.GetWizard()->ReadFrame(&w, &h, &px) < 0 || w <= 0) return '-';
  // Four bytes a pixel, rows packed: at 640 x 360 the centre is pixel 180 * 640 + 320 = 115520,
  // byte 462080.
  size_t o = (static_cast<size_t>(h / 2) * w + w / 2) * 4;
  // Red is byte 2 and green byte 1. The wide margins leave a mixed picture undecided: an even
  // blend of about 128 and 128 matches neither test.
  if (px[o + 2] > 200 && px[o + 1] < 60) return 'r';
  if (px[o + 1] > 200 && px[o + 2] < 60) return 'g';
  return '-';
}

}  // namespace

int main() {
  // The process ID keeps runs at the same time apart; the removal that follows clears what an
  // earlier process with the same ID may have left.
  fs::path root = fs::temp_directory_path() / ("layoutswitch." + std::to_string(::getpid()));
  fs::remove_all(root);
  ::setenv("TILORA_ROOT", root.c_str(), 1);
  ::setenv("TILORA_DEBUG", "0", 1);
  fs::path contents = root / "contents";
  WriteBmp(contents / "media" / "red.bmp", 255, 0, 0);
  WriteBmp(contents / "media" / "green.bmp", 0, 255, 0);
  fs::create_directories(contents / "L");
  std::ofstream(contents / "L" / "red.tll") << Layout("red.bmp");
  std::ofstream(contents / "L" / "green.tll") << Layout("green.bmp");

  graphsmith::MediaBuilder builder;
  graphsmith::OutputSettings s;
  // Composes into memory, with no display needed, and Centre reads the frames back from there.
  s.kind = graphsmith::OutputSettings::Kind::Memory;
  s.width = kW;
  s.height = kH;
  s.frameRate = kFps;
  if (builder.Initialize(graphsmith::CreateCompositorWindow(s)) != S_OK) {
    std::fprintf(stderr, "no compositor\n");
    return 1;
  }
  // The locator is handed the builder's address, so it is declared after the builder and destroyed
  // before it.
  LayoutLocator locator;
  locator.SetBuilder(&builder);
  locator.SetContentsFolder(contents.string());
  locator.SetVMID("VM001");

  std::atomic<bool> stop{false};
  // Steady-clock times in microseconds, written by the sampler and read by the loop below; 0 means
  // not seen yet.
  std::atomic<int64_t> lastRed{0}, lastGreen{0}, firstNew{0};
  std::atomic<char> want{'-'};
  // Captures main's locals by reference, so each return after this point must first set stop and
  // join.
  std::thread sampler([&] {
    while (!stop) {
      char c = Centre(builder);
      // Taken after the frame was read, so the time of the read itself is included.
      int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
      if (c == 'r') lastRed = now;
      if (c == 'g') lastGreen = now;
      int64_t none = 0;
      // Succeeds only while firstNew is 0, so later sightings of the same colour leave the first
      // time in place.
      if (c == want.load()) firstNew.compare_exchange_strong(none, now);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::vector<double> gaps;
  graphsmith::IMultiVMR9Wizard::OutputStats before{}, after{};
  builder.GetWizard()->GetOutputStats(&before);
  // One load more than kSwitches: round 0 puts up the first red picture with no old layout before
  // it, which leaves at most 20 gaps.
  for (int i = 0; i <= kSwitches; ++i) {
    bool red = i % 2 == 0;
    firstNew = 0;
    want = red ? 'r' : 'g';
    if (!locator.LoadContents("L", red ? "red.tll" : "green.tll") || !locator.Dispose(0)) {
      std::fprintf(stderr, "switch %d failed\n", i);
      // Destroying a std::thread that is still joinable calls std::terminate, so the sampler is
      // ended before the return.
      stop = true;
      sampler.join();
      return 1;
    }
    // Bounds the wait: a layout that does not show within 5 seconds adds no gap, and the run goes
    // on.
    auto end = Clock::now() + std::chrono::seconds(5);
    while (firstNew.load() == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int64_t lastOld = red ? lastGreen.load() : lastRed.load();
    // Microseconds to milliseconds: old last seen at 1000000 and new first seen at 1018000 give
    // 18.0. The sampler's 2 ms sleep between reads is part of each gap, so even adjacent frames do
    // not measure as zero.
    if (i > 0 && firstNew.load() != 0 && lastOld != 0) gaps.push_back(std::max<double>(0, (firstNew.load() - lastOld) / 1000.0));
    // About six frame periods, in which the sampler can refresh the last-seen time that the next
    // round measures from.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  builder.GetWizard()->GetOutputStats(&after);
  // The sampler reads frames through the builder, so it has to be gone before the builder is
  // terminated.
  stop = true;
  sampler.join();
  builder.DeleteAllSource();
  builder.Terminate();
  fs::remove_all(root);

  std::sort(gaps.begin(), gaps.end());
  double period = 1000.0 / kFps;
  // With 20 gaps this is index 10, the upper of the two middle values; -1 marks a run without a
  // single gap.
  double median = gaps.empty() ? -1 : gaps[gaps.size() / 2];
  double worst = gaps.empty() ? -1 : gaps.back();
  std::printf("layoutswitch: %zu switches, gap old->new layout median %.1f ms, worst %.1f ms; "
              "output slots missed %llu of %llu composed\n",
              gaps.size(), median, worst, static_cast<unsigned long long>(after.slotsMissed - before.slotsMissed),
              static_cast<unsigned long long>(after.framesComposed - before.framesComposed));
  // A frame period is 16.7 ms, so a median of 18.0 ms prints 1.08; a negative ratio means that no
  // gap was measured.
  std::printf("layoutswitch: ratio median gap / frame period (%.1f ms) = %.2f\n", period, median / period);
  return 0;
}
