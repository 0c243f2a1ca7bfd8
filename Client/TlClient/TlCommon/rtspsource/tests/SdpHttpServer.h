/*
 * Answers HTTP requests with prepared bodies from one background thread. The constructor binds a
 * port the kernel picks and starts the thread, which takes one connection at a time, records the
 * request head and sends the answer stored for its path, or a 404. Tests call Serve and Requests
 * from their own thread, so a mutex guards the answers and the recorded heads.
 */
#pragma once
// A small HTTP server on loopback for the tests: one answer a connection, by path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtspsource {

class SdpHttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  SdpHttpServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 8);
    // Started last, since Run uses the listening socket at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~SdpHttpServer() {
    // Run polls for 50 ms at a time, so an idle server sees the flag soon. The socket is closed
    // after the join, when Run no longer uses it.
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }

  void Serve(const std::string& path, Answer answer) {
    std::lock_guard<std::mutex> lock(m_);
    answers_[path] = std::move(answer);
  }
  std::string Url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Every request's head as received.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(m_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[2048];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string path;
      size_t sp = head.find(' ');
      // For "GET /wall.sdp HTTP/1.1" the spaces are at 3 and 13, so 9 characters from 4 give
      // "/wall.sdp".
      if (sp != std::string::npos) path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      Answer answer{404, "no such description\n"};
      {
        std::lock_guard<std::mutex> lock(m_);
        requests_.push_back(head);
        auto it = answers_.find(path);
        if (it != answers_.end()) answer = it->second;
      }
      std::string out = "HTTP/1.1 " + std::to_string(answer.status) +
                        " X\r\nContent-Type: application/sdp\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
      size_t off = 0;
      while (off < out.size()) {
        // MSG_NOSIGNAL turns a client's early hang-up into an error return; otherwise SIGPIPE
        // could end the test process.
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace rtspsource
