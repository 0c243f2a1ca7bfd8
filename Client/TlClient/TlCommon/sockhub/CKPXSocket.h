#pragma once
// One short TCP connection to a display's control interface: connect with a time-out,
// send, read the whole reply until the display closes.
#include <netinet/in.h>

#include <string>
#include <string_view>

class CKPXSocket {
 public:
  static constexpr int kDefaultTimeOutMs = 8000;
  static constexpr size_t kReplyMax = 40960;  // the reply buffer, terminator included
  static constexpr int kReadDelayMs = 10;     // the display needs a moment before it answers

  CKPXSocket(std::string_view address, int port, int timeoutMs = kDefaultTimeOutMs);
  ~CKPXSocket();
  CKPXSocket(const CKPXSocket&) = delete;
  CKPXSocket& operator=(const CKPXSocket&) = delete;

  bool SetTimeOut(int ms);
  // Waits up to the time-out for the connection; a socket already connected counts as
  // connected.
  bool NonBlockConnect();
  bool Send(const char* data, size_t len);
  // Appends receives to reply until the display closes, a receive fails (time-out) or the
  // buffer is full. lastResult: the value of the last receive call. True for 1..40959 bytes.
  bool Recv(std::string& reply, int* lastResult);

 private:
  int sock_ = -1;
  bool timeoutsApplied_ = false;
  sockaddr_in addr_{};
  int timeoutMs_;
};
