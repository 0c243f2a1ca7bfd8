/*
 * Passes datagrams to a UDP client, or to a tap when one is set, with one mutex held through each
 * open, send and close. Opening with a tap creates no client.
 */
#include "sync/SyncSender.h"

namespace wallsync {

bool SyncSender::Open(std::string_view address, int port) {
  std::lock_guard<std::mutex> g(m_lock);
  m_port = port;
  if (m_tap) {
    m_open = true;
    return true;
  }
  // Opened aside and moved into m_client only on success; after a failure m_open is false and Send
  // returns -1.
  auto client = std::make_unique<NetUdpCommClient>();
  if (!client->Open(address, port, false, {}, false, 1, true)) {
    m_open = false;
    return false;
  }
  m_client = std::move(client);
  m_open = true;
  return true;
}

void SyncSender::Close() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_client) m_client->Close();
  m_client.reset();
  m_open = false;
}

bool SyncSender::IsOpen() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_open;
}

int SyncSender::Send(const uint8_t* data, int len) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_open) return -1;
  if (m_tap) return m_tap(m_port, data, len);
  if (!m_client) return -1;
  return m_client->Send(data, len);
}

void SyncSender::SetTap(SyncTap tap) {
  std::lock_guard<std::mutex> g(m_lock);
  m_tap = std::move(tap);
}

}  // namespace wallsync
