/*
 * Checks each sync datagram for size, command bit and wall id, then sends the wall player a
 * header-only capture or pause command. This happens directly on the thread that calls
 * ServiceHandler, without a queue. The wall id and last tick are atomics; the lock covers the bind
 * address and the kept datagram.
 */
#include "CaptureStateChecker.h"

#include <cstring>

#include <platform/Time.h>

#include "AgentLog.h"
#include "AgentSupport.h"
#include "IpcDataType.h"

namespace {
constexpr const char* kCheckerSource = ".\\CaptureStateChecker";
constexpr size_t kCheckerBindChars = 15;
}  // namespace

CaptureStateChecker::~CaptureStateChecker() {
  // The handler is detached and the server stopped before release, so the server does not keep
  // pointing at a listener being destroyed.
  if (m_pUdpUnicastSvr) {
    m_pUdpUnicastSvr->SetServiceHandler(nullptr);
    m_pUdpUnicastSvr->Stop();
    m_pUdpUnicastSvr.reset();
  }
  if (m_pUdpMulticastSvr) {
    m_pUdpMulticastSvr->SetServiceHandler(nullptr);
    m_pUdpMulticastSvr->Stop();
    m_pUdpMulticastSvr.reset();
  }
}

void CaptureStateChecker::SetBindAddress(std::string_view address) {
  // An empty address keeps the earlier one.
  if (address.empty()) return;
  std::lock_guard<std::mutex> g(m_lock);
  m_bindAddress = std::string(address.substr(0, kCheckerBindChars));
}

bool CaptureStateChecker::ServiceHandler(unsigned char* data, int len, std::string_view, int) {
  const char* fn = "CaptureStateChecker::ServiceHandler";
  if (data == nullptr || len <= 0) return false;
  if (len != static_cast<int>(kSyncPacketSize)) {
    AGENT_LOG(LDLOG_LEVEL_TRACE, kCheckerSource, fn, "Invalid Sync Data Length [%d, %d]\n", len,
              static_cast<int>(kSyncPacketSize));
    return false;
  }
  uint8_t type = data[0];
  // Commands have bit 7 set: 0x83 passes, 0x03 is dropped.
  if ((type & 0x80) == 0) {
    AGENT_LOG(LDLOG_LEVEL_TRACE, kCheckerSource, fn, "Invalid Sync Command ID [0x%02X]\n", type);
    return false;
  }
  // Low byte first: 05 01 at offsets 17 and 18 is wall 261.
  uint16_t wallId = static_cast<uint16_t>(data[17] | (data[18] << 8));
  {
    std::lock_guard<std::mutex> g(m_lock);
    std::memcpy(m_last.data(), data, kSyncPacketSize);
  }
  // Tested after the copy, so the kept datagram may belong to another wall. A type such as 0x85
  // gets this far but triggers nothing.
  if (wallId != m_wallId.load()) return false;
  if (type == TLC_SCREEN_CAPTURE_SYNC) {
    plat::DebugPrintf("%s()-#%d: TLC_SCREEN_CAPTURE_SYNC RECVED \n", fn, __LINE__);
    m_lastTick.store(plat::TickCount());
    SendCaptureCommand();
  } else if (type == TLC_SCREEN_PAUSE_SYNC) {
    plat::DebugPrintf("%s()-#%d: TLC_SCREEN_PAUSE_SYNC RECVED \n", fn, __LINE__);
    m_lastTick.store(plat::TickCount());
    SendPauseCommand();
  }
  return false;
}

std::array<uint8_t, 52> BuildCaptureCommandHeader() {
  std::array<uint8_t, 52> h{};
  const char* cmd = "REQ";
  // Only even bytes are written; the zero fill supplies the UTF-16 high bytes. The GUID follows as
  // 36 single-byte characters at 6 to 41, and the zeros from 42 on include the body length.
  for (int i = 0; i < 3; ++i) h[2 * i] = static_cast<uint8_t>(cmd[i]);
  std::memcpy(h.data() + 6, kCaptureCommandGuid, 36);
  return h;
}

void CaptureStateChecker::SendCommand(int dataType) {
  std::array<uint8_t, 52> h = BuildCaptureCommandHeader();
  // A missing player gets nothing, once: no retry and no log.
  SendToWindow(kPlayerRequestWindowTitle, dataType, h.data(), static_cast<int>(h.size()));
}

void CaptureStateChecker::SendCaptureCommand() { SendCommand(DT_KSGN2KTLR_CAPTURE_SCREEN); }

void CaptureStateChecker::SendPauseCommand() { SendCommand(DT_KSGN2KTLR_PAUSE_SCREEN); }
