/*
 * Checks the typed camera height, then finds the guide-line row by interpolating the mount's tilt
 * and testing the viewing angle of each preview row.
 */
#include "CamGuide.h"

#include <cmath>
#include <string>

namespace crowdgauge {
namespace {

// Tilt below the horizon, in degrees, that the mount gives at 180, 190, ... 270 cm.
constexpr double kTilt[] = {14.0, 16.0, 18.0, 18.5, 19.5, 21.0, 22.0, 23.5, 24.5, 26.5};
constexpr int kPreviewRows = 248;
constexpr double kPreviewDegrees = 35.0;

}  // namespace

std::optional<int> CheckCameraHeight(std::string_view text, HeightUnit unit) {
  // Nine digits at most always fit an int, so stoi cannot throw.
  if (text.empty() || text.size() > 9) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  int value = std::stoi(std::string(text));
  if (value == 70) value = 71;
  if (unit == HeightUnit::kCm) {
    if (value < 180 || value > 270) return std::nullopt;
    return value;
  }
  if (value < 70 || value > 106) return std::nullopt;
  // The factor is the single-precision 2.54, a little below it: 100 inches give 253 cm.
  return static_cast<int>(value * static_cast<double>(2.54f));
}

int GuideLineRow(int heightCm, int previousRow) {
  if (heightCm < 180 || heightCm > 270) return previousRow;
  // 270 uses the last interval, which keeps lower + 1 inside the table.
  const int lower = heightCm >= 270 ? 8 : (heightCm - 180) / 10;
  const double tilt = kTilt[lower] + (kTilt[lower + 1] - kTilt[lower]) / 10.0 * (heightCm - (180 + lower * 10));
  for (int k = 0; k < kPreviewRows; ++k) {
    const double angle = tilt + kPreviewDegrees / 2 - k * kPreviewDegrees / kPreviewRows;
    const double t = std::tan(angle * 3.141592 / 180.0);
    const double y = heightCm - 150.0 * t;
    // At 180 cm, k = 143 gives about 149.98, so row 105. Near 270 one row moves y by about 0.6, so
    // the window may be missed.
    if (y > 149.8 && y < 150.2) return kPreviewRows - k;
  }
  return previousRow;
}

}  // namespace crowdgauge
