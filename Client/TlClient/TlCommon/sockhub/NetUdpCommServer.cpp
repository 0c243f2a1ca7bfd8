#include "sockhub/NetUdpCommServer.h"

#include <sys/socket.h>

#include <array>
#include <string>
#include <system_error>

#include "platform/DebugOut.h"
#include "platform/LastError.h"

NetUdpCommServer::~NetUdpCommServer() { EndThread(); }

void NetUdpCommServer::EndThread() {
  if (!thread_.joinable()) return;
  SetServiceHandler(nullptr);
  stopRequest_ = true;
  net_.Shutdown();
  wake_.Set();
  thread_.join();
}

void NetUdpCommServer::SetServiceHandler(NetUdpService* handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  handler_ = handler;
}

bool NetUdpCommServer::Start(std::string_view bindAddr, int port, bool multicast, std::string_view groupAddr) {
  if (thread_.joinable()) {
    if (running_) {
      TL_DBG("server already running on port %d\n", GetLocalPort());
      return false;
    }
    thread_.join();  // the loop of an earlier start has ended
  }
  if (net_.CreateSocket(NetHandler::kTypeDatagram, NetHandler::kProtoUdp) != 0) return false;
  int on = 1;
  bool ok = ::setsockopt(net_.GetSocket(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  if (!ok) net_.SetLastError(plat::SetLastErrorFromErrno(errno));
  if (ok) ok = (multicast ? net_.BindGroup(bindAddr, groupAddr, port) : net_.Bind(bindAddr, port)) == 0;
  multicast_ = multicast;
  if (ok && multicast && net_.JoinGroup(groupAddr) != 0) {
    // A server that never joined its group would report success and hear nothing.
    TL_DBG("failed to join group %.*s : [%u]\n", static_cast<int>(groupAddr.size()), groupAddr.data(),
           net_.GetLastError());
    ok = false;
  }
  if (!ok) {
    uint32_t err = net_.GetLastError();
    net_.CloseSocket();
    net_.SetLastError(err);
    plat::SetLastError(err);
    return false;
  }
  stopped_.Reset();
  started_.Reset();
  wake_.Reset();
  stopRequest_ = false;
  try {
    thread_ = std::thread([this] { StartListen(this); });
  } catch (const std::system_error&) {
    net_.CloseSocket();
    plat::SetLastError(plat::kErrorNotEnoughMemory);
    return false;
  }
  if (!started_.Wait(kStartWaitMs)) {
    // The thread never got going: end it before giving up, so nothing is left behind.
    EndThread();
    net_.CloseSocket();
    plat::SetLastError(plat::kWaitTimeout);
    return false;
  }
  return true;
}

bool NetUdpCommServer::Stop() {
  if (!net_.IsValidSocket()) return true;  // nothing to stop
  SetServiceHandler(nullptr);
  if (!running_) {
    if (!thread_.joinable()) return false;
    // The loop has ended after an earlier stop that timed out: finish that stop.
    thread_.join();
    net_.CloseSocket();
    return true;
  }
  stopRequest_ = true;
  net_.Shutdown();  // ends the receive thread's wait
  wake_.Set();
  if (!stopped_.Wait(kStopWaitMs)) return false;
  thread_.join();
  net_.CloseSocket();
  return true;
}

int NetUdpCommServer::StartListen(void* server) {
  if (server == nullptr) {
    plat::DebugOut("WARNING: No Server Instance.....\n");
    return -1;
  }
  return static_cast<NetUdpCommServer*>(server)->Listen();
}

void NetUdpCommServer::Pause(long ms) { wake_.Wait(ms); }

int NetUdpCommServer::Listen() {
  running_ = true;
  started_.Set();
  std::array<uint8_t, NetHandler::kDatagramMax> buffer;
  std::string sender;
  while (!stopRequest_) {
    buffer.fill(0);
    int port = 0;
    int n = net_.ReceiveFromWait(buffer.data(), static_cast<int>(buffer.size()), &sender, &port);
    if (stopRequest_) break;  // woken by a stop: deliver nothing more
    if (n < 0) {
      // An oversized datagram is already dropped (and logged) by the receive: it is no
      // socket error, so the next one is taken at once. Anyone may send one.
      if (net_.GetLastError() != plat::kWsaEmsgsize) Pause(kErrorPauseMs);
      continue;
    }
    NetUdpService* handler;
    {
      std::lock_guard<std::mutex> lock(handlerMutex_);
      handler = handler_;
    }
    if (handler == nullptr) {
      plat::DebugOut("No Service Handler...!!\n");
      Pause(kErrorPauseMs);
      continue;
    }
    handler->ServiceHandler(buffer.data(), n, sender, port);
  }
  if (multicast_) net_.LeaveGroup();
  running_ = false;
  stopped_.Set();
  return 0;
}
