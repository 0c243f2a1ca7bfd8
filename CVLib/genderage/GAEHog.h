// The gender and age engine's gradient-orientation descriptor: the same descriptor as the
// pose tracker's, set up for the 64 x 80 aligned face and described at integer key points.
#pragma once

#include <headpose/PEHog.h>

constexpr int GAE_FEATURE_WINDOW_SIZE = PE_FEATURE_WINDOW_SIZE;
constexpr int GAE_HOG_FVSIZE = PE_FVSIZE;

class CGAEHogFeatureCls : public CPEHogFeatureCls {};
