// A matrix-switcher input in a layout, played by the real player on a simulated PC: the
// media step loads it through the player's matrix-switch manager, and the display's control
// service (a stand-in on the PC's own address, port 37001) is asked to select the input.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>

#include "tests/WallMediaRig.h"

namespace {

using namespace wallmedia;

// A display's control service inside a PC: keeps each request line, answers success.
class DisplayService {
 public:
  explicit DisplayService(const wallsim::Pc& pc) {
    pc.RunInside([&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(37001);
      ::inet_pton(AF_INET, pc.Address().c_str(), &a.sin_addr);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    });
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~DisplayService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(m_);
    return lines_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[512];
      for (int i = 0; i < 100 && req.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> l(m_);
        lines_.push_back(req.substr(0, req.find("\r\n")));
      }
      const std::string reply =
          "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\"?><kpx><result>success</result></kpx>";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST(WallMediaSwitcherTest, SwitcherInputOfTheRunningPlayerSelectsTheDisplaysInput) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  wallsim::WallOptions opt;
  opt.pcs = 1;
  wallsim::Wall wall(opt);
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  Item input;
  input.switcher = true;
  input.ms = 60000;
  Seed(wall.pc(0), PlaylistLayout({input}, 60000));
  DisplayService display(wall.pc(0));
  ASSERT_TRUE(display.Ok());
  Players players(wall);
  ASSERT_TRUE(players.Start(0));
  ASSERT_TRUE(players.WaitUp()) << players.Output(0);
  ASSERT_TRUE(players.Play(0));
  // The switcher's type is not "DVI Source": the display's HDMI input (33), selected by the
  // input command since the wall setting is off.
  ASSERT_TRUE(Until([&] { return !display.Lines().empty(); }, 15s)) << players.Output(0);
  EXPECT_EQ(display.Lines()[0], "GET /kpx?cmd=setd&id=0x14&param1=1&param2=33 HTTP/1.0");
  EXPECT_NE(players.Output(0).find("Added Matrix Switcher Source["), std::string::npos) << players.Output(0);
  EXPECT_EQ(players.Output(0).find("Can't load media"), std::string::npos) << players.Output(0);
}

}  // namespace
