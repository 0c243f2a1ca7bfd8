/*
 * Runs one poll thread over a listening socket and a map of connections, and lets other threads
 * leave messages for the peer. SendToPeer only queues under mapLock_, connecting first if it must.
 * Pass then reads each socket, sends from each queue, closes what has died, and gathers the
 * finished messages, which it hands to the handler once mapLock_ is free. PeerAllowed judges
 * connections in both directions before they enter the map. Where both locks are needed,
 * listenerLock_ is taken before mapLock_.
 */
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

// Counts the frame headers along with the payload, because OnSend takes off whatever send()
// accepted and unsent has to come back to zero.
size_t WireBytes(const CPacket& m) {
  size_t n = 0;
  for (const CPacket* f : m.Frames()) n += f->FrameLength();
  return n;
}

}  // namespace

BridgeNet::BridgeNet(uint16_t listenPort, uint16_t peerPort, Handler handler, Clock clock, Log log)
    : listenPort_(listenPort), peerPort_(peerPort), handler_(std::move(handler)),
      clock_(clock ? std::move(clock) : Clock(SteadyMs)),
      log_(log ? std::move(log) : Log([](const std::string& line) { plat::DebugOut(line); })) {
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
  // Started last, once listenFd_ is set, because Pass polls that socket as soon as the thread
  // runs.
  if (listenFd_ >= 0) thread_ = std::thread([this] { PollLoop(); });
}

BridgeNet::~BridgeNet() {
  // The thread is joined before either lock is taken: Pass needs both, so joining while holding
  // them would never end. For the same reason the handler must not destroy this object, as it runs
  // on that thread.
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

// The caller holds mapLock_. An accepted connection has port 0 and is not found here until its
// peer announces a port.
Connection* BridgeNet::FindPeer() {
  for (auto& [fd, c] : connections_)
    if (!c->dead && c->port == peerPort_) return c.get();
  return nullptr;
}

Connection* BridgeNet::PeerWithRoom(size_t bytes) {
  for (Connection* c = FindPeer(); c != nullptr; c = FindPeer()) {
    // The limit is 4,194,304 bytes: with 4,194,000 unsent, a message of 500 is too much and one of
    // 300 still fits.
    if (c->unsent + bytes <= kQueueMax) return c;
    // A stopped or hung peer: what it holds is lost, the sender goes on elsewhere.
    log_("bridge: the peer on port " + std::to_string(c->port) + " left " + std::to_string(c->unsent) +
         " bytes (" + std::to_string(c->queue.size()) + " messages) unread and does not read: connection dropped");
    // Only marked, which is enough for FindPeer to pass over it and for the loop to end. Closing
    // is left to Pass, whose handler may still hold a pointer to this connection.
    c->dead = true;
  }
  return nullptr;
}

std::unique_ptr<Connection> BridgeNet::NewConnection(int fd) {
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  c->reassembler.SetLog(log_);
  return c;
}

std::unique_ptr<Connection> BridgeNet::ConnectPeer() {
  int fd = NewSocket();
  if (fd < 0) return nullptr;
  NonBlocking(fd);
  sockaddr_in a = Loopback(peerPort_);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!connected && errno == EINPROGRESS) {
    // A peer that does not accept (stopped, its backlog full) is not waited for long.
    pollfd p{fd, POLLOUT, 0};
    // A writable socket only means the attempt is over; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&p, 1, kConnectWaitMs) == 1)
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    else
      log_("bridge: the peer on port " + std::to_string(peerPort_) + " takes no connection within " +
           std::to_string(kConnectWaitMs) + " ms");
  }
  if (!connected || !PeerAllowed(fd)) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<Connection> c = NewConnection(fd);
  c->port = peerPort_;
  // The peer learns where to answer.
  if (listenFd_ >= 0) {
    // Queued before the connection is in the map, so the announcement goes out ahead of any
    // message.
    c->queue.push_back(NewPortAnnouncement(listenPort_));
    c->unsent = WireBytes(*c->queue.back());
  }
  return c;
}

bool BridgeNet::SendToPeer(std::unique_ptr<CPacket> message) {
  if (!message) return false;
  // Measured first, because the message is moved away when it is queued.
  const size_t bytes = WireBytes(*message);
  auto queue = [&](Connection& c) {
    c.unsent += bytes;
    c.queue.push_back(std::move(message));
    return true;
  };
  {
    std::lock_guard<std::recursive_mutex> m(mapLock_);
    if (Connection* c = PeerWithRoom(bytes)) return queue(*c);
  }
  // Connected outside the lock, so a slow peer holds up no one else.
  std::unique_ptr<Connection> fresh = ConnectPeer();
  if (!fresh) return false;
  std::lock_guard<std::recursive_mutex> m(mapLock_);
  // Looked up again because the lock was free during the connect and two callers may both have
  // found no peer. The spare connection never entered the map, so this caller alone closes it.
  Connection* c = PeerWithRoom(bytes);
  if (c != nullptr) {
    ::close(fresh->fd);  // another caller connected meanwhile
  } else {
    c = fresh.get();
    connections_[c->fd] = std::move(fresh);
  }
  return queue(*c);
}

bool BridgeNet::OnReceive(Connection& c) {
  ssize_t n = ::recv(c.fd, c.buffer + c.fill, kFrameMax - c.fill, 0);
  // Nothing to read yet is no error and leaves fill as it was; a return of 0 means that the peer
  // closed its end.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) n = 0;
  else if (n <= 0) return false;
  c.fill += static_cast<size_t>(n);
  if (!TakeFrames(c.buffer, &c.fill, c.reassembler, clock_())) {
    plat::DebugOut("bridge: a frame does not begin where it should, connection closed\n");
    return false;
  }
  return true;
}

bool BridgeNet::OnSend(Connection& c, int64_t nowMs) {
  // One send call at a time, spaced; what the socket does not take waits for the next pass.
  if (nowMs < c.nextSendMs) return true;
  // Frames are loaded one at a time. While pending holds bytes, the front message stays in the
  // queue and nextFrame already points past the frame on its way.
  while (c.pending.empty() && !c.queue.empty()) {
    std::vector<const CPacket*> frames = c.queue.front()->Frames();
    if (c.nextFrame < frames.size()) {
      const CPacket* f = frames[c.nextFrame++];
      c.pending.assign(f->Frame(), f->Frame() + f->FrameLength());
    } else {
      c.queue.pop_front();
      c.nextFrame = 0;
    }
  }
  if (c.pending.empty()) return true;
  ssize_t n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) return false;
  // If the socket took 1000 bytes of a 4096-byte frame, the other 3096 stay in front and go out
  // before any other frame.
  c.pending.erase(c.pending.begin(), c.pending.begin() + n);
  c.unsent -= static_cast<size_t>(n);
  c.nextSendMs = nowMs + kSendSpacingMs;
  if (c.pending.empty() && c.nextFrame >= c.queue.front()->Frames().size()) {
    c.queue.pop_front();
    c.nextFrame = 0;
  }
  return true;
}

void BridgeNet::Pass() {
  std::lock_guard<std::mutex> l(listenerLock_);
  std::vector<std::pair<Connection*, std::unique_ptr<CPacket>>> complete;
  {
    std::lock_guard<std::recursive_mutex> m(mapLock_);
    std::vector<pollfd> fds;
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& [fd, c] : connections_)
      fds.push_back({fd, static_cast<short>(POLLIN | (c->unsent > 0 ? POLLOUT : 0)), 0});
    // The timeout is zero, so mapLock_ is not held while waiting for traffic; the pause is in
    // PollLoop.
    if (::poll(fds.data(), fds.size(), 0) < 0 && errno != EINTR) {
      stop_ = true;
      return;
    }
    if (fds[0].revents & POLLIN) {
      int a = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (a >= 0) {
        if (PeerAllowed(a)) connections_[a] = NewConnection(a);
        else ::close(a);
      }
    }
    // Send spacing uses the steady clock even when the caller supplied another one; clock_ only
    // times the reassembly.
    const int64_t steady = SteadyMs();
    for (size_t i = 1; i < fds.size(); ++i) {
      auto it = connections_.find(fds[i].fd);
      if (it == connections_.end()) continue;
      Connection& c = *it->second;
      if ((fds[i].revents & (POLLIN | POLLHUP)) && !OnReceive(c)) c.dead = true;
      if (!c.dead && (fds[i].revents & POLLOUT) && !OnSend(c, steady)) c.dead = true;
      if (fds[i].revents & (POLLERR | POLLNVAL)) c.dead = true;
    }
    // Dead connections go before any message is gathered, so the pointers kept in complete stay
    // valid until the handlers have run.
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
      conn.reassembler.Collect(now, [&conn, &complete](std::unique_ptr<CPacket> msg) {
        // An announcement is used up here and never reaches the handler. Its two bytes come low
        // byte first: A4 6A gives port 27300.
        if (msg->Kind() == kKindPort) {
          uint8_t p[2];
          if (msg->Read(p, sizeof p)) conn.port = static_cast<uint16_t>(p[0] | (p[1] << 8));
          return;
        }
        complete.emplace_back(&conn, std::move(msg));
      });
    }
  }
  // Carried out without the map lock, so callers queue their messages meanwhile. Only this
  // thread, and the shutdown after it, removes connections.
  for (auto& [conn, msg] : complete)
    if (handler_) handler_(*conn, std::move(msg));
}

void BridgeNet::PollLoop() {
  while (!stop_) {
    Pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace bridge
