/*
 * Records what clients ask of a simulated display and acknowledges each request. The constructor
 * opens the socket and starts one thread, which serves connections one after another until the
 * destructor stops it. A request's line is stored under the mutex before the reply goes out, so a
 * client that has its reply finds the line in Lines().
 */
#pragma once
// A display's control service for the tests: listens on address:port, keeps the first line
// of each request and answers success. The listening socket may be made inside another
// network namespace (a simulated PC) through `inside`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mstest {

class DisplayStandIn {
 public:
  using Inside = std::function<void(const std::function<void()>&)>;
  DisplayStandIn(const std::string& address, int port, const Inside& inside = {}) {
    auto open = [&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    };
    // A socket stays in the namespace it was created in, so Run can serve it from outside.
    // `inside` must call open before returning, as ok_ is read next.
    if (inside)
      inside(open);
    else
      open();
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~DisplayStandIn() {
    stop_ = true;
    // Joined before the close, so Run never polls a closed descriptor.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  DisplayStandIn(const DisplayStandIn&) = delete;
  DisplayStandIn& operator=(const DisplayStandIn&) = delete;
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
      // Ends at the blank line after the headers, or after 200 waits of up to 50 ms, about 10 s
      // for a silent client.
      for (int i = 0; i < 200 && req.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> l(m_);
        // Without a line break find gives npos and the whole text is kept; a connection that sent
        // nothing adds an empty line.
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

}  // namespace mstest
