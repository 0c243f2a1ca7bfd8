#pragma once
// Stream re-synchronisation: every 500 ms the streams whose restart the media builder
// reserved are broadcast to the wall on "rtpsyncport"; every player, the requesting one
// too, hands each packet it hears to its builder, so that all of them stop and start the
// stream on the same wall-clock ticks.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <launchpad/PollService.h>
#include <launchpad/PollThread.h>
#include <sockhub/NetUdpCommServer.h>
#include <sockhub/NetUdpService.h>

#include "sync/SyncPacket.h"
#include "sync/SyncSender.h"

namespace graphsmith {
class MediaBuilder;
}

namespace mediasync {

// What the re-sync needs of the media builder.
class IRtpSyncBuilder {
 public:
  virtual ~IRtpSyncBuilder() = default;
  virtual bool GetReservedRTPSyncInfo(std::vector<std::string>& addresses, std::vector<int>& ports) = 0;
  virtual void NotifyRTPSync(std::string_view address, int port) = 0;
};

// The media builder behind that seam.
class BuilderRtpSync : public IRtpSyncBuilder {
 public:
  explicit BuilderRtpSync(graphsmith::MediaBuilder* b) : m_b(b) {}
  bool GetReservedRTPSyncInfo(std::vector<std::string>& addresses, std::vector<int>& ports) override;
  void NotifyRTPSync(std::string_view address, int port) override;

 private:
  graphsmith::MediaBuilder* m_b;
};

class RTPSync : public NetUdpService, public PollService {
 public:
  static constexpr int kPollMs = 500;

  RTPSync();
  ~RTPSync() override;
  RTPSync(const RTPSync&) = delete;
  RTPSync& operator=(const RTPSync&) = delete;

  bool SetOwnAddress(std::string_view address);
  bool Start(int port);
  void Stop();
  bool ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int senderPort) override;
  uint32_t PollHandler() override;
  void SendRtpSync();

  void SetBuilder(IRtpSyncBuilder* b) { m_pBuilder.store(b); }
  void SetWallID(int16_t id) { m_nWallID.store(id); }
  int16_t GetWallID() const { return m_nWallID.load(); }
  // Tests: the broadcasts go to the tap instead of the network.
  void SetTap(const wallsync::SyncTap& tap) { m_sender.SetTap(tap); }
  int GetLocalPort() const { return m_listener.GetLocalPort(); }

 private:
  NetUdpCommServer m_listener;
  wallsync::SyncSender m_sender;
  std::unique_ptr<PollThread> m_pThread;
  std::atomic<IRtpSyncBuilder*> m_pBuilder{nullptr};
  std::mutex m_addrLock;
  std::string m_ownAddress;
  std::atomic<int16_t> m_nWallID{0};
};

}  // namespace mediasync
