/*
 * Keeps a table of the wall PCs that announced a download and ticks them off as they complete, so
 * that a waiting update can tell when the wall is done. ServiceHandler filters the datagrams and
 * hands them to OnDownloadStart or OnDownloadComplete, and IsDownloadFinished compares the two
 * counts. The table is shared between threads and is touched under m_lock.
 */
#include "DownloadStateChecker.h"

#include <cstring>

#include <platform/DebugOut.h>
#include <platform/Time.h>

DownloadStateChecker::~DownloadStateChecker() {
  for (auto* server : {&m_pUdpUnicastSvr, &m_pUdpMulticastSvr}) {
    if (*server) {
      (*server)->SetServiceHandler(nullptr);
      (*server)->Stop();
      server->reset();
    }
  }
}

// Byte 0 holds the type, bytes 17-18 the wall id with the low byte first (0x0102 gives 0x02, 0x01)
// and bytes 29-32 the address. ServiceHandler reads the same offsets, so both must change
// together.
std::array<uint8_t, kSyncPacketSize> BuildDownloadSyncPacket(uint8_t type, uint16_t wallId, uint32_t addressNet) {
  std::array<uint8_t, kSyncPacketSize> p{};
  p[0] = type;
  p[17] = static_cast<uint8_t>(wallId & 0xFF);
  p[18] = static_cast<uint8_t>(wallId >> 8);
  std::memcpy(p.data() + 29, &addressNet, 4);
  return p;
}

bool DownloadStateChecker::ServiceHandler(unsigned char* data, int len, std::string_view, int) {
  // Malformed datagrams and other walls' ones are dropped without a word.
  if (data == nullptr || len != static_cast<int>(kSyncPacketSize) || (data[0] & 0x80) == 0) return false;
  uint16_t wallId = static_cast<uint16_t>(data[17] | (data[18] << 8));
  uint32_t address = 0;
  std::memcpy(&address, data + 29, 4);
  {
    // The lock has to end with this block: the handlers called below take the same non-recursive
    // mutex and would deadlock.
    std::lock_guard<std::mutex> g(m_lock);
    std::memcpy(m_last.data(), data, kSyncPacketSize);
  }
  if (wallId != m_wallId.load() || address == 0) return false;
  if (data[0] == TLC_DOWNLOAD_START_SYNC)
    OnDownloadStart(address);
  else if (data[0] == TLC_DOWNLOAD_COMPLETE_SYNC)
    OnDownloadComplete(address);
  return false;
}

void DownloadStateChecker::OnDownloadStart(uint32_t address) {
  std::lock_guard<std::mutex> g(m_lock);
  uint32_t now = plat::TickCount();
  // An added start moves the window on: starts at ticks 1000, 2500 and 4000 share one table, while
  // one at 6001 empties it first. The unsigned subtraction stays right when the tick counter
  // wraps.
  if (now - m_lastStartTick > kStartWindowMs) {
    m_peers.fill(SyncPeerEntry{});
    m_lastStartTick = now;
  }
  for (SyncPeerEntry& e : m_peers) {
    if (e.address == 0) {
      e.address = address;
      e.completed = false;
      m_lastStartTick = now;
      return;
    }
  }
}

void DownloadStateChecker::OnDownloadComplete(uint32_t address) {
  std::lock_guard<std::mutex> g(m_lock);
  for (SyncPeerEntry& e : m_peers) {
    if (e.address == address) {
      e.completed = true;
      return;
    }
  }
}

bool DownloadStateChecker::IsDownloadFinished() {
  int sources = 0, complete = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (const SyncPeerEntry& e : m_peers) {
      if (e.address == 0) continue;
      ++sources;
      if (e.completed) ++complete;
    }
  }
  plat::DebugPrintf("%s()-#%d: SOURCE CNT [%d], COMPLETE CNT [%d]\n", "DownloadStateChecker::IsDownloadFinished",
                    __LINE__, sources, complete);
  return sources == complete;
}
