// The multi-view detector's pyramid and step-mode plan, its planes and codes, the model-file
// reader on good and bad files, the merge across views and the 1024-record caps.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "MultiViewFaceDetector.h"

namespace {

using mvfd::BuildWidthList;
using mvfd::LevelHeight;
using mvfd::PlanParts;

TEST(MultiViewPyramid, WidthsPartsAndHeightsFor864) {
  const std::vector<int> widths = BuildWidthList(864, 20, 330, 3);
  EXPECT_EQ(widths, (std::vector<int>{691, 580, 487, 409, 343, 288, 241, 202, 169, 141, 118, 99, 83, 69, 57, 47, 41}));
  for (int w : widths) {
    EXPECT_EQ(LevelHeight(864, 486, w), static_cast<int>((((486 << 15) / 864) * int64_t{w}) >> 15)) << w;
  }
  EXPECT_EQ(LevelHeight(864, 486, 691), 388);

  const auto parts = PlanParts(widths, 864, 486, 6);
  std::vector<std::vector<int>> partWidths;
  for (const auto& part : parts) {
    std::vector<int> ws;
    for (int level : part) {
      ws.push_back(widths[level]);
    }
    partWidths.push_back(ws);
  }
  EXPECT_EQ(partWidths, (std::vector<std::vector<int>>{
                            {691}, {580}, {487}, {409}, {343, 47, 41}, {288, 241, 202, 169, 141, 118, 99, 83, 69, 57}}));

  // The crop check's pyramid, a level step of 0 for unknown levels, and no division by a zero
  // maximum or part count.
  EXPECT_EQ(BuildWidthList(100, 40, 60, 101), (std::vector<int>{39, 31, 26}));
  EXPECT_EQ(BuildWidthList(864, 20, 330, 0).at(1), (19660 * 691) >> 15);
  EXPECT_FALSE(BuildWidthList(864, 0, 0, 3).empty());
  EXPECT_EQ(PlanParts(widths, 864, 486, 0).size(), 1u);
}

TEST(MultiViewPyramid, PlanesAndCodes) {
  // A bright pixel on a dark 5 x 5 image: the grey plane copies it, the difference planes see
  // it in the 2 x 2 blocks it belongs to, and each neighbour's code points at it.
  std::vector<uint8_t> img(25, 10);
  img[2 * 5 + 2] = 200;
  std::vector<uint16_t> planes(3 * 25);
  mvfd::ComputePlanes(img.data(), 5, 5, planes.data());
  EXPECT_EQ(planes[2 * 5 + 2], 200);
  EXPECT_EQ(planes[25 + 2 * 5 + 2], 2 * 190);  // horizontal difference at (2, 2)
  EXPECT_EQ(planes[50 + 3 * 5 + 3], 2 * 190);  // vertical difference at (3, 3)
  EXPECT_EQ(planes[25 + 0 * 5 + 2], 0);        // row 0 is not computed
  EXPECT_EQ(planes[25 + 1 * 5 + 1], 0);        // a block without the bright pixel

  std::vector<uint8_t> codes(3 * 25, 0xEE);
  mvfd::ComputeCodes(planes.data(), 5, 5, codes.data());
  // Code (r, c) is the pattern of pixel (c + 1, r + 1); the bright pixel is at (2, 2).
  struct Case {
    int r, c;
    uint8_t code;
  } cases[] = {{0, 0, 1 << 4}, {0, 1, 1 << 5}, {0, 2, 1 << 6}, {1, 2, 1 << 7},
               {2, 2, 1 << 0}, {2, 1, 1 << 1}, {2, 0, 1 << 2}, {1, 0, 1 << 3}, {1, 1, 0}};
  for (const Case& k : cases) {
    EXPECT_EQ(codes[k.r * 5 + k.c], k.code) << k.r << "," << k.c;
  }
  EXPECT_EQ(codes[3 * 5 + 0], 0);  // rows past h - 3 are written 0
  EXPECT_EQ(codes[0 * 5 + 4], 0);

  // Random images against the definitions, pixel by pixel: rows of codes shorter than, just as
  // long as and longer than the blocks computed together, with and without a partial last block.
  const std::pair<int, int> sizes[] = {{37, 23}, {17, 19}, {18, 20}, {24, 17}, {64, 21}, {57, 32}};
  for (const auto& size : sizes) {
    const int w = size.first, h = size.second;
    std::vector<uint8_t> rnd(w * h);
    uint32_t state = 12345;
    for (auto& v : rnd) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<uint8_t>(state >> 24);
    }
    std::vector<uint16_t> p(3 * w * h);
    std::vector<uint8_t> k(3 * w * h, 0xEE);
    mvfd::ComputePlanes(rnd.data(), w, h, p.data());
    mvfd::ComputeCodes(p.data(), w, h, k.data());
    auto I = [&](int x, int y) { return int{rnd[y * w + x]}; };
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const bool inside = x >= 1 && y >= 1;
        const int hd = inside ? 2 * std::abs(I(x, y) + I(x, y - 1) - I(x - 1, y - 1) - I(x - 1, y)) : 0;
        const int vd = inside ? 2 * std::abs(I(x, y) + I(x - 1, y) - I(x - 1, y - 1) - I(x, y - 1)) : 0;
        ASSERT_EQ(p[y * w + x], I(x, y));
        ASSERT_EQ(p[w * h + y * w + x], hd) << w << ": " << x << "," << y;
        ASSERT_EQ(p[2 * w * h + y * w + x], vd) << w << ": " << x << "," << y;
      }
    }
    const int dx[8] = {-1, 0, 1, 1, 1, 0, -1, -1}, dy[8] = {-1, -1, -1, 0, 1, 1, 1, 0};
    for (int plane = 0; plane < 3; ++plane) {
      const uint16_t* q = p.data() + plane * w * h;
      for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
          int code = 0;
          if (r <= h - 3 && c <= w - 3) {
            for (int b = 0; b < 8; ++b) {
              code |= (q[(r + 1) * w + c + 1] < q[(r + 1 + dy[b]) * w + c + 1 + dx[b]]) << b;
            }
          }
          ASSERT_EQ(k[plane * w * h + r * w + c], code) << w << ": " << plane << ":" << c << "," << r;
        }
      }
    }
  }
}

// Model files: 18 stages of (count, threshold, count x 274 bytes).
std::vector<uint8_t> ModelBytes(const std::vector<int>& counts, uint16_t pos = 0) {
  std::vector<uint8_t> out;
  auto i32 = [&](int32_t v) {
    for (int k = 0; k < 4; ++k) {
      out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
    }
  };
  for (int count : counts) {
    i32(count);
    i32(-1000);
    for (int c = 0; c < std::max(count, 0); ++c) {
      for (int k = 0; k < 9; ++k) {
        out.push_back(static_cast<uint8_t>(pos & 0xFF));
        out.push_back(static_cast<uint8_t>(pos >> 8));
      }
      for (int t = 0; t < 256; ++t) {
        out.push_back(10);
      }
    }
  }
  return out;
}

class ModelFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("mvfd_models_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(int view, const std::vector<uint8_t>& bytes) {
    std::ofstream(dir_ / mvfd::kModelFiles[view], std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string Folder() const { return dir_.string() + "/"; }
  std::filesystem::path dir_;
};

TEST_F(ModelFolder, MinimalFileLoadsAndBadFilesAreRefused) {
  const std::vector<int> ones(18, 1);
  const std::vector<uint8_t> minimal = ModelBytes(ones);
  ASSERT_EQ(minimal.size(), 5076u);
  for (int v = 0; v < 3; ++v) {
    Write(v, minimal);
  }
  CMultiViewFaceDetector det;
  EXPECT_EQ(det.Initialize(1, 0, Folder()), 1);
  ASSERT_NE(det.View(1), nullptr);
  EXPECT_EQ(det.View(1)->stages[17].count, 1);
  EXPECT_EQ(det.View(1)->stages[17].threshold, -1000);
  // The front model alone when half profiles are off.
  EXPECT_EQ(det.Initialize(0, 0, Folder()), 1);
  EXPECT_EQ(det.View(1), nullptr);

  std::vector<int> over = ones;
  over[17] = 2;  // declares one classifier more than the file holds
  std::vector<uint8_t> overDeclared = ModelBytes(over);
  overDeclared.resize(minimal.size());
  std::vector<int> negative = ones;
  negative[4] = -1;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"truncated", std::vector<uint8_t>(minimal.begin(), minimal.end() - 1)},
      {"header cut", std::vector<uint8_t>(minimal.begin(), minimal.begin() + 5070)},
      {"over-declared", overDeclared},
      {"negative count", ModelBytes(negative)},
      {"huge count", [&] {
         auto b = minimal;
         b[0] = b[1] = b[2] = 0xFF;
         b[3] = 0x7F;
         return b;
       }()},
      {"sample outside the window", ModelBytes(ones, 768)},
      {"empty", {}},
  };
  for (const auto& b : bad) {
    Write(1, b.bytes);
    EXPECT_EQ(det.Initialize(1, 0, Folder()), 0) << b.name;
    EXPECT_EQ(det.Detect(minimal.data(), 60, 60, 20, 60, 3), 0) << b.name;
  }
  // A file larger than any model is refused unread, even when it starts with a good one.
  Write(1, minimal);
  std::filesystem::resize_file(dir_ / mvfd::kModelFiles[1], std::uintmax_t{256} << 20);
  EXPECT_EQ(det.Initialize(1, 0, Folder()), 0) << "oversized";
  Write(1, minimal);
  EXPECT_EQ(det.Initialize(1, 0, Folder()), 1);
  // The front model is always needed; the side ones only with half profiles.
  std::filesystem::remove(dir_ / mvfd::kModelFiles[1]);
  EXPECT_EQ(det.Initialize(1, 0, Folder()), 0);
  EXPECT_EQ(det.Initialize(0, 0, Folder()), 1);
  std::filesystem::remove(dir_ / mvfd::kModelFiles[0]);
  EXPECT_EQ(det.Initialize(0, 0, Folder()), 0);
}

TEST_F(ModelFolder, PassAllModelScansEveryLevelAndStepModeReportsOnTheSixthCall) {
  // Thresholds of -1000 pass every window: each level yields hits and merging makes faces.
  const std::vector<uint8_t> minimal = ModelBytes(std::vector<int>(18, 1));
  for (int v = 0; v < 3; ++v) {
    Write(v, minimal);
  }
  CMultiViewFaceDetector det;
  ASSERT_EQ(det.Initialize(1, 0, Folder()), 1);
  std::vector<uint8_t> frame(160 * 120);
  for (size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  }
  const int whole = det.Detect(frame.data(), 160, 120, 20, 120, 7);
  EXPECT_GT(whole, 0);
  EXPECT_EQ(det.Widths(), BuildWidthList(160, 20, 120, 0)) << "level 7 scans as level 0";
  MV_FACE_RECORD r;
  EXPECT_TRUE(det.GetFace(0, r));
  EXPECT_FALSE(det.GetFace(whole, r));
  EXPECT_FALSE(det.GetFace(-1, r));

  ASSERT_EQ(det.StartCycle(frame.data(), 160, 120, 20, 120, 6, 3), 6);
  for (int cycle = 0; cycle < 2; ++cycle) {
    for (int part = 0; part < 5; ++part) {
      EXPECT_EQ(det.Step(), 0);
    }
    EXPECT_GT(det.Step(), 0);
  }
  // ResetCycle starts again at part 0.
  det.Step();
  det.ResetCycle();
  for (int part = 0; part < 5; ++part) {
    EXPECT_EQ(det.Step(), 0);
  }
  EXPECT_GT(det.Step(), 0);

  // A full detection with other sizes replaces the set-up: step mode waits for a new cycle.
  det.Detect(frame.data(), 160, 120, 40, 100, 1);
  EXPECT_EQ(det.Step(), 0);
  EXPECT_EQ(det.StartCycle(frame.data(), 160, 120, 20, 120, 6, 3), 6);
  for (int part = 0; part < 5; ++part) {
    EXPECT_EQ(det.Step(), 0);
  }
  EXPECT_GT(det.Step(), 0);
}

MV_FACE_RECORD Box(int x, int y, int w, int view, int score = 500, uint16_t members = 3) {
  MV_FACE_RECORD r;
  r.x1 = x;
  r.y1 = y;
  r.x2 = x + w;
  r.y2 = y + w;
  r.score = score;
  r.members = members;
  r.view = static_cast<uint8_t>(view);
  return r;
}

TEST(MultiViewScan, FirstStageOfAnySizeKeepsTheGridPointsAtItsThreshold) {
  // A first stage of 1, 4, 6 or 9 code look-ups with random tables and its threshold near the
  // middle; every later stage adds 10 and passes. Each grid point that reaches the threshold
  // yields the four hits of its 2 x 2 cell, scored first stage + 17 x 10.
  const int w = 64, h = 40, n = w * h;  // a level height the aspect gives exactly
  uint32_t state = 99;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::vector<uint8_t> codes(3 * n);
  for (auto& c : codes) {
    c = static_cast<uint8_t>(next());
  }
  const std::vector<uint16_t> planes(3 * n, 7);  // window stages compare equal samples: code 0
  for (int firstCount : {1, 4, 6, 9}) {
    std::vector<uint16_t> pos(firstCount);
    std::vector<std::vector<int8_t>> tables(firstCount, std::vector<int8_t>(256));
    std::vector<uint8_t> bytes;
    auto i32 = [&](int32_t v) {
      for (int k = 0; k < 4; ++k) {
        bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k)));
      }
    };
    i32(firstCount);
    i32(0);
    for (int c = 0; c < firstCount; ++c) {
      // Any plane, row and column 0..13: where the code images are written.
      pos[c] = static_cast<uint16_t>((next() % 3) * 256 + (next() % 14) * 16 + next() % 14);
      for (int k = 0; k < 9; ++k) {
        bytes.push_back(static_cast<uint8_t>(pos[c] & 0xFF));
        bytes.push_back(static_cast<uint8_t>(pos[c] >> 8));
      }
      for (auto& t : tables[c]) {
        t = static_cast<int8_t>(static_cast<int>(next() % 41) - 20);
        bytes.push_back(static_cast<uint8_t>(t));
      }
    }
    const std::vector<uint8_t> rest = ModelBytes(std::vector<int>(17, 1));
    bytes.insert(bytes.end(), rest.begin(), rest.end());

    CViewCascade view;
    ASSERT_TRUE(mvfd::ParseModel(bytes.data(), bytes.size(), view.stages));
    view.Configure(0, 12, 1, 0);
    view.BuildTables({w}, w, h, view.levels);
    view.ScanLevel(planes.data(), codes.data(), w, h, 1 << 15, view.levels[0]);

    std::vector<MV_FACE_RECORD> expected;
    for (int y = 1; y < h - 16; y += 2) {
      for (int x = 1; x < w - 16; x += 2) {
        int score = 0;
        for (int c = 0; c < firstCount; ++c) {
          const int plane = pos[c] >> 8, row = (pos[c] >> 4) & 15, col = pos[c] & 15;
          score += tables[c][codes[plane * n + (y + row) * w + x + col]];
        }
        if (score < 0) {
          continue;
        }
        for (int i = 0; i < 2; ++i) {
          for (int j = 0; j < 2; ++j) {
            expected.push_back(Box(x + j, y + i, 16, 0, score + 170, 1));
          }
        }
      }
    }
    ASSERT_GT(expected.size(), 40u);
    ASSERT_LT(expected.size(), 4u * 24 * 12);
    for (size_t i = 0; i < std::min(expected.size(), view.hits.size()); ++i) {
      const MV_FACE_RECORD& a = view.hits[i];
      const MV_FACE_RECORD& b = expected[i];
      ASSERT_EQ(std::tie(a.x1, a.y1, a.x2, a.y2, a.score), std::tie(b.x1, b.y1, b.x2, b.y2, b.score))
          << firstCount << " in the first stage, hit " << i;
    }
    ASSERT_EQ(view.hits.size(), expected.size()) << firstCount << " in the first stage";
  }
}

TEST(MultiViewMerge, SideFaceBesideFrontMergesIntoASquaredFrontFace) {
  {
    // A left face over a front face of the same person: one front face, the larger width,
    // anchored at the front box's top-left corner.
    std::vector<MV_FACE_RECORD> list = {Box(100, 100, 60, 0, 300, 4), Box(110, 105, 70, 1, 900, 5)};
    CMultiViewFaceDetector::MergeAcrossViews(list, 864, 486);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].view, 0);
    EXPECT_EQ(list[0].x1, 100);
    EXPECT_EQ(list[0].y1, 100);
    EXPECT_EQ(list[0].x2, 170);
    EXPECT_EQ(list[0].y2, 170);
    EXPECT_EQ(list[0].members, 9);
  }
  {
    // Side first in the list, right view: anchored at the top-right corner and clipped.
    std::vector<MV_FACE_RECORD> list = {Box(800, 445, 70, 2, 900, 5), Box(790, 440, 60, 0, 300, 4)};
    CMultiViewFaceDetector::MergeAcrossViews(list, 864, 486);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].view, 0);
    EXPECT_EQ(list[0].x1, 850 - 70);
    EXPECT_EQ(list[0].x2, 850);
    EXPECT_EQ(list[0].y1, 440);
    EXPECT_EQ(list[0].y2, 485);
  }
  {
    // Two fronts: the higher score stays with both member counts; apart boxes both stay.
    std::vector<MV_FACE_RECORD> list = {Box(100, 100, 60, 0, 300, 4), Box(105, 100, 60, 0, 400, 2),
                                        Box(400, 100, 60, 1, 300, 4)};
    CMultiViewFaceDetector::MergeAcrossViews(list, 864, 486);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].score, 400);
    EXPECT_EQ(list[0].members, 6);
    EXPECT_EQ(list[1].x1, 400);
  }
  {
    // Suppression: a side face removes a similar-width neighbour with fewer members within its
    // extended box; a front face removes a much smaller face inside it.
    std::vector<MV_FACE_RECORD> list = {Box(100, 100, 60, 1, 300, 9), Box(150, 110, 55, 2, 300, 4),
                                        Box(400, 100, 100, 0, 300, 4), Box(420, 120, 40, 1, 300, 20),
                                        Box(700, 100, 50, 0, 300, 4)};
    CMultiViewFaceDetector::SuppressAcrossViews(list, 864, 486);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].x1, 100);
    EXPECT_EQ(list[1].x1, 400);
    EXPECT_EQ(list[2].x1, 700);
  }
}

TEST(MultiViewMerge, HitListsAndTheCombinedListKeep1024) {
  CViewCascade view;
  view.Configure(0, 12, 1, 0);
  for (int i = 0; i < 1100; ++i) {
    view.AddHit(Box(20 * (i % 40), 20 * (i / 40), 16, 0, i, 1));
  }
  ASSERT_EQ(view.hits.size(), 1024u);
  EXPECT_EQ(view.hits.back().score, 1099);  // each further hit replaced the last
  EXPECT_EQ(view.hits[1022].score, 1022);

  const std::vector<MV_FACE_RECORD> merged = view.MergeHits();
  EXPECT_EQ(merged.size(), 1024u);
  std::vector<MV_FACE_RECORD> combined;
  EXPECT_EQ(CMultiViewFaceDetector::AppendCapped(combined, merged), 1024);
  EXPECT_EQ(CMultiViewFaceDetector::AppendCapped(combined, merged), 0);
  EXPECT_EQ(combined.size(), 1024u);
  CMultiViewFaceDetector::MergeAcrossViews(combined, 864, 486);
  combined.insert(combined.end(), merged.begin(), merged.begin() + 76);
  CMultiViewFaceDetector::SuppressAcrossViews(combined, 864, 486);
  EXPECT_LE(combined.size(), 1024u);
}

}  // namespace
