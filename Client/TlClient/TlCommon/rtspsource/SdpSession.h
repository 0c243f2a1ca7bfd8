#pragma once
// A session description read into its subsessions, as the receivers set them up.
#include <string_view>
#include <vector>

#include "rtspsource/MediaTypes.h"

namespace rtspsource {

// Every media section of an SDP text; false (and nothing) for a text that is no description.
// Codec names are upper-cased; static payload types without an rtpmap get their codec.
bool ParseSdp(std::string_view text, std::vector<SubsessionInfo>* out);

// The audio and video subsessions only.
std::vector<SubsessionInfo> AudioVideo(const std::vector<SubsessionInfo>& all);

}  // namespace rtspsource
