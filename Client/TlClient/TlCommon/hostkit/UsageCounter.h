#pragma once
// Processor and network load: the busy share of the processors between two calls, and
// the share of each network interface's bandwidth in use. SystemMgr::GetProcessorUsage
// and NetworkMgr::GetNetworkUsage hand over to these.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Order of the five counters of one interface.
enum EthCounter {
  ETH_CURRENT_BANDWIDTH = 0,  // bits per second
  ETH_BYTES_RECEIVED_SEC = 1,
  ETH_BYTES_SENT_SEC = 2,
  ETH_PACKETS_RECEIVED_SEC = 3,
  ETH_PACKETS_SENT_SEC = 4,
  ETH_COUNTER_COUNT = 5,
};

// One network interface and its last formatted values. Bandwidths of 10 Gbit/s and more
// do not fit 32 bits, so the values are 64-bit.
struct Eth {
  std::string name;
  int64_t values[ETH_COUNTER_COUNT] = {};
  // The query: the raw counters and monotonic time of the last collection.
  bool collected = false;
  uint64_t lastRaw[4] = {};  // octets in, octets out, packets in, packets out
  int64_t lastNs = 0;
};

struct EthList {
  int count = 0;
  std::vector<Eth> items;
};

// One processor sample from /proc/stat: idle time and all time, in clock ticks.
struct CpuSample {
  uint64_t idle = 0;
  uint64_t total = 0;
};

class UsageCounter {
 public:
  // Busy percentage of all processors (instance empty or "_Total") or of one processor
  // ("0", "1", ...) since the previous call; -1 on the first call of the process and on
  // failure. Calls share one sample history, as the system's counter did.
  static int GetProcessorUsage(std::string_view instance = {});

  // Samples every interface for two seconds; *usage is the percentage of the busiest
  // interface's bandwidth, 0 when no interface reports a bandwidth.
  static bool GetNetworkUsage(int* usage);
  // The interfaces of the PC, loopback excluded; false (count 0) when there are none.
  static bool OpenEthList(EthList* list);
  static bool QueryEthUsage(Eth* eth);
  static void CloseEthList(EthList* list);

  // Reads the line of one instance out of /proc/stat text; false when it is missing.
  static bool ParseCpuLine(std::string_view statText, std::string_view instance, CpuSample& out);
  // 100 - Δidle·100/Δtotal with 64-bit integer division; 0 when no time passed or the
  // result would be negative.
  static int BusyPercent(const CpuSample& before, const CpuSample& after);
  // 0.5 + 100·8·sent/speed + 100·8·received/speed, truncated (bytes per second, bits per
  // second); 0 when the speed is unknown.
  static int LinkUsagePercent(double sentPerSec, double receivedPerSec, uint64_t speedBps);

 private:
  static bool EnablePerformanceCounters(bool enable);
};
