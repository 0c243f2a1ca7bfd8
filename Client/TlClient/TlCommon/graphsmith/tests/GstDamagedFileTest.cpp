// A file damaged on its way to the PC (a broken download, a bad disk): bytes inside some
// frames' coded data are overwritten, the container around them is whole. Its damaged
// pictures, and those decoded from them up to the next key frame, never reach the
// compositor; the file plays on with its whole pictures, and the log says so once.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include <graphsmith/MediaBuilder.h>
#include <graphsmith/gst/GstMedia.h>

#include "Fakes.h"
#include "graphsmith/gst/tests/CodedMedia.h"
#include "graphsmith/gst/tests/PictureCheck.h"
#include "platform/DebugOut.h"

namespace graphsmith::damagedfile {
namespace {

using namespace testmedia;

constexpr int kGop = 25;  // a key frame every second

std::vector<uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const fs::path& p, const std::vector<uint8_t>& d) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}
uint32_t Be32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
}

uint64_t Be64(const std::vector<uint8_t>& d, size_t at) { return uint64_t{Be32(d, at)} << 32 | Be32(d, at + 4); }

// The sample tables of an MP4 file of one stream: where each sample's data lies.
struct Samples {
  std::vector<uint32_t> sizes;         // stsz
  std::vector<uint64_t> chunks;        // stco or co64
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // stsc: first chunk (from 1), samples a chunk
};

void ReadBoxes(const std::vector<uint8_t>& d, size_t at, size_t end, Samples* s) {
  while (at + 8 <= end) {
    const uint32_t size = Be32(d, at);
    if (size < 8 || at + size > end) return;
    const std::string type(d.begin() + at + 4, d.begin() + at + 8);
    const size_t body = at + 8;
    if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
      ReadBoxes(d, body, at + size, s);
    } else if (type == "stsz" && size >= 20) {
      for (uint32_t i = 0, n = Be32(d, body + 8); i < n && body + 16 + 4 * i <= at + size; ++i)
        s->sizes.push_back(Be32(d, body + 12 + 4 * i));
    } else if (type == "stco" || type == "co64") {
      const size_t width = type == "stco" ? 4 : 8;
      for (uint32_t i = 0, n = Be32(d, body + 4); i < n && body + 8 + width * (i + 1) <= at + size; ++i)
        s->chunks.push_back(width == 4 ? Be32(d, body + 8 + 4 * i) : Be64(d, body + 8 + 8 * i));
    } else if (type == "stsc") {
      for (uint32_t i = 0, n = Be32(d, body + 4); i < n && body + 8 + 12 * (i + 1) <= at + size; ++i)
        s->runs.emplace_back(Be32(d, body + 8 + 12 * i), Be32(d, body + 12 + 12 * i));
    }
    at += size;
  }
}

// Overwrites the last three quarters of the coded data of the frames given (by number, in
// coding order) of an MP4 file of one stream, found through its sample tables, as a broken
// download or disk leaves a file: the container and each frame's header stay whole.
bool DamageFrames(const fs::path& from, const fs::path& to, const std::function<bool(int)>& damaged) {
  std::vector<uint8_t> d = ReadAll(from);
  Samples s;
  ReadBoxes(d, 0, d.size(), &s);
  if (s.sizes.size() != static_cast<size_t>(kFrames) || s.chunks.empty() || s.runs.empty()) return false;
  std::mt19937 noise(7);
  size_t sample = 0;
  for (size_t chunk = 0; chunk < s.chunks.size(); ++chunk) {
    uint32_t perChunk = 0;
    for (const auto& [first, n] : s.runs)
      if (first <= chunk + 1) perChunk = n;
    uint64_t at = s.chunks[chunk];
    for (uint32_t i = 0; i < perChunk && sample < s.sizes.size(); ++i, ++sample) {
      const uint32_t size = s.sizes[sample];
      if (at + size > d.size()) return false;
      if (damaged(static_cast<int>(sample)))
        for (uint64_t b = at + size / 4; b < at + size; ++b) d[b] = static_cast<uint8_t>(noise());
      at += size;
    }
  }
  WriteAll(to, d);
  return sample == s.sizes.size();
}

struct Folder {
  fs::path dir = fs::temp_directory_path() / ("gst_damaged_file_test_" + std::to_string(getpid()));
  Folder() { fs::create_directories(dir); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

struct LogLines {
  std::mutex m;
  std::vector<std::string> lines;
  LogLines() {
    plat::SetDebugSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(m);
      lines.emplace_back(l);
    });
  }
  ~LogLines() { plat::SetDebugSink({}); }
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(m);
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

// A builder whose compositor checks every picture handed to it against the file's own.
struct CheckingPlayer {
  std::shared_ptr<CheckingWizard> wizard = std::make_shared<CheckingWizard>();
  MediaBuilder b;
  CheckingPlayer() {
    wizard->frameOf = TexturedFrame;
    CompositorFactory f;
    f.createWizard = [this] { return wizard; };
    b.SetCompositorFactory(f);
    b.SetGraphFactory(CreateGstGraphFactory());
    EXPECT_EQ(b.Initialize(std::make_shared<gstest::FakeWindow>()), S_OK);
  }
  ~CheckingPlayer() { b.DeleteAllSource(); }
};

// Files of the codecs owners' files carry most, with a key frame every second. Not here:
// MPEG-4 part 2 (the files GStreamer's encoder and MP4 muxer make mark no key frame) and
// B-frames (a damaged B-frame may decode without the decoder seeing anything wrong).
struct Codec {
  const char* what;
  const char* encoder;  // encoder and muxer, after the raw frames
};
const Codec kCodecs[] = {
    {"H.264", "x264enc speed-preset=ultrafast key-int-max=25 bframes=0 ! h264parse ! mp4mux"},
};

bool MakeSoundFile(const Codec& codec, const fs::path& to) {
  return MakeCodedVideo(std::string(codec.encoder) + " ! filesink location=" + to.string(), TexturedFrame);
}

TEST(DamagedFile, DamagedPicturesNeverReachTheWallAndTheFilePlaysOn) {
  ASSERT_TRUE(InitMedia(TL_PLUGIN_DIR));
  Folder folder;
  // Two key frames and a picture in the middle of a group: the pictures after each up to
  // the next key frame are decoded from a damaged one.
  const std::set<int> hit = {kGop, 2 * kGop + 12, 4 * kGop};
  constexpr int kWatched = 6 * kGop;  // frames played of each file
  for (const Codec& codec : kCodecs) {
    SCOPED_TRACE(codec.what);
    const fs::path sound = folder.dir / "sound.mp4";
    const fs::path damaged = folder.dir / "damaged.mp4";
    ASSERT_TRUE(MakeSoundFile(codec, sound));
    ASSERT_TRUE(DamageFrames(sound, damaged, [&](int n) { return hit.count(n) != 0; }));

    LogLines log;
    CheckingPlayer p;
    DWORD id = 0;
    ASSERT_EQ(p.b.AddSource(damaged.string(), id, 0, false, 100), S_OK);
    CheckingSink& sink = *p.wizard->Sink(id);
    ASSERT_TRUE(SUCCEEDED(p.b.Play(id)));
    // Counted, not timed: the file plays past its damage however slowly a busy PC decodes it.
    std::vector<Seen> got;
    ASSERT_TRUE(WaitFor(
        [&] {
          std::vector<Seen> more = sink.Take();
          got.insert(got.end(), more.begin(), more.end());
          return p.b.IsComplete(id) || (!got.empty() && got.back().code >= kWatched);
        },
        120));
    p.b.DeleteAllSource();

    int broken = 0;
    std::string which;  // the broken pictures, as the frame each shows and how far it is off
    std::set<int> shown;
    for (const Seen& s : got) {
      if (s.diff < 0 || s.diff > kWholeMaxDiff) {
        if (++broken <= 5) which += " " + std::to_string(s.code) + ":" + std::to_string(static_cast<int>(s.diff));
      } else {
        shown.insert(s.code);
      }
    }
    EXPECT_EQ(broken, 0) << broken << " of " << got.size() << " pictures handed to the wall were broken (" << which
                         << "), " << shown.size() << " whole ones";
    // Every group of pictures the damage left alone is shown: the file played on after
    // each damaged picture. (A busy PC may skip a late frame or two.)
    for (int gop = 0; gop < kWatched / kGop; ++gop) {
      bool damagedGop = false;
      for (int n : hit) damagedGop |= n / kGop == gop;
      if (damagedGop) continue;
      auto from = shown.lower_bound(gop * kGop);
      EXPECT_TRUE(from != shown.end() && *from < (gop + 1) * kGop) << "nothing shown of the group from frame " << gop * kGop;
    }
    EXPECT_EQ(log.Count("damaged pictures"), 1);
  }
}

// A file with no whole picture in it is refused at its build or shows nothing of itself:
// never a concealed picture.
TEST(DamagedFile, FileWithNoWholePictureShowsNone) {
  ASSERT_TRUE(InitMedia(TL_PLUGIN_DIR));
  Folder folder;
  const fs::path sound = folder.dir / "sound.mp4";
  ASSERT_TRUE(MakeSoundFile(kCodecs[0], sound));
  const std::vector<uint8_t> bytes = ReadAll(sound);
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> make;
  } cases[] = {
      {"every picture damaged", [&](const fs::path& to) { return DamageFrames(sound, to, [](int) { return true; }); }},
      {"empty", [&](const fs::path& to) { WriteAll(to, {}); return true; }},
      {"cut in half", [&](const fs::path& to) {
         WriteAll(to, std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = folder.dir / "bad.mp4";
    ASSERT_TRUE(c.make(file));
    CheckingPlayer p;
    DWORD id = 0;
    if (FAILED(p.b.AddSource(file.string(), id, 0, false, 100))) continue;  // refused
    CheckingSink& sink = *p.wizard->Sink(id);
    ASSERT_TRUE(SUCCEEDED(p.b.Play(id)));
    // Two seconds of the file played, or its end.
    LONGLONG pos = 0;
    ASSERT_TRUE(WaitFor([&] { return p.b.IsComplete(id) || (p.b.GetCurrentPosition(id, &pos) == S_OK && pos > 20000000); }, 60));
    std::vector<Seen> got = sink.Take();
    int broken = 0;
    for (const Seen& s : got) broken += s.diff < 0 || s.diff > kWholeMaxDiff;
    EXPECT_EQ(broken, 0) << broken << " broken pictures of " << got.size() << " handed to the wall";
  }
}

}  // namespace
}  // namespace graphsmith::damagedfile
