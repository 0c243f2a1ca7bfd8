#pragma once
// A display's control interface on loopback, written from the wire: it listens on the
// fixed control port of an address of its own in 127/8 (so tests running side by side
// never share one), reads each request up to its blank line, records it and answers
// with the reply the test set, or keeps the connection without a word.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kpxtest {

class FakeKpxDisplay {
 public:
  enum Mode { Answer, Silent };

  explicit FakeKpxDisplay(int port) {
    std::random_device rd;
    std::mt19937 gen(rd() ^ static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 32 && fd_ < 0; ++attempt) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      char addr[32];
      std::snprintf(addr, sizeof addr, "127.%u.%u.%u", static_cast<unsigned>(10 + gen() % 200),
                    static_cast<unsigned>(gen() % 250), static_cast<unsigned>(1 + gen() % 250));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, addr, &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0) {
        fd_ = fd;
        address_ = addr;
      } else {
        ::close(fd);
      }
    }
    if (fd_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  ~FakeKpxDisplay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Empty when no address could be bound (the control port taken on every address).
  const std::string& Address() const { return address_; }

  void SetReply(std::string reply, Mode mode = Answer) {
    std::lock_guard<std::mutex> l(m_);
    reply_ = std::move(reply);
    mode_ = mode;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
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
        int r = ::poll(&q, 1, 20);
        if (r == 0) continue;
        ssize_t n = r < 0 ? -1 : ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string reply;
      Mode mode;
      {
        std::lock_guard<std::mutex> l(m_);
        requests_.push_back(req);
        reply = reply_;
        mode = mode_;
      }
      if (mode == Silent) {
        // Hold the connection open, say nothing, until the client gives up.
        while (!stop_) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 20) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) break;
        }
      } else {
        size_t off = 0;
        while (off < reply.size()) {
          ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string reply_;
  Mode mode_ = Answer;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace kpxtest
