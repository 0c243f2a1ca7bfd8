#pragma once
// A display's control interface on loopback, from the wire: reads each HTTP request up
// to its blank line, keeps its request line and answers with the reply set (an XML
// document after the header by default), then closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gstest {

class FakeDisplay {
 public:
  static std::string Accepting() {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\"?><kpx><result>success</result></kpx>";
  }
  // A reply the client refuses: no blank line ends its header.
  static std::string Refusing() { return "HTTP/1.0 500 Error\r\n<kpx/>"; }

  FakeDisplay() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeDisplay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  void SetReply(std::string reply) {
    std::lock_guard<std::mutex> l(m_);
    reply_ = std::move(reply);
  }
  // The request lines received, in order.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(m_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(m_);
    lines_.clear();
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[512];
      while (!stop_ && req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        int r = ::poll(&q, 1, 50);
        if (r == 0) continue;
        ssize_t n = r < 0 ? -1 : ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> l(m_);
        lines_.push_back(req.substr(0, req.find("\r\n")));
        reply = reply_;
      }
      size_t off = 0;
      while (off < reply.size()) {
        ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string reply_ = Accepting();
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace gstest
