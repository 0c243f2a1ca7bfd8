#pragma once
// Listens for the wall's capture-sync datagrams and turns each one of its own wall into
// a capture or pause command for its own wall player.
#include <atomic>
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <datagramear/ReqListener.h>

constexpr size_t kSyncPacketSize = 49;
constexpr uint8_t TLC_SCREEN_CAPTURE_SYNC = 0x83;
constexpr uint8_t TLC_SCREEN_PAUSE_SYNC = 0x84;
constexpr const char* kCaptureCommandGuid = "11111111-2222-3333-4444-555555555555";

class CaptureStateChecker : public ReqListener {
 public:
  CaptureStateChecker() = default;
  // Stops the server before the listener's state goes.
  ~CaptureStateChecker() override;

  void SetBindAddress(std::string_view address);
  void SetWallID(uint16_t wallId) { m_wallId.store(wallId); }
  uint16_t GetWallID() const { return m_wallId.load(); }
  // Tick of the last capture or pause passed to the player; 0 before any.
  uint32_t GetLastCommandTick() const { return m_lastTick.load(); }

  // Always false: nothing is queued.
  bool ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int senderPort) override;
  void SendCaptureCommand();
  void SendPauseCommand();

 private:
  void SendCommand(int dataType);

  std::mutex m_lock;  // the bind address and the kept datagram
  std::string m_bindAddress;
  std::array<uint8_t, kSyncPacketSize> m_last{};
  std::atomic<uint16_t> m_wallId{0};
  std::atomic<uint32_t> m_lastTick{0};
};

// The 52-byte relayed-message header of a capture or pause command: "REQ" in UTF-16, the
// fixed GUID, body length 0.
std::array<uint8_t, 52> BuildCaptureCommandHeader();
