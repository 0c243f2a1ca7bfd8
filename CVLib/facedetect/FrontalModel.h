// The built-in frontal cascade: 684 census look-ups in cascade order. The tables are compiled
// in from a source the face kit generates at build time; no model file is read.
#pragma once

#include <cstdint>

namespace frontal_model {

constexpr int kWeakCount = 684;
constexpr int kCodeCount = 511;
constexpr int kWindowWidth = 22;
constexpr int kWindowHeight = 24;
constexpr int kStageCount = 4;
constexpr int kStageSizes[kStageCount] = {24, 50, 170, 440};
constexpr int kStageThresholds[kStageCount] = {1609, 1942, 2904, 7122};

// Column (1..20) and row (1..22) of each look-up inside the window, and its 511-entry table.
extern const uint8_t x[kWeakCount];
extern const uint8_t y[kWeakCount];
extern const uint8_t lut[kWeakCount][kCodeCount];

}  // namespace frontal_model
