#pragma once
// Small helpers of the socket tests: plain sockets as independent peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tltest {

// A UDP socket bound to addr:port (port 0: any) that sends datagrams.
class UdpPeer {
 public:
  explicit UdpPeer(const char* addr = "127.0.0.1", int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UdpPeer() { ::close(fd_); }
  int Port() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  ssize_t SendTo(const char* addr, int port, const std::vector<uint8_t>& data) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Calls recorded by a handler, with a wait for the n-th one.
struct Received {
  std::vector<uint8_t> data;
  int len = 0;
  std::string sender;
  int port = 0;
  std::chrono::steady_clock::time_point at;
};

class Recorder {
 public:
  void Add(Received r) {
    std::lock_guard<std::mutex> l(m_);
    r.at = std::chrono::steady_clock::now();
    calls_.push_back(std::move(r));
    cv_.notify_all();
  }
  // Waits until pred holds for the calls so far; false after ms.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& pred, int ms) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return pred(calls_); });
  }
  std::vector<Received> Calls() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  static bool AnyData(const std::vector<Received>& c) {
    for (auto& r : c)
      if (r.len > 0) return true;
    return false;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Received> calls_;
};

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

inline uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

}  // namespace tltest
