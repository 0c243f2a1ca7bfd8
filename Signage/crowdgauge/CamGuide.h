#pragma once
// The camera wizard's arithmetic: the installer's height entry turned into centimetres,
// and the preview row on which a point 150 cm away at 150 cm above the floor shows.
#include <optional>
#include <string_view>

namespace crowdgauge {

enum class HeightUnit { kCm, kInches };

// The height in cm for the entry text, or nothing when the entry is refused: digits only,
// 180-270 cm or 70-106 inches (70 is taken as 71, so 70 inches give 180 cm).
std::optional<int> CheckCameraHeight(std::string_view text, HeightUnit unit);

// The guide-line row (1-248) of the 440 x 248 preview for a camera heightCm above the
// floor (180-270); previousRow when no row qualifies.
int GuideLineRow(int heightCm, int previousRow);

}  // namespace crowdgauge
