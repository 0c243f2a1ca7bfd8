#pragma once
// The bridge's sockets: one listener on loopback, at most one connection to the peer's port
// and any the peer opens, all driven by one poll thread that reassembles incoming frames
// and sends queued messages.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "BridgeFrames.h"

namespace bridge {

struct Connection {
  int fd = -1;
  uint16_t port = 0;      // connected port, or the one the peer announced
  bool dead = false;
  uint8_t buffer[kFrameMax];
  size_t fill = 0;
  std::vector<uint8_t> pending;  // unsent rest of a frame
  Reassembler reassembler;
  std::deque<std::unique_ptr<CPacket>> queue;
};

class BridgeNet {
 public:
  using Handler = std::function<void(Connection&, std::unique_ptr<CPacket>)>;
  using Clock = std::function<int64_t()>;

  BridgeNet(uint16_t listenPort, uint16_t peerPort, Handler handler, Clock clock = {});
  ~BridgeNet();
  BridgeNet(const BridgeNet&) = delete;
  BridgeNet& operator=(const BridgeNet&) = delete;

  bool Listening() const { return listenFd_ >= 0; }
  // Queues the message on the peer's connection, connecting first when there is none.
  bool SendToPeer(std::unique_ptr<CPacket> message);
  size_t ConnectionCount();

 private:
  void PollLoop();
  void Pass();
  Connection* FindPeer();
  Connection* ConnectPeer();
  bool OnReceive(Connection& c);
  bool OnSend(Connection& c);

  uint16_t listenPort_;
  uint16_t peerPort_;
  Handler handler_;
  Clock clock_;
  int listenFd_ = -1;
  std::mutex listenerLock_;
  std::recursive_mutex mapLock_;
  std::map<int, std::unique_ptr<Connection>> connections_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bridge
