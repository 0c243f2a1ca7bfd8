#pragma once
// TCP client of the wall programs: connect, send one wall message, read one framed answer
// (or single reads for line protocols), close.
#include <string_view>
#include <vector>

#include "sockhub/NetHandler.h"

class NetTcpCommClient {
 public:
  // Connect time-out when a caller gives none.
  static constexpr int kDefaultTimeoutMs = 30000;
  // Wait for a whole framed answer: a server may think longer than it takes to connect.
  static constexpr int kDefaultReceiveTimeoutMs = 30000;

  NetTcpCommClient() = default;
  virtual ~NetTcpCommClient() = default;
  NetTcpCommClient(const NetTcpCommClient&) = delete;
  NetTcpCommClient& operator=(const NetTcpCommClient&) = delete;

  // Waits at most timeout ms for the connection (kDefaultTimeoutMs when not above 0), which
  // is then also the send time-out and that of the single receive; the framed receive keeps
  // its own (SetReceiveTimeOut). A failure leaves no socket.
  bool Connect(std::string_view address, int port, int timeout);
  // Up to four rounds of timeoutMs; timeoutMs is then the send and receive time-out. A
  // failure leaves the socket until Close.
  bool NonBlockConnect(std::string_view address, int port, int timeoutMs);
  int Send(const char* data, int len);
  // One framed wall message: its total length, or -1 (also when the peer closed, or the
  // whole message did not come within the receive time-out).
  int Receive(std::vector<uint8_t>& data);
  // Time-out of the framed receive, for the whole message; not above 0 restores the default.
  void SetReceiveTimeOut(int ms) { receiveTimeoutMs_ = ms > 0 ? ms : kDefaultReceiveTimeoutMs; }
  int GetReceiveTimeOut() const { return receiveTimeoutMs_; }
  // One read of at most min(maxLen, 1024) bytes into data: count, 0 when the peer closed, -1.
  int Receive(char* data, int* len, int maxLen);
  void Close();

  uint32_t GetLastError() const { return net_.GetLastError(); }
  bool HasSocket() const { return net_.GetSocket() >= 0; }

 private:
  NetHandler net_;
  int receiveTimeoutMs_ = kDefaultReceiveTimeoutMs;
};
