// The wizard's height check and guide line: the entry rules in both units, and every
// height's guide row against a computation of the mounting geometry done here on its own.
#include <gtest/gtest.h>

#include <cmath>

#include "CamGuide.h"

namespace {

using crowdgauge::CheckCameraHeight;
using crowdgauge::GuideLineRow;
using crowdgauge::HeightUnit;

TEST(CamGuide, HeightEntryInBothUnits) {
  struct Case {
    const char* text;
    HeightUnit unit;
    int cm;  // 0: refused
  } cases[] = {
      {"180", HeightUnit::kCm, 180}, {"250", HeightUnit::kCm, 250},    {"270", HeightUnit::kCm, 270},
      {"179", HeightUnit::kCm, 0},   {"271", HeightUnit::kCm, 0},      {"2a0", HeightUnit::kCm, 0},
      {"", HeightUnit::kCm, 0},      {"-200", HeightUnit::kCm, 0},     {" 200", HeightUnit::kCm, 0},
      {"70", HeightUnit::kCm, 0},    {"99999999999", HeightUnit::kCm, 0},
      {"70", HeightUnit::kInches, 180},  // taken as 71
      {"71", HeightUnit::kInches, 180}, {"100", HeightUnit::kInches, 253},  // the factor is a little below 2.54
      {"106", HeightUnit::kInches, 269}, {"69", HeightUnit::kInches, 0},  {"107", HeightUnit::kInches, 0},
      {"180", HeightUnit::kInches, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.unit == HeightUnit::kCm ? " cm" : " in"));
    auto got = CheckCameraHeight(c.text, c.unit);
    if (c.cm == 0) EXPECT_FALSE(got.has_value());
    else EXPECT_EQ(got, std::optional<int>(c.cm));
  }
}

// The row seeing the point 150 cm in front of the camera at 150 cm height: that point lies
// atan((h - 150) / 150) below the horizon; rows are 35/248 degrees apart, the bottom one
// tilt + 17.5 degrees down. Searched from the bottom, the first row within 0.2 cm wins.
int ReferenceRow(int h, int previous) {
  const double tilts[] = {14.0, 16.0, 18.0, 18.5, 19.5, 21.0, 22.0, 23.5, 24.5, 26.5, 26.5};
  const int i = (h - 180) / 10;
  const double tilt = tilts[i] + (tilts[i + 1] - tilts[i]) * ((h - 180) % 10) / 10.0;
  for (int row = 248; row >= 1; --row) {
    const double down = tilt + 17.5 - (248 - row) * (35.0 / 248.0);
    const double heightSeen = h - 150.0 * std::tan(down * 3.141592 / 180.0);
    if (std::fabs(heightSeen - 150.0) < 0.2) return row;
  }
  return previous;
}

TEST(CamGuide, GuideRowForEveryHeight) {
  EXPECT_EQ(GuideLineRow(180, 100), 105);
  EXPECT_EQ(GuideLineRow(200, 100), 127);
  EXPECT_EQ(GuideLineRow(250, 100), 196);
  EXPECT_EQ(GuideLineRow(269, 100), 210);
  EXPECT_EQ(GuideLineRow(217, 123), 123);  // no row within 0.2 cm: the previous one stays
  int misses = 0;
  for (int h = 180; h <= 270; ++h) {
    SCOPED_TRACE(h);
    EXPECT_EQ(GuideLineRow(h, -1), ReferenceRow(h, -1));
    if (GuideLineRow(h, -1) == -1) ++misses;
  }
  EXPECT_LT(misses, 91);  // most heights find a row
}

}  // namespace
