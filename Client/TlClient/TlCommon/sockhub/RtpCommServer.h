#pragma once
// UDP receiver of network-stream packets (RTP or MPEG-TS over UDP), started in two steps:
// Ready binds and makes the thread, Start releases it.
#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/Event.h"
#include "sockhub/NetHandler.h"

class RtpService {
 public:
  RtpService() = default;
  virtual ~RtpService() = default;
  // timedOut is always false: the server calls only for datagrams.
  virtual bool ServiceHandler(unsigned char* data, int len, bool timedOut) = 0;
  bool DelegateService(unsigned char* data, int len, bool timedOut) { return ServiceHandler(data, len, timedOut); }
};

class RtpCommServer {
 public:
  static constexpr int kSocketBuffer = 65536;    // absorbs bursts of a video stream
  static constexpr long kGoWaitMs = 100000;      // a ready thread gives up without its go signal
  static constexpr long kStopWaitMs = 5000;
  static constexpr long kErrorPauseMs = 500;
  static constexpr long kSelectErrorPauseMs = 10;

  RtpCommServer(long seconds, long microseconds);
  RtpCommServer() : RtpCommServer(0, 0) {}
  // Ends a thread its owner left running (see NetUdpCommServer).
  virtual ~RtpCommServer();
  RtpCommServer(const RtpCommServer&) = delete;
  RtpCommServer& operator=(const RtpCommServer&) = delete;

  // Back to the constructed state with another select time-out; only for a server that
  // has no thread (false otherwise).
  bool Init(long seconds, long microseconds);
  void SetServiceHandler(RtpService* handler);
  bool IsRunning() const { return running_.load(); }
  bool Ready(std::string_view bindAddr, int port, bool multicast, std::string_view groupAddr);
  // False when not ready, or when the ready thread already gave up waiting (see GaveUp).
  bool Start();
  // The ready thread waited in vain for its go signal and closed the socket; a new Ready
  // binds again.
  bool GaveUp() const;
  // Also ends a thread that still waits for its go signal, and closes the socket.
  bool Stop();
  static int StartListen(void* server);
  // Shortens the go wait of threads made ready from now on (tests only; 0 restores it).
  static void SetGoWaitMsForTest(long ms);

  int GetLocalPort() const;
  bool HasSocket() const;

 private:
  int Listen();
  void EndThread();
  void CloseSocketLocked();

  NetHandler net_;
  mutable std::mutex netMutex_;  // the socket may be closed by the thread when its go wait expires
  std::mutex handlerMutex_;
  RtpService* handler_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequest_{true};
  bool multicast_ = false;
  bool gaveUp_ = false;  // under netMutex_
  plat::Event stopped_{true, false};
  plat::Event go_{true, false};
  plat::Event wake_{true, false};
  std::thread thread_;
  long seconds_ = 0;
  long microseconds_ = 0;
};
