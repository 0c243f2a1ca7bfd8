#pragma once
// The sync observer: records every wall sync datagram that crosses the wall's bridge, with
// the kernel's receive time, and reports what the wall did: which PC was clock master when,
// on which clock tick each PC changed scene, how far each PC's scene time lagged the
// master's, and how evenly the clock ticks arrived. It decodes the datagrams from their
// byte layout alone and shares no code with the player.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Wall.h"

namespace wallsim {

struct SyncPorts {
  uint16_t clock = 20001, scene = 20002, media = 20003, text = 20004, rtp = 20006;
};

struct SyncDatagram {
  int64_t ns = 0;    // kernel receive time on the bridge (CLOCK_REALTIME, ns)
  uint32_t src = 0;  // IPv4 source address, host order
  uint16_t srcPort = 0, dstPort = 0;
  std::vector<uint8_t> data;
};

class Observer {
 public:
  // Listens on the bridge of the wall (in its hub namespace) for UDP to the given ports.
  explicit Observer(const Wall& wall, SyncPorts ports = {});
  Observer(const std::string& netns, const std::string& device, SyncPorts ports = {});
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  const std::string& Error() const { return error_; }
  // What was recorded so far (and is then forgotten).
  std::vector<SyncDatagram> Take();
  size_t Count() const;
  // Frames that were cut or not well-formed IPv4/UDP.
  uint64_t Malformed() const { return malformed_; }

 private:
  void Run();
  SyncPorts ports_;
  int fd_ = -1, stopFd_ = -1;
  mutable std::mutex mu_;
  std::vector<SyncDatagram> got_;
  std::atomic<uint64_t> malformed_{0};
  std::string error_;
  std::thread thread_;
};

std::string AddressText(uint32_t hostOrder);

struct MasterSpan {
  uint32_t master = 0;  // from the clock datagram's sender field
  int64_t fromNs = 0, toNs = 0;
  uint64_t ticks = 0;
};

struct SceneChange {
  int index = 0;                       // the scene index the wall changed to
  // PC -> the clock tick during which its new scene started, and when (its first report of
  // the new scene less the elapsed time it gives)
  std::map<uint32_t, int64_t> tickOf;
  std::map<uint32_t, int64_t> nsOf;
  int64_t spreadTicks = 0;
  int64_t spreadNs = 0;
};

struct LagStats {
  uint64_t samples = 0;
  double p50Ms = 0, p99Ms = 0, maxMs = 0;  // |this PC's scene start - the master's same scene's start|
};

struct WallReport {
  int64_t startNs = 0, endNs = 0;
  uint64_t datagrams = 0, clockTicks = 0, sceneDatagrams = 0, ignored = 0;
  std::vector<MasterSpan> masters;
  uint64_t concurrentTicks = 0;  // ticks of a second master less than half a period apart
  double tickPeriodMs = 0;       // median interval between one master's ticks
  double intervalJitterP50Ms = 0, intervalJitterP99Ms = 0, intervalJitterMaxMs = 0;
  double arrivalJitterP50Ms = 0, arrivalJitterP99Ms = 0, arrivalJitterMaxMs = 0;  // vs the master's tick stamp
  std::vector<uint32_t> pcs;  // every PC that sent a scene datagram
  std::vector<SceneChange> sceneChanges;
  int64_t spreadP99Ticks = 0, spreadMaxTicks = 0;
  double spreadP99Ms = 0;
  uint64_t incompleteChanges = 0;  // changes that some PC never reported
  std::map<uint32_t, LagStats> lag;
};

struct ReportOptions {
  SyncPorts ports;
  int wallId = -1;  // only datagrams of this wall id; -1: any
};

WallReport Analyze(const std::vector<SyncDatagram>& got, const ReportOptions& opt = {});
std::string ReportText(const WallReport& r);
std::string ReportJson(const WallReport& r);

}  // namespace wallsim
