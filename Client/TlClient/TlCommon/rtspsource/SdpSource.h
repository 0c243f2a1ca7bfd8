#pragma once
// Where an RTP session's description comes from: an http:// URL (one GET) or a file.
#include <cstddef>
#include <string>

namespace rtspsource {

// The most a description may hold; a longer body or file is refused.
constexpr size_t kMaxSdpBytes = 1 << 20;

// The body of one GET; empty when the server cannot be reached, answers other than 2xx,
// or sends more than kMaxSdpBytes. The cause goes to the debug output only.
std::string HttpGet(const std::string& url);

// The description a URL names: fetched over HTTP when it begins with "http://" (case
// ignored), else the whole file at that path; empty when it cannot be had.
std::string FetchSdpText(const std::string& url);

}  // namespace rtspsource
