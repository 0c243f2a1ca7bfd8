#include "BridgeNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "PeerCheck.h"
#include "platform/DebugOut.h"

namespace bridge {

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int NewSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void NonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

BridgeNet::BridgeNet(uint16_t listenPort, uint16_t peerPort, Handler handler, Clock clock)
    : listenPort_(listenPort), peerPort_(peerPort), handler_(std::move(handler)),
      clock_(clock ? std::move(clock) : Clock(SteadyMs)) {
  int fd = NewSocket();
  sockaddr_in a = Loopback(listenPort_);
  if (fd >= 0) {
    NonBlocking(fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 5) != 0) {
      // One bridge a host: the port is taken by another.
      plat::DebugPrintf("bridge: cannot listen on 127.0.0.1:%u: %s\n", listenPort_, std::strerror(errno));
      ::close(fd);
      fd = -1;
    }
  }
  listenFd_ = fd;
  if (listenFd_ >= 0) thread_ = std::thread([this] { PollLoop(); });
}

BridgeNet::~BridgeNet() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> l(listenerLock_);
  std::lock_guard<std::recursive_mutex> m(mapLock_);
  for (auto& [fd, c] : connections_) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  connections_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
}

size_t BridgeNet::ConnectionCount() {
  std::lock_guard<std::recursive_mutex> m(mapLock_);
  return connections_.size();
}

Connection* BridgeNet::FindPeer() {
  for (auto& [fd, c] : connections_)
    if (!c->dead && c->port == peerPort_) return c.get();
  return nullptr;
}

Connection* BridgeNet::ConnectPeer() {
  int fd = NewSocket();
  if (fd < 0) return nullptr;
  sockaddr_in a = Loopback(peerPort_);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !PeerAllowed(fd)) {
    ::close(fd);
    return nullptr;
  }
  NonBlocking(fd);
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  c->port = peerPort_;
  // The peer learns where to answer.
  if (listenFd_ >= 0) c->queue.push_back(NewPortAnnouncement(listenPort_));
  Connection* raw = c.get();
  connections_[fd] = std::move(c);
  return raw;
}

bool BridgeNet::SendToPeer(std::unique_ptr<CPacket> message) {
  if (!message) return false;
  std::lock_guard<std::recursive_mutex> m(mapLock_);
  Connection* c = FindPeer();
  if (c == nullptr) c = ConnectPeer();
  if (c == nullptr) return false;
  c->queue.push_back(std::move(message));
  return true;
}

bool BridgeNet::OnReceive(Connection& c) {
  ssize_t n = ::recv(c.fd, c.buffer + c.fill, kFrameMax - c.fill, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) n = 0;
  else if (n <= 0) return false;
  c.fill += static_cast<size_t>(n);
  if (!TakeFrames(c.buffer, &c.fill, c.reassembler, clock_())) {
    plat::DebugOut("bridge: a frame does not begin where it should, connection closed\n");
    return false;
  }
  return true;
}

bool BridgeNet::OnSend(Connection& c) {
  auto sendSome = [&c](const uint8_t* data, size_t size, size_t* sent) {
    ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) n = 0;
    else if (n <= 0) return false;
    *sent = static_cast<size_t>(n);
    return true;
  };
  if (!c.pending.empty()) {
    size_t sent = 0;
    if (!sendSome(c.pending.data(), c.pending.size(), &sent)) return false;
    c.pending.erase(c.pending.begin(), c.pending.begin() + static_cast<std::ptrdiff_t>(sent));
    if (!c.pending.empty()) return true;
  }
  while (!c.queue.empty()) {
    std::unique_ptr<CPacket> m = std::move(c.queue.front());
    c.queue.pop_front();
    for (const CPacket* f : m->Frames()) {
      size_t off = 0;
      while (off < f->FrameLength()) {
        size_t sent = 0;
        if (!sendSome(f->Frame() + off, f->FrameLength() - off, &sent)) return false;
        off += sent;
        // Frames of a large message are spaced.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  return true;
}

void BridgeNet::Pass() {
  std::lock_guard<std::mutex> l(listenerLock_);
  std::lock_guard<std::recursive_mutex> m(mapLock_);
  std::vector<pollfd> fds;
  fds.push_back({listenFd_, POLLIN, 0});
  for (auto& [fd, c] : connections_)
    fds.push_back({fd, static_cast<short>(POLLIN | (c->queue.empty() && c->pending.empty() ? 0 : POLLOUT)), 0});
  if (::poll(fds.data(), fds.size(), 0) < 0 && errno != EINTR) {
    stop_ = true;
    return;
  }
  if (fds[0].revents & POLLIN) {
    int a = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (a >= 0) {
      if (PeerAllowed(a)) {
        auto c = std::make_unique<Connection>();
        c->fd = a;
        connections_[a] = std::move(c);
      } else {
        ::close(a);
      }
    }
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    auto it = connections_.find(fds[i].fd);
    if (it == connections_.end()) continue;
    Connection& c = *it->second;
    if ((fds[i].revents & (POLLIN | POLLHUP)) && !OnReceive(c)) c.dead = true;
    if (!c.dead && (fds[i].revents & POLLOUT) && !OnSend(c)) c.dead = true;
    if (fds[i].revents & (POLLERR | POLLNVAL)) c.dead = true;
  }
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second->dead) {
      ::close(it->first);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  const int64_t now = clock_();
  for (auto& [fd, c] : connections_) {
    Connection& conn = *c;
    conn.reassembler.Collect(now, [this, &conn](std::unique_ptr<CPacket> msg) {
      if (msg->Kind() == kKindPort) {
        uint8_t p[2];
        if (msg->Read(p, sizeof p)) conn.port = static_cast<uint16_t>(p[0] | (p[1] << 8));
        return;
      }
      if (handler_) handler_(conn, std::move(msg));
    });
  }
}

void BridgeNet::PollLoop() {
  while (!stop_) {
    Pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace bridge
