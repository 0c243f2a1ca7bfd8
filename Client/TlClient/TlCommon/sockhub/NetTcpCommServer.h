#pragma once
// One listening TCP socket and one thread that accepts connections and hands each to a
// NetTcpService.
#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/Event.h"
#include "sockhub/NetHandler.h"

// An accepted connection; closed when dropped unless released.
class TcpSocket {
 public:
  explicit TcpSocket(int fd = -1) : fd_(fd) {}
  ~TcpSocket();
  TcpSocket(TcpSocket&& o) noexcept : fd_(o.Release()) {}
  TcpSocket& operator=(TcpSocket&& o) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  int Get() const { return fd_; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

class NetTcpService {
 public:
  virtual ~NetTcpService() = default;
  // Takes over one accepted connection; from then on the socket belongs to the handler.
  virtual bool ServiceHandler(TcpSocket socket) = 0;
  bool DelegateService(TcpSocket socket) { return ServiceHandler(std::move(socket)); }
};

class NetTcpCommServer {
 public:
  static constexpr long kStartWaitMs = 10000;
  static constexpr long kStopWaitMs = 5000;
  static constexpr long kErrorPauseMs = 500;

  NetTcpCommServer() = default;
  // Ends a thread its owner left running (see NetUdpCommServer).
  virtual ~NetTcpCommServer();
  NetTcpCommServer(const NetTcpCommServer&) = delete;
  NetTcpCommServer& operator=(const NetTcpCommServer&) = delete;

  void SetServiceHandler(NetTcpService* handler);
  bool IsRunning() const { return running_.load(); }
  // Listens on bindAddr:port (empty: any address; port 0: any free port).
  bool Start(std::string_view bindAddr, int port);
  bool Stop();
  static int StartListen(void* server);

  int GetLocalPort() const { return net_.GetLocalPort(); }
  uint32_t GetLastError() const { return net_.GetLastError(); }
  bool HasSocket() const { return net_.GetSocket() >= 0; }

 private:
  int Listen();
  void EndThread();

  NetHandler net_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequest_{true};
  std::mutex handlerMutex_;
  NetTcpService* handler_ = nullptr;
  plat::Event stopped_{true, false};
  plat::Event started_{true, false};
  plat::Event wake_{true, false};
  std::thread thread_;
};
