#include "switchscript/MsTcpConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <platform/DebugOut.h>
#include <platform/LastError.h>
#include <platform/Time.h>

namespace {

// The connect gets this many time-outs, as many as the switcher drivers always allowed.
constexpr int kConnectAttempts = 4;

// Waits for events on fd for at most ms; >0 ready, 0 time-out, <0 error.
int WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  uint32_t start = plat::TickCount();
  for (;;) {
    int left = ms - static_cast<int>(plat::TickCount() - start);
    if (left < 0) left = 0;
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

MsTcpConnection::~MsTcpConnection() { Close(); }

bool MsTcpConnection::NonBlockConnect(const std::string& address, int port, int timeoutMs) {
  Close();
  if (address.empty()) {
    TL_DBG("Empty IP address! \n");
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
    TL_DBG("Not an IPv4 address and port: %s:%d\n", address.c_str(), port);
    return false;
  }
  m_timeoutMs = timeoutMs > 0 ? timeoutMs : 1;
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_fd < 0) {
    TL_DBG("Failed to create socket : [%u]\n", plat::SetLastErrorFromErrno(errno));
    return false;
  }
  int r = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (r != 0 && errno != EINPROGRESS) {
    TL_DBG("Socket Error[SOCKET_ERROR] returned : [%u]\n", plat::SetLastErrorFromErrno(errno));
    Close();
    return false;
  }
  if (r != 0) {
    int w = WaitFor(m_fd, POLLOUT, m_timeoutMs * kConnectAttempts);
    int err = 0;
    socklen_t len = sizeof err;
    if (w <= 0) {
      err = w == 0 ? ETIMEDOUT : errno;
    } else if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err != 0) {
      TL_DBG("Socket Error[SOCKET_ERROR] returned : [%u]\n", plat::SetLastErrorFromErrno(err));
      Close();
      return false;
    }
  }
  int one = 1;
  ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

int MsTcpConnection::Send(const uint8_t* data, size_t len) {
  if (data == nullptr || len == 0) {
    TL_DBG("Empty Data! \n");
    return -1;
  }
  if (m_fd < 0) {
    TL_DBG("Invalid Socket! : [%d] \n", m_fd);
    return -1;
  }
  size_t done = 0;
  uint32_t start = plat::TickCount();
  while (done < len) {
    ssize_t n = ::send(m_fd, data + done, len - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int left = m_timeoutMs - static_cast<int>(plat::TickCount() - start);
      if (left > 0 && WaitFor(m_fd, POLLOUT, left) > 0) continue;
      errno = ETIMEDOUT;
    }
    TL_DBG("Failed to Send : [%u] \n", plat::SetLastErrorFromErrno(errno));
    return -1;
  }
  return static_cast<int>(len);
}

int MsTcpConnection::Receive(uint8_t* buffer, size_t maxLen) {
  if (m_fd < 0 || buffer == nullptr || maxLen == 0) {
    TL_DBG("Invalid Socket! : [%d] \n", m_fd);
    return -1;
  }
  int w = WaitFor(m_fd, POLLIN, m_timeoutMs);
  if (w <= 0) {
    TL_DBG("Failed to Receive : [%u] \n", plat::SetLastErrorFromErrno(w == 0 ? ETIMEDOUT : errno));
    return -1;
  }
  for (;;) {
    ssize_t n = ::recv(m_fd, buffer, maxLen, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      TL_DBG("Failed to Receive : [%u] \n", plat::SetLastErrorFromErrno(errno));
      return -1;
    }
    return static_cast<int>(n);
  }
}

void MsTcpConnection::Close() {
  if (m_fd < 0) return;
  ::shutdown(m_fd, SHUT_RDWR);
  ::close(m_fd);
  m_fd = -1;
}
