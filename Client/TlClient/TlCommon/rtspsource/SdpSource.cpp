/*
 * Gets the text of a description by an HTTP GET through libcurl or from a local file, as the
 * beginning of the URL decides. Both ways gather the text in memory under the same size limit and
 * answer every failure they detect with an empty string, leaving the cause in the debug output.
 * Append sits between curl and HttpGet: it collects the body and records when the limit ended the
 * transfer.
 */
#include "rtspsource/SdpSource.h"

#include <curl/curl.h>

#include <fstream>
#include <mutex>

#include "platform/DebugOut.h"
#include "rtspsource/MediaTypes.h"
#include "rtspsource/RtspDialogue.h"

namespace rtspsource {

namespace {

constexpr long kTimeoutMs = 5000;

struct Body {
  std::string text;
  bool tooLong = false;
};

size_t Append(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * count;
  if (body->text.size() + n > kMaxSdpBytes) {
    body->tooLong = true;
    return 0;  // ends the transfer
  }
  body->text.append(data, n);
  return n;
}

}  // namespace

std::string HttpGet(const std::string& url) {
  static std::once_flag once;
  // The global set-up must be complete before a handle is used, so threads that arrive together
  // wait for the first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    plat::DebugOut("GetResponse - Out of memory\n");
    return {};
  }
  Body body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Dravik HTTP Client");
  // A description is only ever fetched over HTTP, also after a redirect.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Keeps curl from using signals for its time-outs, which does not work well with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kTimeoutMs);
  // A server that stops sending for the time-out ends the transfer.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // This option counts in seconds: 5000 / 1000 gives 5.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kTimeoutMs / 1000);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  const std::string shown = RedactedUrl(url);
  // Tested before rc, because a transfer ended by Append also sets an error there, with a less
  // exact text.
  if (body.tooLong) {
    plat::DebugPrintf("HttpGet: %s sends more than %zu bytes\n", shown.c_str(), kMaxSdpBytes);
    return {};
  }
  if (rc != CURLE_OK) {
    plat::DebugPrintf("HttpGet: %s: %s\n", shown.c_str(), curl_easy_strerror(rc));
    return {};
  }
  // An error page is no description.
  if (status < 200 || status > 299) {
    plat::DebugPrintf("HttpGet: %s answers %ld\n", shown.c_str(), status);
    return {};
  }
  return std::move(body.text);
}

std::string FetchSdpText(const std::string& url) {
  if (BeginsWithNoCase(url, "http://")) return HttpGet(url);
  std::ifstream in(url, std::ios::binary);
  if (!in) {
    plat::DebugPrintf("RTPStreamReceiver: cannot read %s\n", url.c_str());
    return {};
  }
  std::string text;
  char chunk[8192];
  // The last read usually comes up short and fails, yet gcount tells what it brought. A file of
  // 10000 bytes arrives as 8192 and then 1808.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxSdpBytes) {
      plat::DebugPrintf("RTPStreamReceiver: %s is longer than a description\n", url.c_str());
      return {};
    }
  }
  return text;
}

}  // namespace rtspsource
