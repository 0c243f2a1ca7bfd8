// The user's own content: which files of a folder the wall plays, and the check of a round
// on pixels, which must tell a wall on one frame of the user's video from one whose PCs are
// a frame or two apart, with the captures made as a player makes them (its quarter of the
// picture on its screen, squeezed into a 640 x 480 JPEG between bars).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <walldemo/Content.h>
#include <walldemo/Demo.h>

#include "CaptureOf.h"

namespace fs = std::filesystem;
using namespace walldemo;

namespace {

using namespace capturetest;

// A short video made by GStreamer's test source, as a user's camera or editor would hand it
// over: no frame codes, only pictures.
bool MakeUserVideo(const fs::path& file, const std::string& pattern, int w, int h, int frames) {
  const std::string cmd = "gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(frames) + " " + pattern +
                          " ! video/x-raw,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
                          ",framerate=25/1 ! videoconvert ! x264enc speed-preset=ultrafast bframes=0 key-int-max=25 ! "
                          "h264parse ! mp4mux ! filesink location='" + file.string() + "' > /dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 && fs::file_size(file) > 0;
}

// A user's picture of another shape than the wall's (4:3), stretched over it by the player.
Image UserPicture() {
  Image img{800, 600, std::vector<uint8_t>(800 * 600 * 3)};
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      uint8_t* p = img.At(x, y);
      const bool ring = (((x - 400) * (x - 400) + (y - 300) * (y - 300)) / 3000) % 2 == 0;
      p[0] = static_cast<uint8_t>(x * 255 / 800);
      p[1] = ring ? 220 : 30;
      p[2] = static_cast<uint8_t>(y * 255 / 600);
    }
  return img;
}

// The whole wall's picture of frame n of a video, at the stitched wall's size.
std::vector<Image> WallFrames(const fs::path& video) {
  std::vector<Image> frames;
  int64_t ns = 0;
  bool cut = false;
  std::string err;
  DecodeVideo(
      video, kVideoW, kVideoH, 100,
      [&](const uint8_t* rgb) {
        frames.push_back(Image{kVideoW, kVideoH, std::vector<uint8_t>(rgb, rgb + kVideoW * kVideoH * 3)});
      },
      &ns, &cut, &err);
  return frames;
}

// The picture stretched over the wall (nearest sample).
Image Stretched(const Image& pic) {
  Image wall{kVideoW, kVideoH, std::vector<uint8_t>(kVideoW * kVideoH * 3)};
  for (int y = 0; y < kVideoH; ++y)
    for (int x = 0; x < kVideoW; ++x) std::copy_n(pic.At(x * pic.w / kVideoW, y * pic.h / kVideoH), 3, wall.At(x, y));
  return wall;
}

}  // namespace

TEST(ContentCheckTest, FolderGivesThePlayableFilesInOrderAndRoundsAreJudgedOnPixels) {
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  const fs::path dir = scratch.dir / "mine", content = scratch.dir / "content";
  fs::create_directories(dir);
  // A video whose every part moves (colour bars scrolling 12 pixels a frame), a picture,
  // and what the player does not play: a text, a "video" that is not one, a hidden file.
  ASSERT_TRUE(MakeUserVideo(dir / "b holiday.MP4", "pattern=smpte horizontal-speed=12", 640, 360, 40));
  ASSERT_TRUE(WritePng(dir / "a poster.png", UserPicture()));
  std::ofstream(dir / "notes.txt") << "not media";
  std::ofstream(dir / "c broken.mp4") << "not a video at all";
  std::ofstream(dir / ".hidden.mp4") << "x";
  UserContent uc;
  std::string err;
  ASSERT_TRUE(LoadUserContent(dir, content, &uc, &err)) << err;
  ASSERT_EQ(uc.items.size(), 2u);
  EXPECT_EQ(uc.origin[0], "a poster.png");
  EXPECT_EQ(uc.items[0].name, "media-01.png");
  EXPECT_FALSE(uc.items[0].video);
  EXPECT_EQ(uc.items[0].ms, kUserPictureMs);
  EXPECT_EQ(uc.items[1].name, "media-02.mp4");
  EXPECT_TRUE(uc.items[1].video);
  EXPECT_EQ(uc.items[1].ms, 1600);  // 40 frames at 25 fps
  EXPECT_EQ(uc.refs[1].frames.size(), 40u);
  EXPECT_TRUE(fs::exists(content / "media-02.mp4"));
  ASSERT_EQ(uc.notes.size(), 2u);
  EXPECT_NE(uc.notes[0].find("c broken.mp4: does not decode"), std::string::npos) << uc.notes[0];
  EXPECT_NE(uc.notes[1].find("notes.txt: not a video or picture"), std::string::npos) << uc.notes[1];

  const std::vector<Image> frames = WallFrames(dir / "b holiday.MP4");
  ASSERT_EQ(frames.size(), 40u);
  {
    // A video longer than the frames kept: the rest is not decoded, its length still known.
    int kept = 0;
    int64_t ns = 0;
    bool cut = false;
    ASSERT_TRUE(DecodeVideo(dir / "b holiday.MP4", 64, 36, 10, [&](const uint8_t*) { ++kept; }, &ns, &cut, &err)) << err;
    EXPECT_EQ(kept, 10);
    EXPECT_TRUE(cut);
    EXPECT_EQ(ns, 1'600'000'000);
  }
  const Image picture = Stretched(UserPicture());
  const Image black{kVideoW, kVideoH, std::vector<uint8_t>(kVideoW * kVideoH * 3, 0)};
  // What each PC shows: frame n of the video (>= 0), the picture (-1) or nothing (-2).
  struct Case {
    int shows[4];
    PixelRound::Verdict verdict;
    const char* why;
  } cases[] = {
      {{20, 20, 20, 20}, PixelRound::Verdict::InStep, ""},
      {{0, 0, 0, 0}, PixelRound::Verdict::InStep, ""},
      {{39, 39, 39, 39}, PixelRound::Verdict::InStep, ""},
      {{20, 20, 20, 21}, PixelRound::Verdict::Broken, "different frames"},  // one PC a frame ahead
      {{20, 19, 20, 20}, PixelRound::Verdict::Broken, "different frames"},  // one a frame behind
      {{20, 20, 22, 22}, PixelRound::Verdict::Broken, "different frames"},  // the bottom row two ahead
      {{-1, -1, -1, -1}, PixelRound::Verdict::InStep, ""},
      {{-1, -1, 20, -1}, PixelRound::Verdict::Broken, "different files"},
      {{20, 20, -2, 20}, PixelRound::Verdict::Broken, "PC 3 shows black"},
  };
  for (const Case& c : cases) {
    std::vector<Image> caps;
    for (int k = 0; k < 4; ++k) {
      const Image& whole = c.shows[k] >= 0 ? frames[c.shows[k]] : c.shows[k] == -1 ? picture : black;
      caps.push_back(CaptureOfScreen(QuarterOnScreen(whole, k, 640, 360), scratch.dir, "pc" + std::to_string(k)));
    }
    const PixelRound r = JudgeOnPixels(Stitch(caps), uc, {true, true, true, true}, false);
    const std::string said = std::to_string(c.shows[0]) + " " + std::to_string(c.shows[1]) + " " +
                             std::to_string(c.shows[2]) + " " + std::to_string(c.shows[3]) + ": " + r.Describe(uc);
    EXPECT_EQ(r.verdict, c.verdict) << said;
    EXPECT_NE(r.why.find(c.why), std::string::npos) << said;
    if (c.verdict == PixelRound::Verdict::InStep && c.shows[0] >= 0) {
      EXPECT_EQ(r.item, 1) << said;
      // The scrolling bars tell every PC's frame apart from its neighbours'.
      EXPECT_GE(r.Telling(), 3) << said;
      for (const auto& sh : r.shares) EXPECT_LE(std::abs(sh.frame - c.shows[0]), 1) << said;
    }
    if (c.verdict == PixelRound::Verdict::InStep && c.shows[0] == -1) {
      EXPECT_EQ(r.item, 0) << said;
    }
  }
  // A PC that gave no capture breaks the round.
  const PixelRound missing = JudgeOnPixels(Stitch({picture, picture, picture, Image{}}), uc, {true, true, true, false}, false);
  EXPECT_EQ(missing.verdict, PixelRound::Verdict::Broken);
  EXPECT_NE(missing.why.find("PC 4 gave no picture"), std::string::npos) << missing.why;
}

// The stitched captures of PCs showing, each, frame n of a video (>= 0), black (-1) or a
// flat grey (-2). Each wall is made once: a capture takes a while.
struct Walls {
  const std::vector<Image>& frames;
  fs::path scratch;
  std::map<std::string, Image> made;
  const Image& Of(const int (&shows)[4]);
};

Image WallOf(const std::vector<Image>& frames, const int (&shows)[4], const fs::path& scratch) {
  const Image black{kVideoW, kVideoH, std::vector<uint8_t>(kVideoW * kVideoH * 3, 0)};
  const Image grey{kVideoW, kVideoH, std::vector<uint8_t>(kVideoW * kVideoH * 3, 128)};
  std::vector<Image> caps;
  for (int k = 0; k < 4; ++k) {
    const Image& whole = shows[k] >= 0 ? frames[shows[k]] : shows[k] == -1 ? black : grey;
    caps.push_back(CaptureOfScreen(QuarterOnScreen(whole, k, 640, 360), scratch, "pc" + std::to_string(k)));
  }
  return Stitch(caps);
}

const Image& Walls::Of(const int (&shows)[4]) {
  const std::string key = std::to_string(shows[0]) + " " + std::to_string(shows[1]) + " " + std::to_string(shows[2]) +
                          " " + std::to_string(shows[3]);
  auto it = made.find(key);
  if (it == made.end()) it = made.emplace(key, WallOf(frames, shows, scratch)).first;
  return it->second;
}

// A wall that shows nothing of the user's files is broken, never "not judged", however
// long the files: a long video is kept whole for the check (in smaller pictures, and past
// their room every other frame), so a round anywhere in it is judged; black or a flat
// picture where the files show one is broken.
TEST(ContentCheckTest, WallShowingNothingOfTheFilesIsBrokenAndLongVideosAreKeptWhole) {
  Scratch scratch;
  const fs::path dir = scratch.dir / "mine";
  fs::create_directories(dir);
  // Bars scrolling 7 pixels a frame: no two of its 50 frames alike (they come round again
  // after 640 / 7 frames).
  ASSERT_TRUE(MakeUserVideo(dir / "long.mp4", "pattern=smpte horizontal-speed=7", 640, 360, 50));
  UserContent uc;
  std::string err;
  // Room for 10 frames at the full size: the video's 50 frames are kept in pictures of a
  // quarter the pixels (40 of those), and then every other one.
  ASSERT_TRUE(LoadUserContent(dir, scratch.dir / "content", &uc, &err, nullptr, false, 10)) << err;
  ASSERT_EQ(uc.refs.size(), 1u);
  const Reference& ref = uc.refs[0];
  EXPECT_EQ(ref.w, kRefW / 2);
  EXPECT_EQ(ref.h, kRefH / 2);
  EXPECT_EQ(ref.every, 2);
  EXPECT_EQ(ref.frames.size(), 25u);  // frames 0, 2, ... 48: the whole length
  EXPECT_NEAR(ref.frameMs, 40, 0.01);
  EXPECT_EQ(ref.KeptAt(48), 24u);
  EXPECT_EQ(ref.KeptAt(49), 24u);
  EXPECT_EQ(ref.KeptAt(37), 18u);
  const std::vector<Image> frames = WallFrames(dir / "long.mp4");
  ASSERT_EQ(frames.size(), 50u);
  struct Case {
    int shows[4];
    PixelRound::Verdict verdict;
    const char* why;
  } cases[] = {
      {{10, 10, 10, 10}, PixelRound::Verdict::InStep, ""},
      {{44, 44, 44, 44}, PixelRound::Verdict::InStep, ""},  // far past the room of the full size
      {{45, 45, 45, 45}, PixelRound::Verdict::InStep, ""},  // between two frames kept
      {{36, 36, 36, 42}, PixelRound::Verdict::Broken, "different frames"},
      {{-1, -1, -1, -1}, PixelRound::Verdict::Broken, "PC 1 shows black where the files show a picture"},
      {{30, 30, -1, 30}, PixelRound::Verdict::Broken, "PC 3 shows black"},
      {{-2, -2, -2, -2}, PixelRound::Verdict::Broken, "PC 1 shows a flat picture (grey level 128)"},
  };
  for (const Case& c : cases) {
    const PixelRound r = JudgeOnPixels(WallOf(frames, c.shows, scratch.dir), uc, {true, true, true, true}, false);
    const std::string said = std::to_string(c.shows[0]) + " " + std::to_string(c.shows[1]) + " " +
                             std::to_string(c.shows[2]) + " " + std::to_string(c.shows[3]) + ": " + r.Describe(uc);
    EXPECT_EQ(r.verdict, c.verdict) << said;
    EXPECT_NE(r.why.find(c.why), std::string::npos) << said;
    if (c.verdict == PixelRound::Verdict::InStep) {
      EXPECT_GE(r.Telling(), 2) << said;
      // Frame numbers of the video, not of the frames kept.
      for (const auto& sh : r.shares) EXPECT_LE(std::abs(sh.frame * ref.every - c.shows[0]), 2) << said;
    }
  }
}

// A wall frozen on one frame is in step with itself in every round: the rounds one after the
// other tell it, as the file moved on between them and the PCs' pictures did not.
TEST(ContentCheckTest, FrozenWallIsBrokenAcrossRounds) {
  Scratch scratch;
  const fs::path dir = scratch.dir / "mine";
  fs::create_directories(dir);
  ASSERT_TRUE(MakeUserVideo(dir / "moving.mp4", "pattern=smpte horizontal-speed=12", 640, 360, 40));
  UserContent uc;
  std::string err;
  ASSERT_TRUE(LoadUserContent(dir, scratch.dir / "content", &uc, &err)) << err;
  const std::vector<Image> frames = WallFrames(dir / "moving.mp4");
  ASSERT_EQ(frames.size(), 40u);
  // Rounds in the order of their wall instants: what the PCs show, and the verdict.
  struct Round {
    int atMs;
    int shows[4];
    PixelRound::Verdict verdict;
    const char* why;
  } rounds[] = {
      {0, {5, 5, 5, 5}, PixelRound::Verdict::InStep, ""},
      {500, {5, 5, 5, 5}, PixelRound::Verdict::Broken, "PC 1 frozen: the same picture as 500 ms before (frame 5)"},
      {1000, {30, 30, 30, 30}, PixelRound::Verdict::InStep, ""},  // moved on
      {1040, {30, 30, 30, 30}, PixelRound::Verdict::InStep, ""},  // a frame later: may be the same
      {1400, {39, 39, 39, 39}, PixelRound::Verdict::InStep, ""},
      {2400, {39, 39, 39, 39}, PixelRound::Verdict::InStep, ""},  // past its end: the last frame stays
      {2900, {20, 20, 20, 20}, PixelRound::Verdict::InStep, ""},  // the next pass of the file
      {3400, {20, 20, 20, 20}, PixelRound::Verdict::Broken, "frozen"},
  };
  FreezeWatch watch;
  Walls walls{frames, scratch.dir, {}};
  for (const Round& c : rounds) {
    const Image& wall = walls.Of(c.shows);
    PixelRound r = JudgeOnPixels(wall, uc, {true, true, true, true}, false);
    watch.Check(wall, static_cast<int64_t>(c.atMs) * 1'000'000, uc, false, &r);
    const std::string said = std::to_string(c.atMs) + " ms, frame " + std::to_string(c.shows[0]) + ": " + r.Describe(uc);
    EXPECT_EQ(r.verdict, c.verdict) << said;
    EXPECT_NE(r.why.find(c.why), std::string::npos) << said;
  }
  // Bars that scroll their whole width in 20 frames: the last frame, which stays after the
  // end, looks like frame 19, from which the file would have moved on. Only a picture that
  // no frame explains standing still is frozen.
  ASSERT_TRUE(MakeUserVideo(dir / "round.mp4", "pattern=smpte horizontal-speed=32", 640, 360, 40));
  fs::remove(dir / "moving.mp4");
  UserContent round;
  ASSERT_TRUE(LoadUserContent(dir, scratch.dir / "content2", &round, &err)) << err;
  const std::vector<Image> again = WallFrames(dir / "round.mp4");
  ASSERT_EQ(again.size(), 40u);
  FreezeWatch watch2;
  const int last[4] = {39, 39, 39, 39};
  const Image wall = WallOf(again, last, scratch.dir);
  for (int atMs : {0, 500, 1000}) {
    PixelRound r = JudgeOnPixels(wall, round, {true, true, true, true}, false);
    watch2.Check(wall, static_cast<int64_t>(atMs) * 1'000'000, round, false, &r);
    EXPECT_EQ(r.verdict, PixelRound::Verdict::InStep) << atMs << " ms: " << r.Describe(round);
  }
}

// A video that stands still cannot show whether the PCs are in step: its rounds are not
// judged either way.
TEST(ContentCheckTest, StillVideoIsNotJudged) {
  Scratch scratch;
  const fs::path dir = scratch.dir / "mine";
  fs::create_directories(dir);
  ASSERT_TRUE(MakeUserVideo(dir / "still.mp4", "pattern=checkers-8", 640, 360, 20));
  UserContent uc;
  std::string err;
  ASSERT_TRUE(LoadUserContent(dir, scratch.dir / "content", &uc, &err)) << err;
  const std::vector<Image> frames = WallFrames(dir / "still.mp4");
  ASSERT_EQ(frames.size(), 20u);
  std::vector<Image> caps;
  for (int k = 0; k < 4; ++k)
    caps.push_back(CaptureOfScreen(QuarterOnScreen(frames[k == 3 ? 12 : 10], k, 640, 360), scratch.dir));
  const PixelRound r = JudgeOnPixels(Stitch(caps), uc, {true, true, true, true}, false);
  EXPECT_EQ(r.verdict, PixelRound::Verdict::NotJudged) << r.Describe(uc);
}

// The run's pictures are PNG files that read back as written.
TEST(ContentCheckTest, PngWrittenReadsBackTheSame) {
  Scratch scratch;
  const Image img = UserPicture();
  ASSERT_TRUE(WritePng(scratch.dir / "p.png", img));
  EXPECT_FALSE(fs::exists(scratch.dir / "p.png.part"));
  const std::optional<Image> back = ReadPng(scratch.dir / "p.png");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->w, img.w);
  EXPECT_EQ(back->h, img.h);
  EXPECT_TRUE(back->rgb == img.rgb);
}
