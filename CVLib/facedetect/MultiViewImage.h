// Image routines and layout of the multi-view face detector, shared with the face kit's
// model writer: the window and model-file constants, the pyramid widths and step-mode plan, the
// grey and difference planes and their local binary pattern codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mvfd {

constexpr int kStages = 18;
constexpr int kClassifierBytes = 274;
constexpr int kStageHeaderBytes = 8;
constexpr int kWindow = 16;
constexpr int kWindowSamples = 3 * kWindow * kWindow;
constexpr int kMaxRecords = 1024;
constexpr int kMaxWidths = 30;
constexpr int kViewFront = 0;
constexpr int kViewLeft = 1;
constexpr int kViewRight = 2;
extern const char* const kModelFiles[3];

inline uint16_t ClassifierPos(const uint8_t* c, int k) { return static_cast<uint16_t>(c[2 * k] | (c[2 * k + 1] << 8)); }

// Height of a pyramid level of the given width.
int LevelHeight(int width, int height, int levelWidth);

// Widths of the pyramid for an image width and face range at a level (at most 30).
std::vector<int> BuildWidthList(int width, int minFace, int maxFace, int level);

// The levels (indices into widths) of each step-mode part.
std::vector<std::vector<int>> PlanParts(const std::vector<int>& widths, int width, int height, int parts);

// Grey plane and the two difference planes of a level (3 x w x h values).
void ComputePlanes(const uint8_t* img, int w, int h, uint16_t* planes);
// Local binary pattern codes of the three planes (3 x w x h bytes); rows and columns the codes
// do not reach are written 0.
void ComputeCodes(const uint16_t* planes, int w, int h, uint8_t* codes);

}  // namespace mvfd
