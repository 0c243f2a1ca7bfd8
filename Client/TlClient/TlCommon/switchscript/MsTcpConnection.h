#pragma once
// One short TCP dialogue with a matrix switcher over the socket library's TCP client:
// connect with a time-out, send whole lines, single reads with a time-out. Every wait is
// bounded, so a silent switcher ends the exchange with an error instead of hanging the
// caller.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sockhub/NetTcpCommClient.h>

class MsTcpConnection {
 public:
  MsTcpConnection() = default;
  ~MsTcpConnection();
  MsTcpConnection(const MsTcpConnection&) = delete;
  MsTcpConnection& operator=(const MsTcpConnection&) = delete;

  // Connects to an IPv4 address; the connect may take up to 4 time-outs, and timeoutMs
  // is afterwards the limit of every send and receive. False on any failure.
  bool NonBlockConnect(const std::string& address, int port, int timeoutMs);
  // Sends all bytes; len, or -1 on an error or time-out (and for no data).
  int Send(const uint8_t* data, size_t len);
  // One read of at most maxLen bytes into buffer; the count, 0 when the peer closed,
  // -1 on an error or when nothing came within the time-out.
  int Receive(uint8_t* buffer, size_t maxLen);
  void Close();
  bool IsOpen() const { return m_client.HasSocket(); }

 private:
  NetTcpCommClient m_client;
};
