/*
 * Checks the skin layout arithmetic with fixed inputs and exact expected results: slicing images,
 * placing slices, mouse states, caption buttons, resizing, window shape and skin file lookup.
 * Rectangles read left, top, right, bottom, and neighbours share an edge value, so right and
 * bottom lie one past the last pixel. Most checks need no setup, but the mouse steps share one
 * variable and must run in order, and the path lookup needs a real file in a temporary folder.
 */
#include "SkinGeometry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Slots run left to right, then top to bottom, so this marks the top three. It serves both as a
// complete one-row strip and as a three-row frame with its lower rows missing.
constexpr std::array<bool, 9> kRow{true, true, true, false, false, false, false, false, false};
constexpr std::array<bool, 9> kGrid{true, true, true, true, true, true, true, true, true};

// Keeps the order of the blits, so comparing the result checks their count and drawing order as
// well as their positions. Source rectangles are dropped and not compared.
std::vector<SkinRect> Dests(const std::vector<skinkit::SliceBlit>& blits) {
  std::vector<SkinRect> out;
  for (const auto& b : blits) out.push_back(b.dest);
  return out;
}

TEST(SkinGeometryTest, SliceSourcesCutRowsOfThree) {
  const auto one = skinkit::SliceSources(90, 30, 1);
  EXPECT_EQ(one[0], (SkinRect{0, 0, 30, 30}));
  EXPECT_EQ(one[2], (SkinRect{60, 0, 90, 30}));
  // With one row, the slots after the third stay empty rectangles.
  EXPECT_TRUE(one[3].Empty());
  // Truncating division: 61 x 31 in three rows gives 20 x 10 slices.
  const auto nine = skinkit::SliceSources(61, 31, 3);
  EXPECT_EQ(nine[4], (SkinRect{20, 10, 40, 20}));
  // The last slice ends at 60 x 30, so the odd pixel column and row of the 61 x 31 image belong to
  // no slice.
  EXPECT_EQ(nine[8], (SkinRect{40, 20, 60, 30}));
}

TEST(SkinGeometryTest, SliceLayoutTable) {
  struct Case {
    const char* name;
    SkinRect dest;
    int rows, w, h;
    // A shorter initialiser such as {true} leaves the remaining slots false.
    std::array<bool, 9> present;
    // An empty list means that nothing may be drawn.
    std::vector<SkinRect> want;
  };
  // In the squeezed row, two 30-px caps would use up all 60 px, so each slice gets 60 / 3 = 20. In
  // the button case, slices are 60 / 3 = 20 by 30 / 3 = 10, and the destination starts at x = 10,
  // so the middle column runs from 30 to 190.
  const Case cases[] = {
      {"one row squeezed: caps shrink to a third and span the height", {0, 0, 60, 40}, 1, 90, 30, kRow,
       {{0, 0, 20, 40}, {20, 0, 40, 40}, {40, 0, 60, 40}}},
      {"nine slices keep 30-px corners", {0, 0, 300, 200}, 3, 90, 90, kGrid,
       {{0, 0, 30, 30}, {30, 0, 270, 30}, {270, 0, 300, 30},
        {0, 30, 30, 170}, {30, 30, 270, 170}, {270, 30, 300, 170},
        {0, 170, 30, 200}, {30, 170, 270, 200}, {270, 170, 300, 200}}},
      {"a 200 x 40 button from 60 x 30 images keeps 20-px caps", {10, 5, 210, 45}, 3, 60, 30, kGrid,
       {{10, 5, 30, 15}, {30, 5, 190, 15}, {190, 5, 210, 15},
        {10, 15, 30, 35}, {30, 15, 190, 35}, {190, 15, 210, 35},
        {10, 35, 30, 45}, {30, 35, 190, 45}, {190, 35, 210, 45}}},
      {"one image is stretched whole", {0, 0, 50, 20}, 1, 10, 10, {true}, {{0, 0, 50, 20}}},
      {"two slices draw nothing", {0, 0, 50, 20}, 1, 90, 30, {true, true}, {}},
      {"an empty destination draws nothing", {5, 5, 5, 20}, 1, 90, 30, kRow, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dests(skinkit::LayoutSlices(c.dest, c.rows, 3, c.w, c.h, c.present)), c.want) << c.name;
  }
  // Nine-slice state whose lower rows are missing: the grid stops after the top row.
  const auto blits = skinkit::LayoutSlices({0, 0, 300, 200}, 3, 3, 90, 90, kRow);
  // Must stop the test on a mismatch, because the next line indexes the third blit.
  ASSERT_EQ(blits.size(), 3u);
  EXPECT_EQ(blits[2].dest, (SkinRect{270, 0, 300, 30}));
  // Six slices are neither a strip nor a frame.
  std::array<bool, 9> six = kGrid;
  six[3] = six[4] = six[5] = false;
  EXPECT_TRUE(skinkit::LayoutSlices({0, 0, 300, 200}, 3, 3, 90, 90, six).empty());
}

TEST(SkinGeometryTest, HoverAndPressStates) {
  struct Step {
    uint32_t message;
    bool inside;
    // No value means the message leaves the state alone, which differs from asking for the normal
    // state.
    std::optional<int> want;
    int outsideAfter;
  };
  // leave state 0; outside starts 1
  const Step steps[] = {
      {SM_MOUSEMOVE, true, std::nullopt, 1},  {SM_MOUSEHOVER, true, kStateHover, 0},
      {SM_LBUTTONDOWN, true, kStatePressed, 0}, {SM_LBUTTONUP, true, kStateHover, 0},
      {SM_LBUTTONDBLCLK, true, kStatePressed, 0}, {SM_LBUTTONUP, false, kStateNormal, 0},
      {SM_MOUSELEAVE, false, kStateNormal, 1}, {SM_KEYDOWN, true, std::nullopt, 1},
  };
  // Carried from step to step and updated by the call: hovering clears it and only the leave
  // message sets it again. Releasing the button outside gives the normal state but leaves it at 0.
  int outside = 1;
  for (const auto& s : steps) {
    EXPECT_EQ(skinkit::NextMouseState(s.message, s.inside, kStateNormal, outside), s.want) << std::hex << s.message;
    EXPECT_EQ(outside, s.outsideAfter) << std::hex << s.message;
  }
  // Leaving returns the state passed as third argument, so a disabled control stays disabled.
  EXPECT_EQ(skinkit::NextMouseState(SM_MOUSELEAVE, false, kStateDisabled, outside), kStateDisabled);
}

TEST(SkinGeometryTest, CaptionButtonRow) {
  const std::array<std::pair<int, int>, 3> sizes{{{28, 22}, {30, 22}, {32, 20}}};
  // All three buttons of the default flags 0x24 / 0x0E on a 700-wide dialog.
  auto all = skinkit::LayOutCaptionButtons(700, 0x0E, sizes);
  // The row ends at 700 - 5 = 695 and is 28 + 30 + 32 = 90 wide, so it starts at 605. The area's
  // bottom is 20 even though the buttons reach 23 and 21.
  EXPECT_EQ(all.area, (SkinRect{605, 1, 695, 20}));
  EXPECT_EQ(all.button[0], (SkinRect{605, 1, 633, 23}));
  EXPECT_EQ(all.button[1], (SkinRect{633, 1, 663, 23}));
  EXPECT_EQ(all.button[2], (SkinRect{663, 1, 695, 21}));
  // 0x26 / 0x08: the close button alone, 5 px from the right edge, at y = 1.
  auto close = skinkit::LayOutCaptionButtons(700, 0x08, sizes);
  EXPECT_EQ(close.area, (SkinRect{663, 1, 695, 20}));
  // Buttons left out get empty rectangles and take no width from the row.
  EXPECT_TRUE(close.button[0].Empty());
  EXPECT_TRUE(close.button[1].Empty());
  EXPECT_EQ(close.button[2], (SkinRect{663, 1, 695, 21}));
  EXPECT_EQ(700 - close.button[2].right, 5);
}

TEST(SkinGeometryTest, ResizeBandsAndMinimumSize) {
  const SkinRect w{100, 100, 500, 400};
  struct Hit {
    int x, y, edge;
  };
  // Codes 0 to 3 are left, right, top and bottom; 4 to 7 are the corners clockwise from top left;
  // -1 is no edge. The band covers both sides of the border: x = 96 still counts, x = 90 does not.
  for (const Hit& h : {Hit{100, 250, 0}, Hit{499, 250, 1}, Hit{300, 103, 2}, Hit{300, 397, 3}, Hit{101, 101, 4},
                       Hit{503, 97, 5}, Hit{500, 400, 6}, Hit{96, 403, 7}, Hit{300, 250, -1}, Hit{90, 250, -1}}) {
    EXPECT_EQ(skinkit::HitResizeEdge(w, h.x, h.y), h.edge) << h.x << "," << h.y;
  }
  // The left edge of a 400-wide dialog dragged to 250 px from its right edge: the width
  // stays 300 and the right side moves out.
  EXPECT_EQ(skinkit::DragResizeEdge(w, 0, 250, 250, 300, 300), (SkinRect{250, 100, 550, 400}));
  // The bottom right corner follows the pointer while left and top stay put; 520 x 600 is above
  // the 300 x 300 minimum.
  EXPECT_EQ(skinkit::DragResizeEdge(w, 6, 620, 700, 300, 300), (SkinRect{100, 100, 620, 700}));
}

TEST(SkinGeometryTest, TopCornersOnlyAreRounded) {
  const auto region = skinkit::TopRoundedRegion(700, 460);
  // The region is a list of rectangles, and a point belongs to it if any one of them contains it.
  auto inside = [&](int x, int y) {
    for (const auto& r : region) {
      if (r.Contains(x, y)) return true;
    }
    return false;
  };
  EXPECT_FALSE(inside(1, 1));
  EXPECT_FALSE(inside(698, 1));
  EXPECT_TRUE(inside(350, 1));
  EXPECT_TRUE(inside(1, 40));
  EXPECT_TRUE(inside(1, 458));    // bottom corners stay square
  EXPECT_TRUE(inside(698, 458));
  EXPECT_FALSE(inside(0, 200));   // the outer pixel is cut all round
  EXPECT_FALSE(inside(350, 459));
}

TEST(SkinGeometryTest, SkinPathsBelowTheProgramFolder) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path base = fs::path(::testing::TempDir()) / ("skinpaths" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "Skin" / "Cam");
  // The temporary stream closes at the end of this statement, so the file exists before the
  // lookups start.
  std::ofstream(base / "Skin" / "Cam" / "dotted_line.png") << "x";
  const fs::path want = base / "Skin" / "Cam" / "dotted_line.png";
  // Backslashes, a leading dot or backslash and different letter case must all find the same file,
  // even where file names are case-sensitive.
  for (const char* name : {"Skin\\Cam\\dotted_line.png", "skin\\Cam\\dotted_line.png", ".\\skin\\cam\\dotted_line.png",
                           "\\SKIN\\Cam\\dotted_line.png", "Skin/Cam/DOTTED_LINE.png"}) {
    EXPECT_EQ(skinkit::ResolveSkinPath(base, name), want) << name;
  }
  // A path from the root is taken as it is; a missing file keeps the plain join.
  EXPECT_EQ(skinkit::ResolveSkinPath(base, "/opt/x/a.png"), fs::path("/opt/x/a.png"));
  // Backslashes become folder separators even when nothing is found.
  EXPECT_EQ(skinkit::ResolveSkinPath(base, "Skin\\Admin\\none.png"), base / "Skin/Admin/none.png");
  fs::remove_all(base);
}

}  // namespace
