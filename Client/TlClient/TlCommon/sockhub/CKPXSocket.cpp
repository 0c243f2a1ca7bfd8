/*
 * Carries one request and its reply over TCP. NonBlockConnect creates the socket if needed, bounds
 * the connect with poll, then returns to blocking mode with send and receive time-outs, on which
 * Send and Recv rely. Failures come back as false, and most also set the last error.
 */
#include "sockhub/CKPXSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/DebugOut.h"
#include "platform/LastError.h"
#include "sockhub/NetHandler.h"

CKPXSocket::CKPXSocket(std::string_view address, int port, int timeoutMs)
    : timeoutMs_(timeoutMs > 0 ? timeoutMs : kDefaultTimeOutMs) {
  addr_.sin_family = AF_INET;
  addr_.sin_port = htons(static_cast<uint16_t>(port));
  // An address that does not parse becomes INADDR_NONE, so the object is still built and the
  // failure shows at connect.
  if (!NetHandler::ParseAddress(address.substr(0, 127), addr_.sin_addr)) addr_.sin_addr.s_addr = htonl(INADDR_NONE);
}

CKPXSocket::~CKPXSocket() {
  if (sock_ >= 0) ::close(sock_);
}

bool CKPXSocket::SetTimeOut(int ms) {
  if (timeoutsApplied_) return true;
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  if (::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    plat::DebugOut("[ERROR] CKPXSocket SetTimeOut(recv) \n");
    timeoutsApplied_ = false;
    return false;
  }
  if (::setsockopt(sock_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    plat::DebugOut("[ERROR] CKPXSocket SetTimeOut(send) \n");
    timeoutsApplied_ = false;
    return false;
  }
  timeoutsApplied_ = true;
  return true;
}

bool CKPXSocket::NonBlockConnect() {
  if (sock_ < 0) {
    sock_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) {
      plat::SetLastErrorFromErrno(errno);
      plat::DebugOut("[ERROR] to create socket CKPXSocket\n");
      return false;
    }
  }
  // The original flags are kept so that a failed connect can put them back.
  int fl = ::fcntl(sock_, F_GETFL);
  ::fcntl(sock_, F_SETFL, fl | O_NONBLOCK);
  int err = ::connect(sock_, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) == 0 ? 0 : errno;
  if (err == EINPROGRESS || err == EALREADY) {
    // Wait for the connection itself, never go on as if it stood.
    pollfd p{sock_, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeoutMs_);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      err = ETIMEDOUT;
    } else if (r < 0) {
      err = errno;
    } else {
      // Writable only means the attempt is over; SO_ERROR tells whether it succeeded, with 0 for a
      // connection.
      socklen_t l = sizeof err;
      if (::getsockopt(sock_, SOL_SOCKET, SO_ERROR, &err, &l) != 0) err = errno;
    }
  }
  if (err != 0 && err != EISCONN) {
    plat::SetLastErrorFromErrno(err);
    plat::DebugOut("[ERROR] do not establish a connection - CKPXSocket::NonBlockConnect \n");
    ::fcntl(sock_, F_SETFL, fl);
    return false;
  }
  if (::fcntl(sock_, F_SETFL, fl & ~O_NONBLOCK) != 0) return false;
  return SetTimeOut(timeoutMs_);
}

bool CKPXSocket::Send(const char* data, size_t len) {
  if (sock_ < 0) return false;
  while (len > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process. A short send advances data and goes round again.
    ssize_t n = ::send(sock_, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      plat::SetLastErrorFromErrno(n < 0 ? errno : EPIPE);
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool CKPXSocket::Recv(std::string& reply, int* lastResult) {
  std::this_thread::sleep_for(std::chrono::milliseconds(kReadDelayMs));
  reply.clear();
  char chunk[4096];
  int last = -1;
  while (reply.size() < kReplyMax && sock_ >= 0) {
    // Never asks for more than the room left, so reply stops at exactly kReplyMax.
    size_t want = std::min(sizeof chunk, kReplyMax - reply.size());
    ssize_t n = ::recv(sock_, chunk, want, 0);
    if (n < 0 && errno == EINTR) continue;
    last = static_cast<int>(n);
    if (n <= 0) {
      if (n < 0) plat::SetLastErrorFromErrno(errno);
      break;
    }
    reply.append(chunk, static_cast<size_t>(n));
  }
  if (lastResult != nullptr) *lastResult = last;
  // A time-out after some bytes still counts as a reply; an empty or completely full buffer does
  // not.
  if (reply.empty() || reply.size() > kReplyMax - 1) {
    plat::DebugOut("[ERROR] CKPXSocket::Recv() recv \n");
    return false;
  }
  return true;
}
