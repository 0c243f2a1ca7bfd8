#pragma once
// One broadcast sender of sync datagrams: the subnet's directed broadcast out of the
// adapter of the binding address, TTL 1. A tap (tests, the fuzz target) may take the
// datagrams instead of the network.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <sockhub/NetUdpCommClient.h>

#include "sync/SyncPacket.h"

namespace wallsync {

// Port and bytes of one datagram; the result stands for the byte count sent.
using SyncTap = std::function<int(int port, const uint8_t* data, int len)>;

class SyncSender {
 public:
  bool Open(std::string_view address, int port);
  void Close();
  bool IsOpen() const;
  // The byte count, or -1 or 0 when the send failed.
  int Send(const uint8_t* data, int len);
  int Send(const SyncBytes& b) { return Send(b.data(), static_cast<int>(b.size())); }
  void SetTap(SyncTap tap);
  int GetPort() const { return m_port; }

 private:
  mutable std::mutex m_lock;
  std::unique_ptr<NetUdpCommClient> m_client;
  SyncTap m_tap;
  int m_port = 0;
  bool m_open = false;
};

}  // namespace wallsync
