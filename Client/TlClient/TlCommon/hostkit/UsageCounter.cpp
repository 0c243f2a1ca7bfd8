/*
 * Turns the running totals kept by the kernel into percentages, each time from the difference of
 * two samples. Processor load comes from /proc/stat, with the previous sample kept for the whole
 * process, so a result covers the time since the last successful call. Network load needs no such
 * history: GetNetworkUsage builds a list of interfaces, queries it three times over two seconds
 * and keeps the raw counters inside each list item.
 */
#include <hostkit/UsageCounter.h>

#include <hostkit/LinkTable.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <platform/DebugOut.h>
#include <platform/Text.h>

namespace {

// Process-wide history of the processor counter.
std::mutex g_cpuLock;
// Cleared only once a sample was read, so a failed first call leaves the next one as the first.
// Read and written under g_cpuLock, like the sample below.
bool m_bFirstTime = true;
CpuSample g_oldSample;

// Steady clock, since setting the system time must not bend the interval the rates are divided by.
int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ReadFile(const char* path, std::string& text) {
  std::ifstream in(path);
  if (!in) return false;
  // Read to the end of the stream, as files under /proc report a size of 0.
  std::ostringstream ss;
  ss << in.rdbuf();
  text = ss.str();
  return true;
}

}  // namespace

bool UsageCounter::EnablePerformanceCounters(bool) {
  // The kernel's counters are always on.
  return true;
}

bool UsageCounter::ParseCpuLine(std::string_view statText, std::string_view instance, CpuSample& out) {
  std::string want = "cpu";
  if (!instance.empty() && !plat::EqualsNoCase(instance, "_Total")) {
    if (instance.size() > 255) return false;
    for (char c : instance)
      if (c < '0' || c > '9') return false;
    want += instance;
  }
  size_t pos = 0;
  while (pos < statText.size()) {
    size_t end = statText.find('\n', pos);
    if (end == std::string_view::npos) end = statText.size();
    std::string_view line = statText.substr(pos, end - pos);
    pos = end + 1;
    size_t sp = line.find(' ');
    // The first word is compared whole, so instance "1" looks for "cpu1" and does not match
    // "cpu10".
    if (sp == std::string_view::npos || line.substr(0, sp) != want) continue;
    // user nice system idle iowait irq softirq steal (guest time is inside user).
    std::istringstream fields{std::string(line.substr(sp))};
    uint64_t v[8] = {};
    int n = 0;
    while (n < 8 && (fields >> v[n])) ++n;
    // Four columns reach as far as idle; columns beyond those found count as 0. "cpu 100 0 50 800
    // 50" gives idle 850 and total 1000.
    if (n < 4) return false;
    out.idle = v[3] + v[4];
    out.total = 0;
    for (int i = 0; i < n; ++i) out.total += v[i];
    return true;
  }
  return false;
}

int UsageCounter::BusyPercent(const CpuSample& before, const CpuSample& after) {
  // Also keeps the subtraction below from wrapping and the division from hitting 0.
  if (after.total <= before.total) return 0;
  const int64_t dTime = static_cast<int64_t>(after.total - before.total);
  const int64_t dIdle = static_cast<int64_t>(after.idle) - static_cast<int64_t>(before.idle);
  // From idle 850 of 1000 to idle 1000 of 1200: 150 * 100 / 200 = 75, so 25 is returned.
  const int64_t busy = 100 - dIdle * 100 / dTime;
  return busy < 0 ? 0 : static_cast<int>(busy);
}

int UsageCounter::GetProcessorUsage(std::string_view instance) {
  std::lock_guard<std::mutex> lock(g_cpuLock);
  if (m_bFirstTime && !EnablePerformanceCounters(true)) return -1;
  std::string text;
  CpuSample now;
  if (!ReadFile("/proc/stat", text) || !ParseCpuLine(text, instance, now)) {
    TL_DBG("no processor counter for instance [%.*s]\n", static_cast<int>(instance.size()), instance.data());
    return -1;
  }
  if (m_bFirstTime) {
    m_bFirstTime = false;
    g_oldSample = now;
    return -1;
  }
  const CpuSample before = g_oldSample;
  g_oldSample = now;
  return BusyPercent(before, now);
}

int UsageCounter::LinkUsagePercent(double sentPerSec, double receivedPerSec, uint64_t speedBps) {
  if (speedBps == 0) return 0;
  const double speed = static_cast<double>(speedBps);
  // 8 turns bytes into bits and 0.5 rounds to the nearest. At 100000000 bit/s, 6250000 bytes/s
  // sent and 3125000 received give 50 + 25 = 75.
  return static_cast<int>(0.5 + 100.0 * 8.0 * sentPerSec / speed + 100.0 * 8.0 * receivedPerSec / speed);
}

bool UsageCounter::OpenEthList(EthList* list) {
  if (!list) return false;
  list->count = 0;
  list->items.clear();
  std::vector<hostkit::LinkRow> rows;
  if (!hostkit::ReadLinkTable(rows)) {
    TL_DBG("Failed to read the interface table\n");
    return false;
  }
  for (const auto& row : rows) {
    if (row.type == hostkit::kIfTypeLoopback) continue;
    Eth eth;
    eth.name = row.name;
    list->items.push_back(std::move(eth));
  }
  list->count = static_cast<int>(list->items.size());
  return list->count > 0;
}

bool UsageCounter::QueryEthUsage(Eth* eth) {
  if (!eth) return false;
  std::vector<hostkit::LinkRow> rows;
  if (!hostkit::ReadLinkTable(rows)) return false;
  const int64_t nowNs = MonotonicNs();
  for (const auto& row : rows) {
    if (row.name != eth->name) continue;
    eth->values[ETH_CURRENT_BANDWIDTH] = static_cast<int64_t>(row.speedBps);
    // Same order as lastRaw; each entry's rate goes to the counter one place higher, since the
    // bandwidth holds place 0.
    const uint64_t raw[4] = {row.inOctets, row.outOctets, row.inPackets, row.outPackets};
    // Rates need two collections; until then they stay 0.
    if (eth->collected && nowNs > eth->lastNs) {
      const double secs = static_cast<double>(nowNs - eth->lastNs) / 1e9;
      auto rate = [&](int i) {
        // Tested before subtracting, as the unsigned difference would wrap to a huge number.
        return raw[i] >= eth->lastRaw[i] ? static_cast<int64_t>(static_cast<double>(raw[i] - eth->lastRaw[i]) / secs)
                                         : 0;  // counter reset
      };
      eth->values[ETH_BYTES_RECEIVED_SEC] = rate(0);
      eth->values[ETH_BYTES_SENT_SEC] = rate(1);
      eth->values[ETH_PACKETS_RECEIVED_SEC] = rate(2);
      eth->values[ETH_PACKETS_SENT_SEC] = rate(3);
    }
    for (int i = 0; i < 4; ++i) eth->lastRaw[i] = raw[i];
    eth->lastNs = nowNs;
    eth->collected = true;
    return true;
  }
  return false;  // the interface went away
}

void UsageCounter::CloseEthList(EthList* list) {
  if (!list) return;
  list->items.clear();
  list->count = 0;
}

bool UsageCounter::GetNetworkUsage(int* usage) {
  if (!usage) return false;
  EthList list;
  if (!OpenEthList(&list)) {
    TL_DBG("Failed to OpenEthList\n");
    return false;
  }
  // Collect at 0 s, 1 s and 2 s; the two one-second rates are averaged.
  std::vector<double> sent(list.items.size()), received(list.items.size());
  for (int round = 0; round < 3; ++round) {
    if (round) std::this_thread::sleep_for(std::chrono::seconds(1));
    for (size_t i = 0; i < list.items.size(); ++i) {
      Eth& eth = list.items[i];
      // The query stands left of the "||" so that round 0 still takes the baseline. Each later
      // round adds half its rate: 400 and 600 bytes/s make 500.
      if (!QueryEthUsage(&eth) || round == 0) continue;
      sent[i] += static_cast<double>(eth.values[ETH_BYTES_SENT_SEC]) / 2.0;
      received[i] += static_cast<double>(eth.values[ETH_BYTES_RECEIVED_SEC]) / 2.0;
    }
  }
  int best = 0;
  for (size_t i = 0; i < list.items.size(); ++i) {
    const Eth& eth = list.items[i];
    const int pct = LinkUsagePercent(sent[i], received[i], static_cast<uint64_t>(eth.values[ETH_CURRENT_BANDWIDTH]));
    TL_DBG("Network Usage : [%ld / %ld / %ld / %ld / %ld || %d] \n", static_cast<long>(eth.values[0]),
           static_cast<long>(eth.values[1]), static_cast<long>(eth.values[2]), static_cast<long>(eth.values[3]),
           static_cast<long>(eth.values[4]), pct);
    if (pct > best) best = pct;
  }
  *usage = best;
  CloseEthList(&list);
  return true;
}
