#pragma once
// Base of everything that listens for UDP requests: owns a unicast and a multicast server
// on which it is itself the handler, and holds the queue its subclasses push requests into.
// Subclasses implement ServiceHandler (called on both servers' receive threads, also with
// length 0 every 2 s of silence) and stop both servers in their own destructor, before
// their part of the object is gone.
#include <cstdint>
#include <memory>
#include <string_view>

#include "ITlObject.h"
#include "ITlQueue.h"
#include "sockhub/NetUdpCommServer.h"
#include "sockhub/NetUdpService.h"

class ReqListener : public NetUdpService {
 public:
  ReqListener() = default;
  // Stops and deletes what is left; a server whose thread is still inside the handler is
  // waited for, never deleted under it.
  ~ReqListener() override;
  ReqListener(const ReqListener&) = delete;
  ReqListener& operator=(const ReqListener&) = delete;

  // False for null (the earlier queue stays).
  bool SetDataQueue(ITlQueue* queue);
  // A server of the same kind that runs already is stopped first; false when it cannot be.
  bool StartUnicast(std::string_view bindAddr, int port);
  // Empty bindAddr: any interface.
  bool StartMulticast(std::string_view bindAddr, int nGrpPort, std::string_view groupAddr);
  bool StopUnicast();
  bool StopMulticast();

  uint32_t GetUnicastStartTick() const { return unicastStartTick_; }
  uint32_t GetMulticastStartTick() const { return multicastStartTick_; }
  bool HasUnicastServer() const { return m_pUdpUnicastSvr != nullptr; }
  bool HasMulticastServer() const { return m_pUdpMulticastSvr != nullptr; }

 protected:
  ITlQueue* GetDataQueue() const { return m_pDataQueue; }

  std::unique_ptr<NetUdpCommServer> m_pUdpUnicastSvr;
  std::unique_ptr<NetUdpCommServer> m_pUdpMulticastSvr;
  // Any object a subclass wants deleted with the listener.
  std::unique_ptr<ITlObject> m_pOwned;

 private:
  bool StopServer(std::unique_ptr<NetUdpCommServer>& server, uint32_t& tick, bool unicast);

  ITlQueue* m_pDataQueue = nullptr;
  uint32_t unicastStartTick_ = 0;
  uint32_t multicastStartTick_ = 0;
};
