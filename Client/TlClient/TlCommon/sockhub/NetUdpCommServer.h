#pragma once
// One UDP socket and one receive thread handing every datagram to a NetUdpService.
#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/Event.h"
#include "sockhub/NetHandler.h"
#include "sockhub/NetUdpService.h"

class NetUdpCommServer {
 public:
  static constexpr long kStartWaitMs = 10000;  // a start waits this long for its thread
  static constexpr long kStopWaitMs = 5000;    // a stop waits this long for the thread to end
  static constexpr long kErrorPauseMs = 500;   // pause after a socket error or with no handler

  NetUdpCommServer() = default;
  // A server is stopped before it is destroyed; one that is not has its thread ended here
  // (waiting for a handler that is still running) so that no thread outlives the object.
  virtual ~NetUdpCommServer();
  NetUdpCommServer(const NetUdpCommServer&) = delete;
  NetUdpCommServer& operator=(const NetUdpCommServer&) = delete;

  // Sets or clears the handler; the receive thread reads it afresh for every datagram.
  void SetServiceHandler(NetUdpService* handler);
  bool IsRunning() const { return running_.load(); }
  // Binds port (0: any free port) on bindAddr (empty: any address). With multicast the
  // server receives the group groupAddr on the adapter of bindAddr. False when the socket,
  // the bind, the group join or the thread fails; nothing is left running then.
  bool Start(std::string_view bindAddr, int port, bool multicast = false, std::string_view groupAddr = {});
  // True when nothing runs any more; false when the loop was not running or did not end
  // within kStopWaitMs (then call Stop again later).
  bool Stop();
  static int StartListen(void* server);

  // The bound port in host order, and the socket's last error.
  int GetLocalPort() const { return net_.GetLocalPort(); }
  uint32_t GetLastError() const { return net_.GetLastError(); }

 private:
  int Listen();
  void Pause(long ms);
  void EndThread();

  NetHandler net_;
  mutable std::mutex handlerMutex_;
  NetUdpService* handler_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequest_{true};
  bool multicast_ = false;
  plat::Event stopped_{true, false};
  plat::Event started_{true, false};
  plat::Event wake_{true, false};
  std::thread thread_;
};
