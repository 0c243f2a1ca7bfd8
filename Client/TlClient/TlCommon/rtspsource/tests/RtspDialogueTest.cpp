// The RTSP dialogue against a scripted server on loopback: keep-alive timing on an injected
// clock, PLAY as keep-alive, PAUSE only where offered, answers matched to their request,
// Basic and Digest authentication, credentials kept out of the log and off the wire's URIs.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DebugOut.h"
#include "rtspsource/RtspDialogue.h"

namespace rtspsource {
namespace {

struct Request {
  std::string method;
  std::string uri;
  std::map<std::string, std::string> headers;  // names in lower case
};

// Answers each request with what the script returns (several answers may be joined).
class ScriptedServer {
 public:
  using Script = std::function<std::string(const Request&, const std::string& cseq)>;
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    if (client_ >= 0) ::close(client_);
  }
  int Port() const { return port_; }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> lock(m_);
    return requests_;
  }

 private:
  void Serve() {
    int c = ::accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    client_ = c;
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      Request r;
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string first = head.substr(0, lineEnd);
      r.method = first.substr(0, first.find(' '));
      r.uri = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          r.headers[name] = value;
        }
        pos = e == std::string::npos ? head.size() : e + 2;
      }
      {
        std::lock_guard<std::mutex> lock(m_);
        requests_.push_back(r);
      }
      std::string out = script_(r, r.headers["cseq"]);
      if (!out.empty()) ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

  Script script_;
  int listen_ = -1;
  std::atomic<int> client_{-1};
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<Request> requests_;
};

std::string Reply(const std::string& cseq, const std::string& status = "200 OK", const std::string& extra = "",
                  const std::string& body = "") {
  std::string r = "RTSP/1.0 " + status + "\r\nCSeq: " + cseq + "\r\n" + extra;
  if (!body.empty()) r += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// A server that offers the given methods and gives the session the given Session header.
ScriptedServer::Script Session(const std::string& methods, const std::string& session) {
  return [=](const Request& r, const std::string& cseq) -> std::string {
    if (r.method == "OPTIONS") return Reply(cseq, "200 OK", "Public: " + methods + "\r\n");
    if (r.method == "SETUP") return Reply(cseq, "200 OK", "Session: " + session + "\r\nTransport: RTP/AVP;unicast\r\n");
    return Reply(cseq);
  };
}

int Count(const std::vector<Request>& rs, const std::string& method) {
  int n = 0;
  for (const Request& r : rs) n += r.method == method ? 1 : 0;
  return n;
}

TEST(RtspDialogueTest, KeepAliveFollowsTheSessionTimeOut) {
  struct Case {
    const char* session;
    int64_t every;
  } cases[] = {{"abc;timeout=20", 15000}, {"abc;timeout=60", 45000}, {"abc", 45000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    ScriptedServer server(Session("OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, GET_PARAMETER, TEARDOWN", c.session));
    int64_t now = 1000;
    RtspDialogue d("rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/wall", "", "", 4000, [&] { return now; });
    ASSERT_EQ(d.Options(), 0);
    ASSERT_EQ(d.Setup(d.RequestUri() + "/trackID=0", 5000, nullptr), 0);
    EXPECT_EQ(d.KeepAliveDueMs(), -1) << "no keep-alive before PLAY";
    ASSERT_EQ(d.Play(0), 0);
    EXPECT_EQ(d.KeepAliveDueMs(), 1000 + c.every);
    now = 1000 + c.every - 1;
    EXPECT_FALSE(d.KeepAliveTick());
    now = 1000 + c.every;
    EXPECT_TRUE(d.KeepAliveTick());
    EXPECT_EQ(d.KeepAliveDueMs(), 1000 + 2 * c.every);
    std::vector<Request> rs = server.Requests();
    ASSERT_EQ(rs.back().method, "GET_PARAMETER");
    EXPECT_EQ(rs.back().headers["session"], "abc");
    EXPECT_EQ(Count(rs, "PLAY"), 1);
  }
}

TEST(RtspDialogueTest, PlayKeepsAliveWithoutGetParameterAndPauseOnlyWhereOffered) {
  ScriptedServer server(Session("OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN", "s1;timeout=20"));
  int64_t now = 0;
  RtspDialogue d("rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/wall", "", "", 4000, [&] { return now; });
  ASSERT_EQ(d.Options(), 0);
  EXPECT_FALSE(d.SupportsGetParameter());
  EXPECT_FALSE(d.SupportsPause());
  ASSERT_EQ(d.Setup(d.RequestUri(), 5000, nullptr), 0);
  ASSERT_EQ(d.Play(0), 0);
  now = 15000;
  EXPECT_TRUE(d.KeepAliveTick());
  std::vector<Request> rs = server.Requests();
  EXPECT_EQ(Count(rs, "PLAY"), 2) << "PLAY as keep-alive";
  EXPECT_EQ(Count(rs, "GET_PARAMETER"), 0);
  EXPECT_EQ(d.KeepAliveDueMs(), 30000);
  EXPECT_NE(d.Pause(), 0);
  EXPECT_EQ(Count(server.Requests(), "PAUSE"), 0) << "no PAUSE sent to a server that does not offer it";
}

// A late answer to an earlier request (a keep-alive's) comes first: the command waits for
// its own.
TEST(RtspDialogueTest, AnswersAreMatchedToTheirRequest) {
  ScriptedServer server([](const Request& r, const std::string& cseq) -> std::string {
    if (r.method == "OPTIONS") return Reply(cseq, "200 OK", "Public: OPTIONS, SETUP, PLAY, PAUSE\r\n");
    if (r.method == "PAUSE") {
      std::string stale = std::to_string(std::stoi(cseq) - 1);
      return Reply(stale) + Reply(cseq, "455 Method Not Valid in This State");
    }
    return Reply(cseq);
  });
  std::vector<std::string> lines;
  std::mutex m;
  plat::SetDebugSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(m);
    lines.emplace_back(l);
  });
  RtspDialogue d("rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/wall", "", "", 4000);
  ASSERT_EQ(d.Options(), 0);
  ASSERT_EQ(d.Play(0), 0);
  EXPECT_EQ(d.Pause(), 455);
  EXPECT_EQ(d.Play(-1), 0) << "the next command is not thrown off either";
  plat::SetDebugSink({});
  bool dropped = false;
  for (const std::string& l : lines) dropped |= l.find("earlier request dropped") != std::string::npos;
  EXPECT_TRUE(dropped);
}

TEST(RtspDialogueTest, BasicAndDigestCredentialsNeverReachTheLog) {
  for (bool digest : {false, true}) {
    SCOPED_TRACE(digest ? "Digest" : "Basic");
    ScriptedServer server([digest](const Request& r, const std::string& cseq) -> std::string {
      if (r.headers.count("authorization") == 0) {
        return Reply(cseq, "401 Unauthorized",
                     digest ? "WWW-Authenticate: Basic realm=\"wall\"\r\nWWW-Authenticate: Digest realm=\"wall\", "
                              "nonce=\"abc123\"\r\n"
                            : "WWW-Authenticate: Basic realm=\"wall\"\r\n");
      }
      return Reply(cseq, "200 OK", "Public: OPTIONS, DESCRIBE\r\n");
    });
    std::string logged;
    std::mutex m;
    plat::SetDebugSink([&](std::string_view l) {
      std::lock_guard<std::mutex> lock(m);
      logged.append(l);
    });
    // The credentials come with the URL here; the dialogue's log lines name it.
    std::string url = "rtsp://viewer:s3cr3t@127.0.0.1:" + std::to_string(server.Port()) + "/wall";
    RtspDialogue d(url, "", "", 4000);
    EXPECT_EQ(d.Options(), 0);
    RtspDialogue unreachable("rtsp://viewer:s3cr3t@127.0.0.1:1/wall", "", "", 1000);
    EXPECT_EQ(unreachable.Options(), RtspDialogue::kNoAnswer);
    plat::SetDebugSink({});
    EXPECT_EQ(logged.find("s3cr3t"), std::string::npos) << logged;
    EXPECT_NE(logged.find("rtsp://127.0.0.1:1/wall"), std::string::npos) << logged;

    std::vector<Request> rs = server.Requests();
    ASSERT_EQ(rs.size(), 2u);
    for (const Request& r : rs) EXPECT_EQ(r.uri.find("s3cr3t"), std::string::npos);
    std::string auth = rs[1].headers["authorization"];
    if (!digest) {
      gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>("viewer:s3cr3t"), 13);
      EXPECT_EQ(auth, std::string("Basic ") + b64);
      g_free(b64);
      continue;
    }
    auto md5 = [](const std::string& s) {
      gchar* h = g_compute_checksum_for_string(G_CHECKSUM_MD5, s.c_str(), -1);
      std::string out = h;
      g_free(h);
      return out;
    };
    std::string response =
        md5(md5("viewer:wall:s3cr3t") + ":abc123:" + md5("OPTIONS:" + rs[1].uri));
    EXPECT_EQ(auth.rfind("Digest ", 0), 0u) << auth;
    EXPECT_NE(auth.find("username=\"viewer\""), std::string::npos) << auth;
    EXPECT_NE(auth.find("response=\"" + response + "\""), std::string::npos) << auth;
  }
}

TEST(RtspDialogueTest, UrlsLoseTheirCredentialsInTheLog) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"rtsp://u:p@host:554/a", "rtsp://host:554/a"},
      {"rtsp://host/a@b", "rtsp://host/a@b"},
      {"rtsp://u@host", "rtsp://host"},
      {"/path/file.sdp", "/path/file.sdp"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactedUrl(c.url), c.shown);
}

}  // namespace
}  // namespace rtspsource
