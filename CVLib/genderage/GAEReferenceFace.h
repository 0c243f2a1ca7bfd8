// The grey levels of the reference face the lighting is matched to (64 x 80, rows of 64);
// only its histogram matters. Generated at build time from a rendered face.
#pragma once

constexpr int kGAEReferenceFaceSize = 64 * 80;
extern const float kGAEReferenceFace[kGAEReferenceFaceSize];
