#pragma once
// A session description read into its subsessions, as the receivers set them up.
#include <string_view>
#include <vector>

#include "rtspsource/MediaTypes.h"

namespace rtspsource {

// Every media section of an SDP text; false (and nothing) for a text that is no description.
// Codec names are upper-cased; static payload types without an rtpmap get their codec.
bool ParseSdp(std::string_view text, std::vector<SubsessionInfo>* out);

// The URL of a subsession's control attribute against the session's base URL: an absolute
// one as it stands, "*" or none the base itself, a relative one appended to the base.
std::string ControlUrl(const std::string& base, const std::string& control);

// The audio and video subsessions only.
std::vector<SubsessionInfo> AudioVideo(const std::vector<SubsessionInfo>& all);

}  // namespace rtspsource
