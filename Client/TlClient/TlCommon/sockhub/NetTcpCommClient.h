#pragma once
// TCP client of the wall programs: connect, send one wall message, read one framed answer
// (or single reads for line protocols), close.
#include <string_view>
#include <vector>

#include "sockhub/NetHandler.h"

class NetTcpCommClient {
 public:
  // Connect and receive time-out when a caller gives none.
  static constexpr int kDefaultTimeoutMs = 30000;

  NetTcpCommClient() = default;
  virtual ~NetTcpCommClient() = default;
  NetTcpCommClient(const NetTcpCommClient&) = delete;
  NetTcpCommClient& operator=(const NetTcpCommClient&) = delete;

  // Waits at most timeout ms for the connection (kDefaultTimeoutMs when not above 0), which
  // is then also the send and receive time-out. A failure leaves no socket.
  bool Connect(std::string_view address, int port, int timeout);
  // Up to four rounds of timeoutMs; timeoutMs is then the send and receive time-out. A
  // failure leaves the socket until Close.
  bool NonBlockConnect(std::string_view address, int port, int timeoutMs);
  int Send(const char* data, int len);
  // One framed wall message: its total length, or -1 (also when the peer closed or went
  // silent before the whole message came).
  int Receive(std::vector<uint8_t>& data);
  // One read of at most min(maxLen, 1024) bytes into data: count, 0 when the peer closed, -1.
  int Receive(char* data, int* len, int maxLen);
  void Close();

  uint32_t GetLastError() const { return net_.GetLastError(); }
  bool HasSocket() const { return net_.GetSocket() >= 0; }

 private:
  NetHandler net_;
};
