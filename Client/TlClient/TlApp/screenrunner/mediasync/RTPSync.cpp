/*
 * Broadcasts the builder's stream restart requests and hands those heard from the network back to
 * the builder. The poll thread takes the reserved addresses and ports in SendRtpSync and sends one
 * packet for each stream; the listener passes what it receives to ServiceHandler, which checks it
 * and notifies the builder. Both paths read the builder pointer and the wall ID as atomics, so
 * these may be set while the threads run. The own address is copied when Start runs, so it has to
 * be set before.
 */
#include "mediasync/RTPSync.h"

#include <graphsmith/MediaBuilder.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Text.h>

namespace mediasync {

using namespace graphsmith;

using namespace wallsync;

bool BuilderRtpSync::GetReservedRTPSyncInfo(std::vector<std::string>& addresses, std::vector<int>& ports) {
  // Without a builder the answer is false, which SendRtpSync takes as nothing to send.
  return m_b != nullptr && m_b->GetReservedRTPSyncInfo(addresses, ports);
}

void BuilderRtpSync::NotifyRTPSync(std::string_view address, int port) {
  if (m_b != nullptr) m_b->NotifyRTPSync(address, port);
}

RTPSync::RTPSync() = default;

RTPSync::~RTPSync() { Stop(); }

bool RTPSync::SetOwnAddress(std::string_view address) {
  if (address.empty()) return false;
  std::lock_guard<std::mutex> g(m_addrLock);
  m_ownAddress = plat::TruncateUtf16Units(address, 15);
  return true;
}

bool RTPSync::Start(int port) {
  std::string addr;
  {
    // Copied under the lock, which is then released, so that it isn't held while the sockets open.
    std::lock_guard<std::mutex> g(m_addrLock);
    addr = m_ownAddress;
  }
  // Set before the listener starts, so that the first packet already finds its handler.
  m_listener.SetServiceHandler(this);
  bool ok = m_listener.Start(addr, port, false, {});
  if (ok) {
    m_pThread = std::make_unique<PollThread>();
    m_pThread->SetPollingTime(kPollMs);
    ok = m_pThread->Start(this);
  }
  if (ok) ok = m_sender.Open(addr, port);
  if (ok) {
    plat::DebugPrintf("%s Started - Port = %d  \n", "RTPSync::Start", port);
    return true;
  }
  plat::DebugOut("[FAIL] RTPSync::Start(int iPort)\n");
  // Undoes whatever part had started, as the listener may be running when the thread or the sender
  // fails.
  Stop();
  return false;
}

void RTPSync::Stop() {
  // The poll thread goes first because it is the one that uses the sender closed below.
  if (m_pThread) m_pThread->Stop();
  m_pThread.reset();
  m_sender.Close();
  m_listener.Stop();
}

uint32_t RTPSync::PollHandler() {
  SendRtpSync();
  return 0;
}

void RTPSync::SendRtpSync() {
  IRtpSyncBuilder* b = m_pBuilder.load();
  if (b == nullptr) return;
  std::vector<std::string> addresses;
  std::vector<int> ports;
  if (!b->GetReservedRTPSyncInfo(addresses, ports)) return;
  plat::DebugPrintf("%s Source Count = %d\n", "RTPSync::SendRtpSync", static_cast<int>(addresses.size()));
  // Address and port belong together by index; if the lists differ in length, the surplus entries
  // are skipped.
  for (size_t i = 0; i < addresses.size() && i < ports.size(); ++i) {
    _RtpSyncPacket p;
    // 15 characters and the terminator; the field's last two bytes stay zero.
    p.source = plat::TruncateUtf16Units(addresses[i], 15);
    p.port = ports[i];
    p.wallId = m_nWallID.load();
    RtpSyncBytes bytes = p.Encode();
    int sent = m_sender.Send(bytes.data(), static_cast<int>(bytes.size()));
    if (sent > 0) {
      plat::DebugPrintf("Sent RtpSyncMsg Source IP = %s nPort = %d\n", addresses[i].c_str(), ports[i]);
    } else {
      // The builder cleared the request when it handed it over: this stream stays out of
      // step until its next request.
      plat::DebugPrintf("%s()-#%d: restart request for %s:%d not sent (%d)\n", "RTPSync::SendRtpSync", __LINE__,
                        addresses[i].c_str(), ports[i], sent);
      plat::LdLogWriter::Printf("RTPSync", __LINE__, 5, "%s()-#%d: restart request for %s:%d not sent (%d)\n",
                                "RTPSync::SendRtpSync", __LINE__, addresses[i].c_str(), ports[i], sent);
    }
  }
}

bool RTPSync::ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int /*senderPort*/) {
  // Only a packet of exactly the expected size goes on to the check, which reads its fields.
  if (data == nullptr || len != static_cast<int>(kRtpSyncPacketSize)) return false;
  _RtpSyncPacket p;
  SyncDrop d = CheckRtpSyncPacket(data, static_cast<size_t>(len), m_nWallID.load(), &p);
  if (d == SyncDrop::NotSync) {
    plat::DebugPrintf("%s - will do nothing receivedRtpSyncMsg is not Valid\n", "RTPSync::ServiceHandler");
    return false;
  }
  if (d == SyncDrop::WallId) {
    plat::DebugPrintf("%s - will do nothing  Differnt Wall ID\n", "RTPSync::ServiceHandler");
    return false;
  }
  if (d != SyncDrop::Accepted) return false;
  // Read once into a local, so that the pointer tested is also the one called, even if SetBuilder
  // runs in between.
  IRtpSyncBuilder* b = m_pBuilder.load();
  if (b == nullptr) {
    plat::DebugPrintf("%s - will do nothing m_pBuilder is NULL\n", "RTPSync::ServiceHandler");
    return false;
  }
  std::string from(senderAddr);
  plat::DebugPrintf("%s - RtpSyncMsg is Processing iCnt = %d lpszFrom = %s\n", "RTPSync::ServiceHandler", len,
                    from.c_str());
  // The stream is named by the packet's own address and port; the sender's address serves only the
  // log.
  b->NotifyRTPSync(p.source, p.port);
  return true;
}

}  // namespace mediasync
