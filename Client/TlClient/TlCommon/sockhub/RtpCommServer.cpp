/*
 * Receives datagrams on a thread that is created by Ready but held at go_ until Start. A thread
 * that gets no go signal in time closes the socket itself, so netMutex_ guards the socket and
 * gaveUp_ between it and the callers. Once running, the loop polls, reads one datagram and passes
 * it to the current handler. Stop raises stopRequest_ before it signals go_ and wake_, so a
 * waiting thread ends instead of starting to receive.
 */
#include "sockhub/RtpCommServer.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/DebugOut.h"
#include "platform/LastError.h"

namespace {
// Shared by all servers in the process; each thread reads it once, as its go wait begins.
std::atomic<long> g_goWaitMs{RtpCommServer::kGoWaitMs};
}  // namespace

void RtpCommServer::SetGoWaitMsForTest(long ms) { g_goWaitMs = ms > 0 ? ms : kGoWaitMs; }

RtpCommServer::RtpCommServer(long seconds, long microseconds) : seconds_(seconds), microseconds_(microseconds) {}

RtpCommServer::~RtpCommServer() { EndThread(); }

void RtpCommServer::EndThread() {
  if (!thread_.joinable()) return;
  SetServiceHandler(nullptr);
  stopRequest_ = true;
  {
    // Held only for the shutdown. Keeping it through the join would deadlock with a thread that
    // needs the same lock to give up or to read the descriptor.
    std::lock_guard<std::mutex> lock(netMutex_);
    net_.Shutdown();
  }
  go_.Set();
  wake_.Set();
  thread_.join();
}

bool RtpCommServer::Init(long seconds, long microseconds) {
  // A thread that has ended but was not joined also counts; Stop or Ready joins it.
  if (thread_.joinable()) return false;
  std::lock_guard<std::mutex> lock(netMutex_);
  net_.CloseSocket();
  SetServiceHandler(nullptr);
  running_ = false;
  stopRequest_ = true;
  multicast_ = false;
  gaveUp_ = false;
  seconds_ = seconds;
  microseconds_ = microseconds;
  return true;
}

void RtpCommServer::SetServiceHandler(RtpService* handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  handler_ = handler;
}

int RtpCommServer::GetLocalPort() const {
  std::lock_guard<std::mutex> lock(netMutex_);
  return net_.GetLocalPort();
}

bool RtpCommServer::HasSocket() const {
  std::lock_guard<std::mutex> lock(netMutex_);
  return net_.GetSocket() >= 0;
}

// The caller holds netMutex_.
void RtpCommServer::CloseSocketLocked() { net_.CloseSocket(); }

// On success the port is bound but nothing is read yet: packets arriving before Start queue in the
// socket buffer, as far as it has room. The new thread begins with its go wait, which needs no
// lock, so it can be created while netMutex_ is held.
bool RtpCommServer::Ready(std::string_view bindAddr, int port, bool multicast, std::string_view groupAddr) {
  if (!NetSockUtil::InitSocket(2, 2)) return false;
  if (thread_.joinable()) {
    // running_ alone is not enough, since it is also false while a thread waits for its go signal;
    // stopped_ shows that the thread is done.
    if (!running_ && stopped_.IsSet()) {
      thread_.join();
    } else {
      TL_DBG("receiver already made ready\n");
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(netMutex_);
  if (net_.CreateSocket(NetHandler::kTypeDatagram, NetHandler::kProtoUdp) != 0) return false;
  int size = kSocketBuffer, on = 1;
  bool ok = ::setsockopt(net_.GetSocket(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0 &&
            ::setsockopt(net_.GetSocket(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  if (!ok) net_.SetLastError(plat::SetLastErrorFromErrno(errno));
  if (ok) ok = (multicast ? net_.BindGroup(bindAddr, groupAddr, port) : net_.Bind(bindAddr, port)) == 0;
  multicast_ = multicast;
  if (ok && multicast && net_.JoinGroup(groupAddr) != 0) {
    TL_DBG("failed to join group %.*s : [%u]\n", static_cast<int>(groupAddr.size()), groupAddr.data(),
           net_.GetLastError());
    ok = false;
  }
  if (!ok) {
    CloseSocketLocked();
    return false;
  }
  gaveUp_ = false;
  // Reset before the thread exists; a go signal left from an earlier run would release it without
  // a Start.
  stopped_.Reset();
  go_.Reset();
  wake_.Reset();
  stopRequest_ = false;
  try {
    thread_ = std::thread([this] { StartListen(this); });
  } catch (const std::system_error&) {
    CloseSocketLocked();
    return false;
  }
  return true;
}

bool RtpCommServer::Start() {
  // No thread, or one that already gave up waiting; the lock keeps a go signal from
  // coming between the thread's give-up and its closing of the socket.
  std::lock_guard<std::mutex> lock(netMutex_);
  if (!thread_.joinable() || stopped_.IsSet() || gaveUp_) return false;
  // Only signals and does not wait, so IsRunning may still be false just after Start returns true.
  go_.Set();
  return true;
}

bool RtpCommServer::GaveUp() const {
  std::lock_guard<std::mutex> lock(netMutex_);
  return gaveUp_;
}

bool RtpCommServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(netMutex_);
    // No socket means never made ready, already stopped or given up. Joining under the lock cannot
    // deadlock, because a thread that has set stopped_ takes netMutex_ no more.
    if (net_.GetSocket() < 0) {
      // The thread may have ended by itself (no go signal in time).
      if (thread_.joinable() && stopped_.IsSet()) thread_.join();
      gaveUp_ = false;
      return true;
    }
  }
  SetServiceHandler(nullptr);
  if (!thread_.joinable()) return false;
  // A thread still waiting for its go signal is released to end, not left with the socket open.
  stopRequest_ = true;
  {
    std::lock_guard<std::mutex> lock(netMutex_);
    net_.Shutdown();
  }
  go_.Set();
  wake_.Set();
  // On a time-out the thread and socket stay as they are. A later Stop still finds the socket,
  // takes the same path and finishes once the thread has signalled stopped_.
  if (!stopped_.Wait(kStopWaitMs)) return false;
  thread_.join();
  std::lock_guard<std::mutex> lock(netMutex_);
  CloseSocketLocked();
  return true;
}

int RtpCommServer::StartListen(void* server) {
  if (server == nullptr) {
    plat::DebugOut("WARNING: No Server Instance.....\n");
    return -1;
  }
  return static_cast<RtpCommServer*>(server)->Listen();
}

int RtpCommServer::Listen() {
  bool go = go_.Wait(g_goWaitMs.load());
  if (!go && !stopRequest_) {
    std::lock_guard<std::mutex> lock(netMutex_);
    // Checked again under netMutex_, which Start holds while it signals: either the signal is seen
    // here, or Start finds gaveUp_ set and returns false.
    go = go_.IsSet();  // a start that came as the wait ran out
    if (!go) {
      // Never started: give the port back.
      if (multicast_) net_.LeaveGroup();
      CloseSocketLocked();
      gaveUp_ = true;
      stopped_.Set();
      return -1;
    }
  }
  // A stop also sets go_, so being released does not by itself mean started; stopRequest_ tells
  // the two apart.
  if (stopRequest_) {
    stopped_.Set();
    return -1;
  }
  running_ = true;
  int fd;
  {
    std::lock_guard<std::mutex> lock(netMutex_);
    // One read is enough: while this loop runs, no other method closes the socket before joining
    // the thread.
    fd = net_.GetSocket();
  }
  // 2 s and 500000 microseconds give 2000 + 500 = 2500 ms. Less than 1000 microseconds is cut to
  // 0, and with a total of 0 poll does not wait.
  int timeoutMs = static_cast<int>(seconds_ * 1000 + microseconds_ / 1000);
  std::array<uint8_t, NetHandler::kDatagramMax> buffer;
  while (!stopRequest_) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (stopRequest_) break;
    if (r < 0) {
      if (errno != EINTR) {
        plat::DebugOut("[ERROR] Failed from select ()\n");
        wake_.Wait(kSelectErrorPauseMs);
      }
      continue;
    }
    RtpService* handler;
    {
      std::lock_guard<std::mutex> lock(handlerMutex_);
      // Fetched anew in each round, so a handler set or cleared while poll waited counts for the
      // packet it reports.
      handler = handler_;
    }
    // Silence is not passed to the handler; the round only lets the loop look at stopRequest_
    // again.
    if (r == 0) {
      if (handler == nullptr) {
        plat::DebugOut("No Service Handler...!!\n");
        wake_.Wait(kErrorPauseMs);
      }
      continue;
    }
    // The buffer is reused, so without this a short packet would be followed by the tail of a
    // longer earlier one.
    buffer.fill(0);
    int n = net_.ReceiveFrom(buffer.data(), static_cast<int>(buffer.size()));
    if (n < 0) {
      // An oversized datagram is dropped by the receive; only socket errors pause.
      if (net_.GetLastError() != plat::kWsaEmsgsize) wake_.Wait(kErrorPauseMs);
      continue;
    }
    // An empty datagram is skipped, so the handler gets a length above 0.
    if (n == 0) continue;
    // The packet has already been read and is lost; during the pause later ones queue in the
    // socket buffer.
    if (handler == nullptr) {
      plat::DebugOut("No Service Handler...!!\n");
      wake_.Wait(kErrorPauseMs);
      continue;
    }
    // Runs on this thread without a lock. The buffer is overwritten in the next round, so the
    // handler must copy what it keeps, and a slow one holds up reading.
    handler->ServiceHandler(buffer.data(), n, false);
  }
  if (multicast_) net_.LeaveGroup();
  // Cleared before stopped_ is signalled, so whoever sees the signal also finds IsRunning false.
  running_ = false;
  stopped_.Set();
  return 0;
}
