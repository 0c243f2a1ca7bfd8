/*
 * Runs an accept loop on its own thread and passes each connection, wrapped in a TcpSocket that
 * owns the descriptor, to the current handler. Start binds, listens, creates the thread and waits
 * for started_; Stop raises stopRequest_, breaks the accept and waits for stopped_. wake_ cuts the
 * loop's pauses short. The listening socket is closed only once the thread has been joined, or
 * when none was created.
 */
#include "sockhub/NetTcpCommServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/DebugOut.h"
#include "platform/LastError.h"

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor held so far is closed first; the self check keeps an object from closing the one
// it is about to keep.
TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

NetTcpCommServer::~NetTcpCommServer() { EndThread(); }

// Unlike Stop, this joins without a time limit, so it lasts as long as a running handler call. It
// must not be called from the service thread, which cannot join itself.
void NetTcpCommServer::EndThread() {
  if (!thread_.joinable()) return;
  SetServiceHandler(nullptr);
  stopRequest_ = true;
  net_.Shutdown();
  wake_.Set();
  thread_.join();
}

// The lock covers only the pointer. A call already under way on the old handler may outlast this
// function, so that handler has to live until it returns.
void NetTcpCommServer::SetServiceHandler(NetTcpService* handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  handler_ = handler;
}

bool NetTcpCommServer::Start(std::string_view bindAddr, int port) {
  if (thread_.joinable()) {
    if (running_) {
      TL_DBG("server already running on port %d\n", GetLocalPort());
      return false;
    }
    // The loop has ended but its thread was not joined, as after a Stop that timed out. Assigning
    // to a joinable std::thread would end the program.
    thread_.join();
  }
  if (net_.CreateSocket(NetHandler::kTypeStream, NetHandler::kProtoTcp) != 0) return false;
  // Restarting on the port of connections still in TIME_WAIT; a live listener still refuses.
  int on = 1;
  ::setsockopt(net_.GetSocket(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (net_.Bind(bindAddr, port) != 0 || ::listen(net_.GetSocket(), SOMAXCONN) != 0) {
    // Saved before CloseSocket and put back after it, so the caller sees why the start failed.
    // errno serves when net_ recorded nothing.
    uint32_t err = net_.GetLastError() != 0 ? net_.GetLastError() : plat::SetLastErrorFromErrno(errno);
    net_.CloseSocket();
    net_.SetLastError(err);
    plat::SetLastError(err);
    return false;
  }
  // Must precede the thread: a signal left from an earlier run would end the waits early, and a
  // raised stopRequest_ would end the loop at once.
  stopped_.Reset();
  started_.Reset();
  wake_.Reset();
  stopRequest_ = false;
  try {
    thread_ = std::thread([this] { StartListen(this); });
  } catch (const std::system_error&) {
    net_.CloseSocket();
    return false;
  }
  if (!started_.Wait(kStartWaitMs)) {
    EndThread();
    net_.CloseSocket();
    return false;
  }
  return true;
}

// If a handler call takes 8 s, the first Stop returns false after 5 s with thread and socket still
// in place; a call made after the handler is done joins, closes and returns true.
bool NetTcpCommServer::Stop() {
  SetServiceHandler(nullptr);
  if (!running_) {
    if (!thread_.joinable()) return false;
    thread_.join();  // an earlier stop timed out; the loop has ended since
    net_.CloseSocket();
    return true;
  }
  // Raised before the shutdown, so the loop finds it set when accept fails and does not treat that
  // as a socket error.
  stopRequest_ = true;
  net_.Shutdown();  // makes the pending accept fail
  wake_.Set();
  if (!stopped_.Wait(kStopWaitMs)) return false;
  thread_.join();
  net_.CloseSocket();
  return true;
}

int NetTcpCommServer::StartListen(void* server) {
  if (server == nullptr) {
    plat::DebugOut("WARNING: No Server Instance.....\n");
    return -1;
  }
  return static_cast<NetTcpCommServer*>(server)->Listen();
}

int NetTcpCommServer::Listen() {
  // Set before started_, so IsRunning already holds when Start sees the signal.
  running_ = true;
  started_.Set();
  int fd = net_.GetSocket();
  while (!stopRequest_) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (stopRequest_) {
      if (c >= 0) ::close(c);
      break;
    }
    if (c < 0) {
      if (errno == EINTR) continue;
      net_.SetLastError(plat::SetLastErrorFromErrno(errno));
      // Keeps a lasting error from spinning the loop; waiting on wake_ lets a stop end the pause
      // early.
      wake_.Wait(kErrorPauseMs);
      continue;
    }
    TcpSocket conn(c);
    NetTcpService* handler;
    {
      std::lock_guard<std::mutex> lock(handlerMutex_);
      // Copied under the lock but called outside it, so a long service call does not block
      // SetServiceHandler. It does delay the next accept, since both run on this thread.
      handler = handler_;
    }
    if (handler == nullptr) {
      // Nobody serves it: close it rather than leave the peer waiting.
      plat::DebugOut("No Service Handler...!!\n");
      // Closes the connection now; otherwise it would stay open through the pause.
      conn = TcpSocket();
      wake_.Wait(kErrorPauseMs);
      continue;
    }
    handler->ServiceHandler(std::move(conn));
  }
  running_ = false;
  stopped_.Set();
  return 0;
}
