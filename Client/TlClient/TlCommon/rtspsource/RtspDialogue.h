#pragma once
// The RTSP dialogue of one session on GStreamer's RTSP library: one request at a time, each
// answer matched to its request by sequence number (a late answer of an earlier request,
// a keep-alive's for one, never satisfies the next), Basic or Digest authentication when the
// server asks for it, and the keep-alives the session needs on a clock the caller gives.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GstRTSPConnection GstRTSPConnection;
typedef struct _GstRTSPMessage GstRTSPMessage;

namespace rtspsource {

// The URL as it may be written to a log: without a user name or password.
std::string RedactedUrl(const std::string& url);

class RtspDialogue {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds
  static constexpr int kNoAnswer = -1;     // result of a command without an answer

  // user and password are used when the server asks; the URL's own, when it carries them,
  // take their place.
  RtspDialogue(std::string url, std::string user, std::string password, int waitMs, Clock clock = {});
  ~RtspDialogue();
  RtspDialogue(const RtspDialogue&) = delete;
  RtspDialogue& operator=(const RtspDialogue&) = delete;

  // Results: 0 for a 2xx answer, the answer's code otherwise, kNoAnswer when none came.
  int Options();
  int Describe(std::string* sdp, std::string* contentBase);
  // SETUP of one subsession's control URL for RTP and RTCP on the two client ports.
  int Setup(const std::string& control, int rtpPort, std::string* transport);
  int Play(double start);  // start < 0: from where the session was paused
  // False without sending when the server does not offer PAUSE.
  int Pause();
  int Teardown();

  bool SupportsGetParameter() const { return getParameter_; }
  bool SupportsPause() const { return pause_; }
  const std::string& Session() const { return session_; }
  // Seconds between keep-alives: t - t/4 of the session time-out t the server gave, 45 s without.
  int KeepAliveSeconds() const;
  // Sends the keep-alive when it is due on the clock: GET_PARAMETER where offered, else PLAY.
  // True when one was sent.
  bool KeepAliveTick();
  int64_t KeepAliveDueMs() const;
  const std::string& RequestUri() const { return requestUri_; }
  const std::string& ServerHost() const { return host_; }
  // Speaks over a connected stream socket (which it takes over) instead of connecting.
  bool AdoptSocket(int fd);

 private:
  struct Answer {
    int result = kNoAnswer;
    std::map<std::string, std::string> headers;  // names in lower case; first value
    std::string body;
  };
  bool Connect();
  // Sends a request (method from GstRTSPMethod), waits for its own answer; retries once
  // with credentials after a 401.
  Answer Exchange(int method, const std::string& uri, const std::vector<std::pair<std::string, std::string>>& headers);
  Answer ExchangeOnce(int method, const std::string& uri,
                      const std::vector<std::pair<std::string, std::string>>& headers);
  bool UseChallenge(const Answer& a);
  void NoteSession(const Answer& a);
  void SchedulePlayKeepAlive();

  std::string url_;
  std::string user_;
  std::string password_;
  int waitMs_;
  Clock clock_;
  std::recursive_mutex m_;  // one exchange at a time
  GstRTSPConnection* conn_ = nullptr;
  std::string requestUri_;
  std::string host_;
  int cseq_ = 0;
  bool authTried_ = false;
  bool getParameter_ = false;
  bool pause_ = false;
  std::string session_;
  int timeoutSeconds_ = 0;
  bool keepAlive_ = false;
  int64_t keepAliveDue_ = 0;
};

}  // namespace rtspsource
