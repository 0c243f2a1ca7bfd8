/*
 * Checks the client that sends set commands to a display as HTTP GET requests: the exact request
 * text, which replies count as success, and how it gives up. Each test that needs a peer starts a
 * FakeDisplay on a free loopback port, points a KPXHdlr at it, and compares the return value and
 * the requests recorded. MakeKPXPacket only prepares a request; sending needs device settings as
 * well. The display serves one connection at a time on its own thread and shares its request list
 * under a mutex.
 */
#include "sockhub/KPXHdlr.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "TestUtil.h"

using namespace std::chrono;

namespace {

// A display's control interface on loopback: reads one request up to its blank line,
// records it, answers with a canned reply (or not at all) and closes.
class FakeDisplay {
 public:
  enum Mode { Answer, Silent };
  FakeDisplay(std::string reply, Mode mode = Answer) : reply_(std::move(reply)), mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The address was bound with port 0, so the port the system picked has to be read back before
    // Port() can give it out.
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and the other members are set, since Run uses them at
    // once.
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeDisplay() {
    // The flag alone would not end a thread blocked in accept; shutting the listening socket down
    // wakes it. The descriptor is closed only after the join, so its number cannot be reused while
    // Run still has it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[512];
      for (;;) {
        pollfd p{c, POLLIN, 0};
        // Three seconds without data end the read, so a client that stops halfway cannot hold this
        // thread, and with it the destructor, for good.
        if (::poll(&p, 1, 3000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        if (mode_ == Answer && req.find("\r\n\r\n") != std::string::npos) break;
        // Each received piece becomes an entry of its own, whatever its boundaries, so entries
        // need not match requests one to one. The loop then reads on until the client closes or
        // falls quiet.
        if (mode_ == Silent) {
          std::lock_guard<std::mutex> l(m_);
          requests_.push_back(req);
          req.clear();
        }
      }
      if (mode_ == Answer) {
        {
          // Recorded before the reply goes out, so a client that has its answer can be sure that
          // Requests() already holds the request; the tests read it without waiting.
          std::lock_guard<std::mutex> l(m_);
          requests_.push_back(req);
        }
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  std::string reply_;
  Mode mode_;
  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::string Http(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body;
}

}  // namespace

TEST(KPXHdlr, SendsTheExactRequest) {
  FakeDisplay d(Http("<kpx><result>success</result></kpx>\n"));
  KPXHdlr k;
  ASSERT_EQ(k.SetDeviceConnInfo("127.0.0.1", d.Port()), 1);
  EXPECT_EQ(k.SendSetCmd("0x8B", "1 2 3 4 5", 5), 1);
  auto reqs = d.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // For setd, param1 carries the number of parameters and the values follow from param2, so five
  // values end at param6.
  EXPECT_EQ(reqs[0],
            "GET /kpx?cmd=setd&id=0x8B&param1=5&param2=1&param3=2&param4=3&param5=4&param6=5 HTTP/1.0\r\n"
            "User-Agent: Tilorex/1.0 (Windows; 32bit)\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(reqs[0].size(), 147u);
  EXPECT_EQ(k.GetRequestLength(), 147);
}

TEST(KPXHdlr, RequestLinesByTypeAndCount) {
  // The count decides how many values are written, not the text: "7 8" with count 0 gives only
  // param1=0. CMD_SET sends no count and starts its values at param1, while CMD_SETD and CMD_SETR
  // put the count there.
  struct Case {
    KPXHdlr::CMD_TYPE type;
    const char* id;
    const char* params;
    int count;
    const char* line;
  } cases[] = {
      {KPXHdlr::CMD_SETD, "0x14", "0", 1, "GET /kpx?cmd=setd&id=0x14&param1=1&param2=0 HTTP/1.0\r\n"},
      {KPXHdlr::CMD_SETD, "0x14", "7 8", 0, "GET /kpx?cmd=setd&id=0x14&param1=0 HTTP/1.0\r\n"},
      {KPXHdlr::CMD_SET, "0x20", "a b", 2, "GET /kpx?cmd=set&id=0x20&param1=a&param2=b HTTP/1.0\r\n"},
      {KPXHdlr::CMD_SETR, "0x30", "9", 1, "GET /kpx?cmd=setr&id=0x30&param1=1&param2=9 HTTP/1.0\r\n"},
      // More parameters than tokens: the missing ones are empty.
      {KPXHdlr::CMD_SETD, "0x8B", "1 2", 4,
       "GET /kpx?cmd=setd&id=0x8B&param1=4&param2=1&param3=2&param4=&param5= HTTP/1.0\r\n"},
      // Outside text cannot add parameters or headers.
      {KPXHdlr::CMD_SETD, "0x8B&cmd=reboot", "1\r\nX-Evil: 1 2#x", 2,
       "GET /kpx?cmd=setd&id=0x8B%26cmd=reboot&param1=2&param2=1%0D%0AX-Evil:&param3=1%202%23x HTTP/1.0\r\n"},
  };
  // In the last case the text is cut at the first space only, because the last of the two values
  // takes all that remains: "1 2#x" becomes 1%202%23x. Line breaks, spaces, & and # are escaped; =
  // and : stay as they are.
  for (const auto& c : cases) {
    KPXHdlr k;
    k.MakeKPXPacket(c.id, c.params, c.count, c.type);
    EXPECT_EQ(k.GetRequest(), std::string(c.line) + KPXHdlr::kHeaderBlock) << c.id;
  }
  // A request that does not fit is not prepared.
  KPXHdlr k;
  k.MakeKPXPacket(std::string(41000, 'x'), "", 0, KPXHdlr::CMD_SETD);
  EXPECT_EQ(k.GetRequestLength(), -1);
  EXPECT_EQ(k.SendSetCmd(std::string(41000, 'x'), "", 0), 0);
}

TEST(KPXHdlr, ChecksResultAndAckOnlyWhereAsked) {
  // The three numbers are the results of SendSetCmd, SendSetRCmd and IsValidModelNumber for the
  // same reply. The first needs only a blank line and a well-formed document, the second also a
  // result of success. The third looks at ack and param2 and ignores result: "fail" with ack and
  // 12 passes, while nak or a param2 of 0 does not.
  struct Case {
    std::string reply;
    int setd, setr, model;
  } cases[] = {
      {Http("<kpx><result>success</result><ack>ack</ack><param2>12</param2></kpx>"), 1, 1, 1},
      {Http("<kpx><result>fail</result><ack>ack</ack><param2>12</param2></kpx>"), 1, 0, 1},
      {Http("<kpx><result>success</result><ack>nak</ack><param2>12</param2></kpx>"), 1, 1, 0},
      {Http("<kpx><ack>ack</ack><param2>0</param2></kpx>"), 1, 0, 0},
      // No blank line: fails even though the display may have done it.
      {"HTTP/1.0 200 OK\r\n<kpx><result>success</result></kpx>", 0, 0, 0},
      // A body that is no XML document.
      {Http("<kpx><result>success"), 0, 0, 0},
      // The last byte of the reply belongs to the document.
      {Http("<kpx><result>success</result><ack>ack</ack><param2>3</param2></kpx>"), 1, 1, 1},
  };
  for (const auto& c : cases) {
    FakeDisplay d(c.reply);
    KPXHdlr k;
    ASSERT_EQ(k.SetDeviceConnInfo("127.0.0.1", d.Port()), 1);
    EXPECT_EQ(k.SendSetCmd("0x8B", "1 2 3 4 5", 5), c.setd) << c.reply;
    EXPECT_EQ(k.SendSetRCmd("127.0.0.1", d.Port(), "0x8B", "1", 1), c.setr) << c.reply;
    EXPECT_EQ(k.IsValidModelNumber(0, 1), c.model) << c.reply;
  }
}

TEST(KPXHdlr, DeviceSettingsAndResend) {
  KPXHdlr k;
  // An incomplete address and a port of 0 are both refused.
  EXPECT_EQ(k.SetDeviceConnInfo("1.2.", 37001), 0);
  EXPECT_EQ(k.SetDeviceConnInfo("10.0.0.1", 0), 0);
  EXPECT_EQ(k.SendSetCmd(), 0);  // nothing prepared
  FakeDisplay d(Http("<kpx/>"));
  KPXHdlr prepared;
  prepared.MakeKPXPacket("0x14", "0", 1, KPXHdlr::CMD_SETD);
  KPXHdlr empty;
  // A handler without a prepared request has nothing to pass on, so the call is refused even
  // though address and port are good.
  EXPECT_EQ(k.SetSendInfo("127.0.0.1", d.Port(), empty), 0);
  ASSERT_EQ(k.SetSendInfo("127.0.0.1", d.Port(), prepared), 1);
  EXPECT_EQ(k.SendSetCmd(), 1);
  ASSERT_EQ(d.Requests().size(), 1u);
  // k never prepared a request itself; what arrived is the one taken over from the other handler,
  // byte for byte.
  EXPECT_EQ(d.Requests()[0], prepared.GetRequest());
}

TEST(KPXHdlr, GivesUpAfterItsRetriesAgainstASilentDisplay) {
  FakeDisplay d("", FakeDisplay::Silent);
  KPXHdlr k;
  k.SetSocketTimeOut(200);
  ASSERT_EQ(k.SetDeviceConnInfo("127.0.0.1", d.Port()), 1);
  auto t0 = steady_clock::now();
  EXPECT_EQ(k.SendSetCmd("0x8B", "1 2 3 4 5", 5), 0);
  auto took = steady_clock::now() - t0;
  // The first read and five more, each ending at the time-out.
  EXPECT_GE(took, milliseconds(1100));
  EXPECT_LT(took, seconds(6));
  // The display thread may still be storing the last request when the client gives up.
  std::this_thread::sleep_for(milliseconds(100));
  // The silent display stores pieces as they arrive, so they are joined first and the requests
  // counted by their opening text. Six of them show that the request is sent again for every
  // retry.
  std::string all;
  for (auto& r : d.Requests()) all += r;
  size_t sent = 0;
  for (size_t p = all.find("GET /kpx"); p != std::string::npos; p = all.find("GET /kpx", p + 1)) ++sent;
  EXPECT_EQ(sent, 6u);
}

TEST(KPXHdlr, NoDisplayListeningFailsAtOnce) {
  // Starting and destroying a display yields a port that was free a moment ago and has no listener
  // now, so the connection is refused instead of timing out.
  int port;
  {
    FakeDisplay gone("");
    port = gone.Port();
  }
  KPXHdlr k;
  ASSERT_EQ(k.SetDeviceConnInfo("127.0.0.1", port), 1);
  auto t0 = steady_clock::now();
  EXPECT_EQ(k.SendSetCmd("0x14", "0", 1), 0);
  EXPECT_LT(steady_clock::now() - t0, seconds(2));
}
