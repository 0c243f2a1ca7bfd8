/*
 * Forwards each call to a single NetHandler socket, checks arguments or the socket first where a
 * bad one can be told early, and logs a failure with the last error that net_ holds. A successful
 * Connect or NonBlockConnect comes before Send and Receive, which refuse to work without a valid
 * socket. Failures reach the caller only as false or -1, so the reason has to be fetched through
 * GetLastError.
 */
#include "sockhub/NetTcpCommClient.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/DebugOut.h"
#include "platform/LastError.h"

namespace {
constexpr const char* kConnect = "NetTcpCommClient::Connect";
constexpr const char* kNonBlock = "NetTcpCommClient::NonBlockConnect";
constexpr const char* kClose = "NetTcpCommClient::Close";
constexpr const char* kSend = "NetTcpCommClient::Send";
constexpr const char* kReceive = "NetTcpCommClient::Receive";
}  // namespace

bool NetTcpCommClient::Connect(std::string_view address, int port, int timeout) {
  if (address.empty()) {
    plat::DebugPrintf("%s()-#%d: Empty IP address! \n", kConnect, 199);
    return false;
  }
  if (net_.CreateSocket(NetHandler::kTypeStream, NetHandler::kProtoTcp) != 0) {
    plat::DebugPrintf("%s()-#%d: Failed to create socket : [%u]\n", kConnect, 206, net_.GetLastError());
    return false;
  }
  // A timeout of 0 or -5 becomes 30000 ms, while 1500 is passed on as it is.
  if (net_.Connect(address, port, timeout > 0 ? timeout : kDefaultTimeoutMs) != 0) {
    plat::DebugPrintf("%s()-#%d: Socket Error[SOCKET_ERROR] returned : [%u]\n", kConnect, 213, net_.GetLastError());
    return false;
  }
  return true;
}

bool NetTcpCommClient::NonBlockConnect(std::string_view address, int port, int timeoutMs) {
  if (address.empty()) {
    plat::DebugPrintf("%s()-#%d: Empty IP address! \n", kNonBlock, 226);
    return false;
  }
  // There is no CreateSocket step here as in Connect, and timeoutMs goes through unchanged, with
  // no default for 0 or less.
  if (net_.NonBlockConnect(timeoutMs, address, port) == -1) {
    plat::DebugPrintf("%s()-#%d: Socket Error[SOCKET_ERROR] returned : [%u]\n", kNonBlock, 233, net_.GetLastError());
    return false;
  }
  return true;
}

int NetTcpCommClient::Send(const char* data, int len) {
  if (data == nullptr || len <= 0) {
    plat::DebugPrintf("%s()-#%d: Empty Data! \n", kSend, 264);
    return -1;
  }
  if (!net_.IsValidSocket()) {
    plat::DebugPrintf("%s()-#%d: Invalid Socket! : [%u] \n", kSend, 271, net_.GetLastError());
    return -1;
  }
  // A partial send counts as a failure: 10 of 12 bytes gives -1, and the caller does not learn
  // that some went out.
  if (net_.Send(data, len) != len) {
    plat::DebugPrintf("%s()-#%d: Failed to Send : [%u] \n", kSend, 279, net_.GetLastError());
    return -1;
  }
  return len;
}

int NetTcpCommClient::Receive(std::vector<uint8_t>& data) {
  // Cleared before the socket check, so that a call refused there leaves no earlier answer in
  // data.
  data.clear();
  if (!net_.IsValidSocket()) {
    plat::DebugPrintf("%s()-#%d: Invalid Socket! : [%u] \n", kReceive, 293, net_.GetLastError());
    return -1;
  }
  int n = net_.ReceiveMessage(data, receiveTimeoutMs_);
  if (n < 0) {
    plat::DebugPrintf("%s()-#%d: Failed to Receive : [%u] \n", kReceive, 308, net_.GetLastError());
    return -1;
  }
  return n;
}

// With an invalid socket this returns before data and len are touched, so go by the return value
// first.
int NetTcpCommClient::Receive(char* data, int* len, int maxLen) {
  if (!net_.IsValidSocket()) {
    plat::DebugPrintf("%s()-#%d: Invalid Socket! : [%u] \n", kReceive, 322, net_.GetLastError());
    return -1;
  }
  int n = net_.Receive(data, len, maxLen);
  if (n < 0) {
    plat::DebugPrintf("%s()-#%d: Failed to Receive : [%u] \n", kReceive, 330, net_.GetLastError());
    return -1;
  }
  return n;
}

void NetTcpCommClient::Close() {
  // The shutdown also tests the descriptor. If it fails for another reason, such as a connection
  // that is already gone, the socket is still closed below; only a descriptor reported as no
  // socket is left alone.
  if (::shutdown(net_.GetSocket(), SHUT_RD) == 0) {
    net_.CloseSocket();
    return;
  }
  // errno is taken at once, before another call can change it, and then stored in net_ so that
  // GetLastError reports the shutdown error.
  uint32_t err = plat::SetLastErrorFromErrno(errno);
  net_.SetLastError(err);
  plat::DebugPrintf("%s()-#%d: ERROR from shutdown : [%u]\n", kClose, 247, err);
  if (err != plat::kWsaEnotsock) net_.CloseSocket();
}
