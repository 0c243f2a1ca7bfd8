#pragma once
// Listens for the wall's download-sync datagrams: which PCs of this wall started the
// current download and which of them have completed it.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include <datagramear/ReqListener.h>

#include "CaptureStateChecker.h"

constexpr uint8_t TLC_DOWNLOAD_START_SYNC = 0x81;
constexpr uint8_t TLC_DOWNLOAD_COMPLETE_SYNC = 0x82;

class DownloadStateChecker : public ReqListener {
 public:
  static constexpr size_t kPeers = 256;
  // Starts further apart than this open a new start window (the table is emptied).
  static constexpr uint32_t kStartWindowMs = 2000;

  DownloadStateChecker() = default;
  // Stops the servers before the table goes.
  ~DownloadStateChecker() override;

  void SetWallID(uint16_t wallId) { m_wallId.store(wallId); }
  uint16_t GetWallID() const { return m_wallId.load(); }

  // Always false: nothing is queued.
  bool ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int senderPort) override;
  // True when every PC that announced a start has announced completion (also for none).
  bool IsDownloadFinished();

 private:
  struct SyncPeerEntry {
    uint32_t address = 0;  // network byte order; 0 = empty
    bool completed = false;
  };
  void OnDownloadStart(uint32_t address);
  void OnDownloadComplete(uint32_t address);

  // The receive thread writes the table, the update's worker reads it.
  std::mutex m_lock;
  std::array<SyncPeerEntry, kPeers> m_peers{};
  std::array<uint8_t, kSyncPacketSize> m_last{};
  uint32_t m_lastStartTick = 0;
  std::atomic<uint16_t> m_wallId{0};
};

// The 49-byte download-sync datagram of this PC.
std::array<uint8_t, kSyncPacketSize> BuildDownloadSyncPacket(uint8_t type, uint16_t wallId, uint32_t addressNet);
