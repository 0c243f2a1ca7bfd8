/*
 * Runs an RTSP session as blocking request and answer pairs. Each public command takes the mutex
 * and goes through Exchange, which sends, repeats once with credentials after a 401, and records
 * the session id and time-out for the requests that follow. The connection is opened by the first
 * request that needs it and dropped when receiving fails, so a later command reconnects. Options
 * decides whether Pause may be sent and which request serves as keep-alive, and Play starts the
 * keep-alive schedule that KeepAliveTick works through.
 */
#include "rtspsource/RtspDialogue.h"

#include <gst/rtsp/rtsp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/DebugOut.h"

namespace rtspsource {

namespace {

constexpr const char* kUserAgent = "KWENA_RTSP_CLIENT";
constexpr int kDefaultSessionTimeout = 60;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// key=value pairs of a challenge, values unquoted.
std::map<std::string, std::string> ChallengeParams(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
    size_t eq = text.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = Lower(text.substr(i, eq - i));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    i = eq + 1;
    std::string value;
    // A quoted value runs to its closing quote and may contain commas: realm="a,b", nonce="c"
    // gives realm a,b and nonce c. If the closing quote is missing, parsing stops and the pairs
    // found so far are kept.
    if (i < text.size() && text[i] == '"') {
      size_t end = text.find('"', i + 1);
      if (end == std::string::npos) break;
      value = text.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      size_t end = text.find(',', i);
      value = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? text.size() : end;
    }
    out[key] = value;
  }
  return out;
}

}  // namespace

std::string RedactedUrl(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t hostStart = scheme + 3;
  size_t pathStart = url.find('/', hostStart);
  size_t at = url.rfind('@', pathStart == std::string::npos ? std::string::npos : pathStart);
  if (at == std::string::npos || at < hostStart) return url;
  return url.substr(0, hostStart) + url.substr(at + 1);
}

RtspDialogue::RtspDialogue(std::string url, std::string user, std::string password, int waitMs, Clock clock)
    : url_(std::move(url)), user_(std::move(user)), password_(std::move(password)), waitMs_(waitMs),
      clock_(clock ? std::move(clock) : Clock(SteadyMs)) {
  // The URL is parsed here only for its parts; Connect parses it again. If parsing fails,
  // requestUri_ stays empty, and Connect takes that as a sign to refuse.
  GstRTSPUrl* u = nullptr;
  if (gst_rtsp_url_parse(url_.c_str(), &u) == GST_RTSP_OK && u != nullptr) {
    if (u->user != nullptr && *u->user != '\0') {
      user_ = u->user;
      password_ = u->passwd != nullptr ? u->passwd : "";
    }
    host_ = u->host != nullptr ? u->host : "";
    // The request URI leaves out user name and password, so they do not travel in the request
    // line.
    gchar* req = gst_rtsp_url_get_request_uri(u);
    requestUri_ = req != nullptr ? req : "";
    g_free(req);
    gst_rtsp_url_free(u);
  }
}

RtspDialogue::~RtspDialogue() {
  if (conn_ != nullptr) {
    gst_rtsp_connection_close(conn_);
    gst_rtsp_connection_free(conn_);
  }
}

bool RtspDialogue::AdoptSocket(int fd) {
  std::lock_guard<std::recursive_mutex> lock(m_);
  GSocket* socket = g_socket_new_from_fd(fd, nullptr);
  if (socket == nullptr) return false;
  GstRTSPConnection* conn = nullptr;
  GstRTSPResult r = gst_rtsp_connection_create_from_socket(socket, "127.0.0.1", 0, nullptr, &conn);
  // The connection holds its own reference to the socket, so the local one is released whether or
  // not creation worked.
  g_object_unref(socket);
  if (r != GST_RTSP_OK) return false;
  if (conn_ != nullptr) {
    gst_rtsp_connection_close(conn_);
    gst_rtsp_connection_free(conn_);
  }
  conn_ = conn;
  return true;
}

bool RtspDialogue::Connect() {
  // An open or adopted connection is reused; only a null conn_ leads to a new one. Each failure
  // below leaves conn_ null again, so the next command can retry.
  if (conn_ != nullptr) return true;
  GstRTSPUrl* u = nullptr;
  if (requestUri_.empty() || gst_rtsp_url_parse(url_.c_str(), &u) != GST_RTSP_OK) {
    plat::DebugPrintf("RtspDialogue: not an RTSP URL: %s\n", RedactedUrl(url_).c_str());
    return false;
  }
  GstRTSPResult r = gst_rtsp_connection_create(u, &conn_);
  gst_rtsp_url_free(u);
  if (r != GST_RTSP_OK) {
    conn_ = nullptr;
    return false;
  }
  if (gst_rtsp_connection_connect_usec(conn_, static_cast<gint64>(waitMs_) * 1000) != GST_RTSP_OK) {
    plat::DebugPrintf("RtspDialogue: cannot connect to %s\n", RedactedUrl(url_).c_str());
    gst_rtsp_connection_free(conn_);
    conn_ = nullptr;
    return false;
  }
  return true;
}

RtspDialogue::Answer RtspDialogue::ExchangeOnce(int method, const std::string& uri,
                                                const std::vector<std::pair<std::string, std::string>>& headers) {
  Answer a;
  if (!Connect()) return a;
  GstRTSPMessage* req = nullptr;
  if (gst_rtsp_message_new_request(&req, static_cast<GstRTSPMethod>(method), uri.c_str()) != GST_RTSP_OK) return a;
  // Every attempt gets a new number, the repeat after a 401 too, so an answer to the first attempt
  // cannot pass for an answer to the second.
  const int cseq = ++cseq_;
  gst_rtsp_message_add_header(req, GST_RTSP_HDR_CSEQ, std::to_string(cseq).c_str());
  gst_rtsp_message_add_header(req, GST_RTSP_HDR_USER_AGENT, kUserAgent);
  if (!session_.empty()) gst_rtsp_message_add_header(req, GST_RTSP_HDR_SESSION, session_.c_str());
  for (const auto& [name, value] : headers)
    gst_rtsp_message_add_header_by_name(req, name.c_str(), value.c_str());
  const gint64 wait = static_cast<gint64>(waitMs_) * 1000;
  GstRTSPResult sent = gst_rtsp_connection_send_usec(conn_, req, wait);
  gst_rtsp_message_free(req);
  if (sent != GST_RTSP_OK) return a;

  // One deadline covers the whole wait, however many unrelated messages arrive in between. It uses
  // the steady clock and not clock_, so a clock given by the caller affects keep-alives only.
  const int64_t deadline = SteadyMs() + waitMs_;
  for (;;) {
    int64_t left = deadline - SteadyMs();
    if (left <= 0) return a;
    GstRTSPMessage msg = {};
    gst_rtsp_message_init(&msg);
    GstRTSPResult got = gst_rtsp_connection_receive_usec(conn_, &msg, left * 1000);
    if (got != GST_RTSP_OK) {
      gst_rtsp_message_unset(&msg);
      // After a time-out the connection is kept: the answer may still come, and a later exchange
      // then drops it by its sequence number.
      if (got != GST_RTSP_ETIMEOUT) {
        // A broken connection: the next command connects again.
        gst_rtsp_connection_close(conn_);
        gst_rtsp_connection_free(conn_);
        conn_ = nullptr;
      }
      return a;
    }
    GstRTSPStatusCode code = GST_RTSP_STS_INVALID;
    gchar* cseqText = nullptr;
    bool response = gst_rtsp_message_get_type(&msg) == GST_RTSP_MESSAGE_RESPONSE &&
                    gst_rtsp_message_parse_response(&msg, &code, nullptr, nullptr) == GST_RTSP_OK;
    // Messages that are not responses are skipped as well, but without a log line.
    bool mine = response && gst_rtsp_message_get_header(&msg, GST_RTSP_HDR_CSEQ, &cseqText, 0) == GST_RTSP_OK &&
                std::atoi(cseqText) == cseq;
    if (!mine) {
      if (response) plat::DebugPrintf("RtspDialogue: answer %s to an earlier request dropped\n", cseqText ? cseqText : "?");
      gst_rtsp_message_unset(&msg);
      continue;
    }
    a.result = code >= 200 && code < 300 ? 0 : static_cast<int>(code);
    // The invalid status has the value 0, which the line above would pass on as success.
    if (code == GST_RTSP_STS_INVALID) a.result = kNoAnswer;
    const std::pair<GstRTSPHeaderField, const char*> fields[] = {
        {GST_RTSP_HDR_PUBLIC, "public"},       {GST_RTSP_HDR_CONTENT_BASE, "content-base"},
        {GST_RTSP_HDR_CONTENT_LOCATION, "content-location"}, {GST_RTSP_HDR_SESSION, "session"},
        {GST_RTSP_HDR_TRANSPORT, "transport"}, {GST_RTSP_HDR_WWW_AUTHENTICATE, "www-authenticate"}};
    // A header given as a list may arrive as several entries: they are joined again.
    for (const auto& [field, name] : fields) {
      gchar* value = nullptr;
      for (int i = 0; gst_rtsp_message_get_header(&msg, field, &value, i) == GST_RTSP_OK && value != nullptr; ++i) {
        std::string& h = a.headers[name];
        // Only the first challenge is kept here, since joining several would mix the parameters of
        // different schemes. The loop further down replaces it when a Digest challenge is among
        // them.
        if (field == GST_RTSP_HDR_WWW_AUTHENTICATE && i > 0) break;
        h += (i > 0 ? ", " : "") + std::string(value);
      }
    }
    // Digest is preferred where the server offers both.
    for (int i = 0;; ++i) {
      gchar* value = nullptr;
      if (gst_rtsp_message_get_header(&msg, GST_RTSP_HDR_WWW_AUTHENTICATE, &value, i) != GST_RTSP_OK) break;
      if (value != nullptr && g_ascii_strncasecmp(value, "digest", 6) == 0) a.headers["www-authenticate"] = value;
    }
    guint8* body = nullptr;
    guint size = 0;
    if (gst_rtsp_message_get_body(&msg, &body, &size) == GST_RTSP_OK && body != nullptr)
      a.body.assign(reinterpret_cast<const char*>(body), size);
    gst_rtsp_message_unset(&msg);
    return a;
  }
}

bool RtspDialogue::UseChallenge(const Answer& a) {
  auto it = a.headers.find("www-authenticate");
  // Without a user name, or once the connection is gone, there is nothing to retry with and the
  // caller gets the 401 itself.
  if (it == a.headers.end() || user_.empty() || conn_ == nullptr) return false;
  const std::string& challenge = it->second;
  if (g_ascii_strncasecmp(challenge.c_str(), "digest", 6) == 0) {
    gst_rtsp_connection_set_auth(conn_, GST_RTSP_AUTH_DIGEST, user_.c_str(), password_.c_str());
    // Parameters of an earlier challenge, such as an old nonce, must not mix with the new ones.
    gst_rtsp_connection_clear_auth_params(conn_);
    for (const auto& [key, value] : ChallengeParams(challenge.substr(6)))
      gst_rtsp_connection_set_auth_param(conn_, key.c_str(), value.c_str());
    return true;
  }
  if (g_ascii_strncasecmp(challenge.c_str(), "basic", 5) == 0) {
    gst_rtsp_connection_set_auth(conn_, GST_RTSP_AUTH_BASIC, user_.c_str(), password_.c_str());
    return true;
  }
  return false;
}

RtspDialogue::Answer RtspDialogue::Exchange(int method, const std::string& uri,
                                            const std::vector<std::pair<std::string, std::string>>& headers) {
  Answer a = ExchangeOnce(method, uri, headers);
  // At most one repeat: if the credentials are refused, the second 401 is the result.
  if (a.result == GST_RTSP_STS_UNAUTHORIZED && UseChallenge(a)) a = ExchangeOnce(method, uri, headers);
  NoteSession(a);
  return a;
}

// Splits a header such as "1234;timeout=30" into session id 1234 and time-out 30. Without a
// semicolon the whole value is the id. A missing, zero or negative time-out leaves the previous
// one in force.
void RtspDialogue::NoteSession(const Answer& a) {
  auto it = a.headers.find("session");
  if (it == a.headers.end()) return;
  const std::string& s = it->second;
  size_t semi = s.find(';');
  session_ = s.substr(0, semi);
  while (!session_.empty() && session_.back() == ' ') session_.pop_back();
  size_t t = s.find("timeout=");
  if (t != std::string::npos) {
    int v = std::atoi(s.c_str() + t + 8);
    if (v > 0) timeoutSeconds_ = v;
  }
}

int RtspDialogue::Options() {
  std::lock_guard<std::recursive_mutex> lock(m_);
  Answer a = Exchange(GST_RTSP_OPTIONS, requestUri_, {});
  if (a.result == 0) {
    const std::string& methods = a.headers["public"];
    // Both flags start false and change only on a successful answer, so until Options succeeds
    // Pause sends nothing and the keep-alive is a PLAY.
    getParameter_ = methods.find("GET_PARAMETER") != std::string::npos;
    pause_ = methods.find("PAUSE") != std::string::npos;
  }
  return a.result;
}

// The output strings are written only on success, and either pointer may be null. The base comes
// from Content-Base, then Content-Location, then the request URI.
int RtspDialogue::Describe(std::string* sdp, std::string* contentBase) {
  std::lock_guard<std::recursive_mutex> lock(m_);
  Answer a = Exchange(GST_RTSP_DESCRIBE, requestUri_, {{"Accept", "application/sdp"}});
  if (a.result == 0) {
    if (sdp) *sdp = a.body;
    if (contentBase) {
      *contentBase = a.headers.count("content-base")       ? a.headers["content-base"]
                     : a.headers.count("content-location") ? a.headers["content-location"]
                                                           : requestUri_;
    }
  }
  return a.result;
}

int RtspDialogue::Setup(const std::string& control, int rtpPort, std::string* transport) {
  std::lock_guard<std::recursive_mutex> lock(m_);
  // RTCP takes the port after RTP: rtpPort 5000 asks for 5000-5001.
  std::string t = "RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" + std::to_string(rtpPort + 1);
  Answer a = Exchange(GST_RTSP_SETUP, control, {{"Transport", t}});
  if (a.result == 0 && transport) *transport = a.headers["transport"];
  return a.result;
}

void RtspDialogue::SchedulePlayKeepAlive() {
  keepAlive_ = true;
  keepAliveDue_ = clock_() + static_cast<int64_t>(KeepAliveSeconds()) * 1000;
}

int RtspDialogue::Play(double start) {
  std::lock_guard<std::recursive_mutex> lock(m_);
  std::vector<std::pair<std::string, std::string>> h;
  // A start of 12.5 sends "npt=12.500-", open-ended; a negative start sends no Range at all.
  if (start >= 0) {
    char range[64];
    std::snprintf(range, sizeof range, "npt=%.3f-", start);
    h.emplace_back("Range", range);
  }
  h.emplace_back("Scale", "1.0");
  Answer a = Exchange(GST_RTSP_PLAY, requestUri_, h);
  // Every answer to PLAY, an error too, starts the keep-alives.
  SchedulePlayKeepAlive();
  return a.result;
}

int RtspDialogue::Pause() {
  std::lock_guard<std::recursive_mutex> lock(m_);
  if (!pause_) return GST_RTSP_STS_METHOD_NOT_ALLOWED;
  return Exchange(GST_RTSP_PAUSE, requestUri_, {}).result;
}

int RtspDialogue::Teardown() {
  std::lock_guard<std::recursive_mutex> lock(m_);
  // Cleared before the request, so no keep-alive follows even if TEARDOWN fails.
  keepAlive_ = false;
  return Exchange(GST_RTSP_TEARDOWN, requestUri_, {}).result;
}

int RtspDialogue::KeepAliveSeconds() const {
  // A time-out of 60 gives 60 - 15 = 45 seconds. The division rounds down, so 30 gives 30 - 7 =
  // 23, and even 1 gives 1, never 0.
  int t = timeoutSeconds_ > 0 ? timeoutSeconds_ : kDefaultSessionTimeout;
  return t - t / 4;
}

// Returns -1 while no keep-alive is scheduled.
int64_t RtspDialogue::KeepAliveDueMs() const { return keepAlive_ ? keepAliveDue_ : -1; }

bool RtspDialogue::KeepAliveTick() {
  std::lock_guard<std::recursive_mutex> lock(m_);
  if (!keepAlive_ || clock_() < keepAliveDue_) return false;
  if (getParameter_) {
    Answer a = Exchange(GST_RTSP_GET_PARAMETER, requestUri_, {});
    if (a.result == 0) {
      keepAliveDue_ = clock_() + static_cast<int64_t>(KeepAliveSeconds()) * 1000;
    } else {
      // A failed GET_PARAMETER ends the keep-alives until the next Play schedules them again.
      keepAlive_ = false;
    }
    return true;
  }
  // Play takes the mutex again, which is why it is recursive, and sets the next due time itself
  // whatever the answer.
  Play(0);
  return true;
}

}  // namespace rtspsource
