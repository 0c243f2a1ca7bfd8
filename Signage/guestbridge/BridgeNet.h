#pragma once
// The bridge's sockets: one listener on loopback, at most one connection to the peer's port
// and any the peer opens, all driven by one poll thread that reassembles incoming frames
// and sends queued messages. Nothing waits on a peer: a connection sends what its socket
// takes and keeps the rest for later passes, and one that piles up too much is dropped.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BridgeFrames.h"

namespace bridge {

// Bytes a connection may hold unsent; a peer that lets more pile up does not read.
constexpr size_t kQueueMax = 4 << 20;
// Frames going out are spaced by this much.
constexpr int64_t kSendSpacingMs = 5;
// How long a connection to the peer may take to be accepted.
constexpr int kConnectWaitMs = 1000;

struct Connection {
  int fd = -1;
  uint16_t port = 0;      // connected port, or the one the peer announced
  bool dead = false;
  uint8_t buffer[kFrameMax];
  size_t fill = 0;
  Reassembler reassembler;
  // Messages going out, oldest first; the first one is on its way frame by frame.
  std::deque<std::unique_ptr<CPacket>> queue;
  size_t nextFrame = 0;          // the first message's next frame to go
  std::vector<uint8_t> pending;  // unsent rest of the frame on its way
  size_t unsent = 0;             // bytes of the queue not sent yet
  int64_t nextSendMs = 0;        // no send before then
};

class BridgeNet {
 public:
  using Handler = std::function<void(Connection&, std::unique_ptr<CPacket>)>;
  using Clock = std::function<int64_t()>;
  using Log = std::function<void(const std::string&)>;

  // log: where dropped connections and messages are told; the debug output when empty.
  BridgeNet(uint16_t listenPort, uint16_t peerPort, Handler handler, Clock clock = {}, Log log = {});
  ~BridgeNet();
  BridgeNet(const BridgeNet&) = delete;
  BridgeNet& operator=(const BridgeNet&) = delete;

  bool Listening() const { return listenFd_ >= 0; }
  // Queues the message on the peer's connection, connecting first when there is none. A
  // connection whose peer has left too much unread is dropped and another one taken.
  bool SendToPeer(std::unique_ptr<CPacket> message);
  size_t ConnectionCount();

 private:
  void PollLoop();
  void Pass();
  Connection* FindPeer();
  // The peer's connection with room for bytes more.
  Connection* PeerWithRoom(size_t bytes);
  // Connected, not yet in the map.
  std::unique_ptr<Connection> ConnectPeer();
  std::unique_ptr<Connection> NewConnection(int fd);
  bool OnReceive(Connection& c);
  bool OnSend(Connection& c, int64_t nowMs);

  uint16_t listenPort_;
  uint16_t peerPort_;
  Handler handler_;
  Clock clock_;
  Log log_;
  int listenFd_ = -1;
  std::mutex listenerLock_;
  std::recursive_mutex mapLock_;
  std::map<int, std::unique_ptr<Connection>> connections_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bridge
