/*
 * Pins the frontal detector's planning arithmetic, box tests and call order to fixed numbers. The
 * pyramid and cluster tests use the core alone and pass it only sizes and boxes, no pixels. The
 * last two tests drive the whole detector on flat grey images: Initialize must come before Detect,
 * and an accepted StartCycle before Step.
 */
#include <gtest/gtest.h>

#include <vector>

#include "FrontalFaceDetector.h"

namespace {

TEST(FrontalPyramid, ScaleListsAndLevelHeightsOf864x486) {
  CFrontalCascadeCore core;
  struct Case {
    int level;
    std::vector<int> sizes;
  };
  const std::vector<int> level3 = {791, 664, 557, 467, 392, 329, 276, 231, 194, 162, 136,
                                   114, 95,  79,  66,  55,  46,  38,  31,  26,  21};
  const std::vector<int> level0 = {791, 474, 284, 170, 101, 60, 35};
  // Levels outside 0..3 are clamped: -5 behaves as 0 and 7 as 3.
  const Case cases[] = {{3, level3}, {0, level0}, {-5, level0}, {7, level3}};
  for (const Case& c : cases) {
    core.SetLevel(c.level);
    EXPECT_EQ(core.BuildScaleList(864, 486, 24, 500), c.sizes) << "level " << c.level;
  }
  // Level 100 is not clamped to 3 but has its own step. Steps are fractions of 32768, so 27853 is
  // 0.85 and 27523 is 0.84: 791 x 27523 / 32768 = 664.4, cut to the 664 in level3.
  core.SetLevel(100);
  EXPECT_EQ(core.ScaleStep(), 27853);
  core.SetLevel(3);
  EXPECT_EQ(core.ScaleStep(), 27523);

  // Level height is 0.5625 x size; sizes 38 and below give 24 rows or fewer and are skipped.
  struct Level {
    int size, width, height;
  };
  // Heights are cut, not rounded: 791 x 0.5625 = 444.9 gives 444.
  for (const Level l : {Level{791, 791, 444}, Level{46, 46, 25}, Level{38, 38, 21}, Level{35, 35, 19}}) {
    int w = 0, h = 0;
    CFrontalCascadeCore::LevelSize(864, 486, l.size, w, h);
    EXPECT_EQ(w, l.width);
    EXPECT_EQ(h, l.height) << l.size;
  }
  // A portrait image scales its height to the size.
  int w = 0, h = 0;
  CFrontalCascadeCore::LevelSize(486, 864, 791, w, h);
  EXPECT_EQ(w, 444);
  EXPECT_EQ(h, 791);
}

TEST(FrontalPyramid, SixPartPlanOf864x486) {
  CFrontalCascadeCore core;
  ASSERT_EQ(core.PlanCycle(864, 486, 6, 10), 6);
  // The six largest sizes open the parts in falling order and smaller ones join the later parts.
  // Part 0 costs 360000 pixels with one size, part 3 only 222976 with nine.
  const std::vector<std::vector<int>> expected = {
      {800}, {700}, {634}, {564, 136, 122, 112, 105, 100, 80, 60, 45}, {501, 305, 254, 212, 177, 154}, {451, 407, 366}};
  ASSERT_EQ(core.Parts().size(), expected.size());
  for (size_t j = 0; j < expected.size(); ++j) {
    EXPECT_EQ(core.Parts()[j].sizes, expected[j]) << "part " << j;
    int cost = 0;
    for (int size : expected[j]) {
      int w = 0, h = 0;
      CFrontalCascadeCore::LevelSize(864, 486, size, w, h);
      cost += w * h;
    }
    EXPECT_EQ(core.Parts()[j].cost, cost) << "part " << j;
  }
  EXPECT_EQ(core.Parts()[0].cost, 800 * 450);
  EXPECT_EQ(core.Parts()[5].cost, 451 * 253 + 407 * 228 + 366 * 205);

  // Ten sizes or fewer always plan five parts; a request outside 5..10 is brought inside.
  EXPECT_EQ(core.PlanCycle(200, 120, 6, 10), 5);
  EXPECT_EQ(core.PlanCycle(864, 486, 0, 10), 5);
  EXPECT_EQ(core.PlanCycle(864, 486, 40, 10), 10);
}

TEST(FrontalClusters, OverlapAndCentreTests) {
  struct Case {
    FACE_BOX a, b;
    bool overlaps, centred;
  };
  // One centre inside the other box is enough: in the fourth row b's centre (35, 35) lies within
  // a. In the last row both centres, (25, 25) and (50, 25), sit on an edge, so neither counts.
  const Case cases[] = {
      // Shrunk by 2 x 50 / 5 = 20 on each side: [20,30] against [30,40] touches.
      {{0, 0, 50, 50}, {10, 10, 60, 60}, true, true},
      {{0, 0, 50, 50}, {11, 0, 61, 50}, false, true},
      {{0, 0, 50, 50}, {60, 60, 100, 100}, false, false},
      // Centre (25, 25) on the edge of the other box is not strictly inside.
      {{0, 0, 50, 50}, {25, 25, 45, 45}, false, true},
      {{0, 0, 50, 50}, {25, 0, 75, 50}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CFrontalCascadeCore::OverlapsShrunk(c.a, c.b), c.overlaps) << c.b.x1 << "," << c.b.y1;
    EXPECT_EQ(CFrontalCascadeCore::CentreInside(c.a, c.b), c.centred) << c.b.x1 << "," << c.b.y1;
  }
}

TEST(FrontalDetector, RefusesUninitialisedOversizeAndOutOfRange) {
  CFrontalFaceDetector det;
  std::vector<uint8_t> img(1921 * 1080, 100);
  EXPECT_EQ(det.Detect(img.data(), 864, 486, 864, 24, 500, 3), -1);
  EXPECT_EQ(det.Step(), -1);
  ASSERT_EQ(det.Initialize(20), 1);
  EXPECT_EQ(det.Step(), -1);  // no image stored
  EXPECT_EQ(det.Detect(img.data(), 1921, 1080, 1921, 24, 500, 3), -1);
  // A refused cycle returns 0 parts, not -1, and stores no image, so the next Step still fails.
  EXPECT_EQ(det.StartCycle(img.data(), 1921, 1080, 6, 10), 0);
  EXPECT_EQ(det.Step(), -1);
  // The result 1 means that the scan ran, not that a face was found.
  EXPECT_EQ(det.Detect(img.data(), 1920, 1080, 1920, 24, 500, 3), 1);
  EXPECT_EQ(det.GetFaceCount(), 0);
  int x = 0, y = 0, w = 0, h = 0;
  EXPECT_FALSE(det.GetFace(0, x, y, w, h));
  EXPECT_FALSE(det.GetFace(-1, x, y, w, h));
  EXPECT_FALSE(det.GetFace(30, x, y, w, h));
  det.Release();
  EXPECT_EQ(det.Detect(img.data(), 864, 486, 864, 24, 500, 3), -1);
}

TEST(FrontalDetector, StepModeReportsOnlyAtTheLastPart) {
  CFrontalFaceDetector det;
  det.Initialize(20);
  std::vector<uint8_t> img(864 * 486, 90);
  ASSERT_EQ(det.StartCycle(img.data(), 864, 486, 6, 10), 6);
  // Thirteen calls cover two full cycles and the first part of a third, showing that Step wraps to
  // 0 without another StartCycle.
  for (int call = 0; call < 13; ++call) {
    EXPECT_EQ(det.Step(), call % 6);
  }
}

}  // namespace
