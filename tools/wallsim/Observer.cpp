/*
 * Records UDP datagrams from a packet socket and turns the recording into a report. The Observer's
 * worker thread parses each packet and appends it to a list under a mutex, from which Take hands
 * it to the caller. Analyze works on such a list alone, without the socket: it sorts by arrival
 * time, splits the datagrams into clock ticks and scene reports, and derives masters, jitter,
 * scene changes and lag from these two. ReportText and ReportJson only format its result.
 */
#include "Observer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

namespace wallsim {
namespace {

// The fields read below end exactly here: the last is the eight-byte tick stamp at offset 41. U16,
// U64 and Sender check no bounds, so Analyze must compare the size with this before it calls them.
constexpr size_t kSyncSize = 49;
constexpr uint8_t kClockSync = 0x81;
constexpr uint8_t kSceneSync = 0x82;
// An elapsed time with this value gives no usable start, so reports carrying it are left out of
// both scene changes and lag.
constexpr uint64_t kAllOnes = ~uint64_t{0};
// Reports of one scene change that are further apart than this many ticks belong to two changes.
constexpr int64_t kChangeWindowTicks = 10;
// How far a scene start estimated from a report may fall before the tick that caused it.
constexpr int64_t kStartSlackNs = 50000000;

// Least significant byte first, unlike the sender field and the IP and UDP headers.
uint16_t U16(const std::vector<uint8_t>& d, size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }
uint64_t U64(const std::vector<uint8_t>& d, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | d[at + static_cast<size_t>(i)];
  return v;
}
// The sender field holds the address in network byte order.
uint32_t Sender(const std::vector<uint8_t>& d) {
  return uint32_t{d[29]} << 24 | uint32_t{d[30]} << 16 | uint32_t{d[31]} << 8 | d[32];
}

// Nearest rank, without interpolation, on a copy that can be sorted freely. Of ten values p50
// takes the fifth (index 4), p99 rounds 9.9 up to the tenth, and 100 gives the maximum. An empty
// list gives 0, so the reports never print a NaN.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size()))) ;
  return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

std::string Ms(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

}  // namespace

// Takes host order, with the first octet in the top byte, as both Sender and Observer::Run build
// it.
std::string AddressText(uint32_t a) {
  char b[INET_ADDRSTRLEN];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  return b;
}

Observer::Observer(const Wall& wall, SyncPorts ports) : Observer(wall.HubNetns(), Wall::kBridge, ports) {}

Observer::Observer(const std::string& netns, const std::string& device, SyncPorts ports) : ports_(ports) {
  // A cooked packet socket on the bridge sees every broadcast of every PC once, as the
  // bridge passes it up, and the kernel stamps each on arrival.
  std::thread t([&] {
    // setns affects only the thread that calls it, hence the short-lived thread; the socket stays
    // in the namespace where it was created.
    int nfd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nfd < 0 || ::setns(nfd, CLONE_NEWNET) != 0) {
      error_ = "cannot enter " + netns;
      if (nfd >= 0) ::close(nfd);
      return;
    }
    ::close(nfd);
    // Every protocol: only such a tap also sees the frames a device sends (the link shaper's).
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    if (fd_ < 0) {
      error_ = "packet socket: " + std::string(std::strerror(errno));
      return;
    }
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = static_cast<int>(if_nametoindex(device.c_str()));
    int one = 1;
    // Room for bursts while Run is busy. The result of this request is not checked, so a refusal
    // leaves the default size and is no error.
    int buf = 4 << 20;
    packet_mreq mr{};
    mr.mr_ifindex = a.sll_ifindex;
    mr.mr_type = PACKET_MR_PROMISC;
    // Index 0 means the device was not found; bind would take it as all interfaces. On failure fd_
    // stays open and the destructor closes it.
    if (a.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0 ||
        ::setsockopt(fd_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
      error_ = "cannot listen on " + device + ": " + std::strerror(errno);
      return;
    }
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  });
  t.join();
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (error_.empty() && stopFd_ < 0) error_ = "eventfd failed";
  // Only a complete setup starts the worker, so Run can rely on both descriptors being valid.
  if (error_.empty()) thread_ = std::thread([this] { Run(); });
}

Observer::~Observer() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    // Run must have ended before its descriptors are closed and the list it appends to is
    // destroyed.
    thread_.join();
  }
  for (int fd : {fd_, stopFd_})
    if (fd >= 0) ::close(fd);
}

std::vector<SyncDatagram> Observer::Take() {
  std::lock_guard<std::mutex> l(mu_);
  // The swap leaves an empty list under the same lock, so each datagram is handed out once and the
  // worker can go on appending.
  return std::exchange(got_, {});
}

size_t Observer::Count() const {
  std::lock_guard<std::mutex> l(mu_);
  return got_.size();
}

void Observer::Run() {
  // Media, text and rtp datagrams are recorded as well, though Analyze takes ticks and scene
  // reports from the clock and scene ports only.
  const std::set<uint16_t> ports{ports_.clock, ports_.scene, ports_.media, ports_.text, ports_.rtp};
  std::vector<uint8_t> pkt(65536);
  // The CMSG macros read cmsghdr structures in place, which needs this alignment.
  alignas(cmsghdr) char ctl[256];
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // An interrupted poll leaves revents at zero and falls through to a harmless read attempt,
    // since the socket does not block.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    for (;;) {
      iovec iov{pkt.data(), pkt.size()};
      sockaddr_ll from{};
      // Built anew for every packet, because recvmsg overwrites the name and control lengths with
      // what it delivered.
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
      // With MSG_TRUNC the return value is the packet's real length even when the buffer was too
      // small, which is how the check below finds cut packets.
      const ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) break;
      // SOCK_DGRAM strips the link header, so the buffer begins at the IP header and the protocol
      // must come from the address.
      if (from.sll_protocol != htons(ETH_P_IP)) continue;
      if (static_cast<size_t>(n) > pkt.size() || (m.msg_flags & MSG_TRUNC) != 0) {
        ++malformed_;
        continue;
      }
      const size_t len = static_cast<size_t>(n);
      // IPv4 header, then UDP; every length checked against what arrived.
      if (len < 20 || (pkt[0] >> 4) != 4) {
        ++malformed_;
        continue;
      }
      const size_t ihl = size_t{pkt[0] & 0x0fu} * 4;
      const size_t total = size_t{pkt[2]} << 8 | pkt[3];
      // A total below len is accepted, since short Ethernet frames are padded; from here on total,
      // not len, bounds the datagram.
      if (ihl < 20 || total < ihl || total > len) {
        ++malformed_;
        continue;
      }
      // The mask keeps the more-fragments bit as well as the offset, so even a first fragment is
      // skipped, while don't-fragment alone passes. Skipped packets do not count as malformed.
      const bool fragment = ((pkt[6] & 0x3f) | pkt[7]) != 0;
      if (pkt[9] != IPPROTO_UDP || fragment) continue;
      if (total < ihl + 8) {
        ++malformed_;
        continue;
      }
      const uint8_t* u = pkt.data() + ihl;
      // The UDP length includes its own 8-byte header, so 57 means 49 bytes of data.
      const size_t ulen = size_t{u[4]} << 8 | u[5];
      if (ulen < 8 || ihl + ulen > total) {
        ++malformed_;
        continue;
      }
      SyncDatagram d;
      d.dstPort = static_cast<uint16_t>(u[2] << 8 | u[3]);
      if (ports.count(d.dstPort) == 0) continue;
      d.srcPort = static_cast<uint16_t>(u[0] << 8 | u[1]);
      d.src = uint32_t{pkt[12]} << 24 | uint32_t{pkt[13]} << 16 | uint32_t{pkt[14]} << 8 | pkt[15];
      d.data.assign(u + 8, u + ulen);
      // The kernel's timestamp arrives as a control message; without one, ns stays 0.
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
          timespec ts;
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          d.ns = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
        }
      }
      // Locked only for the append, so Take and Count do not wait for parsing.
      std::lock_guard<std::mutex> l(mu_);
      got_.push_back(std::move(d));
    }
  }
}

WallReport Analyze(const std::vector<SyncDatagram>& in, const ReportOptions& opt) {
  WallReport r;
  // Pointers into the input avoid copying the payloads. The sort is stable, so datagrams with
  // equal times keep their recorded order.
  std::vector<const SyncDatagram*> got;
  for (const auto& d : in) got.push_back(&d);
  std::stable_sort(got.begin(), got.end(), [](auto* a, auto* b) { return a->ns < b->ns; });
  r.datagrams = got.size();
  if (!got.empty()) {
    r.startNs = got.front()->ns;
    r.endNs = got.back()->ns;
  }

  struct Tick {
    int64_t ns;
    uint32_t master;
    uint64_t stamp;
  };
  // A tick's position in this list is its number in the rest of the analysis and in both reports.
  std::vector<Tick> ticks;
  struct SceneReport {
    int64_t tick, ns;
    uint32_t pc;
    int16_t index;
    uint64_t elapsed;
  };
  std::vector<SceneReport> scenes;
  for (const auto* d : got) {
    // The size test comes first and guards the field reads after it. The wall id is compared as a
    // signed 16-bit value, and a negative option accepts any wall.
    const bool sync = d->data.size() == kSyncSize && (d->data[0] & 0x80) != 0 &&
                      (opt.wallId < 0 || static_cast<int16_t>(U16(d->data, 17)) == opt.wallId);
    if (!sync) {
      ++r.ignored;
      continue;
    }
    if (d->dstPort == opt.ports.clock && d->data[0] == kClockSync) {
      ticks.push_back({d->ns, Sender(d->data), U64(d->data, 41)});
    } else if (d->dstPort == opt.ports.scene && d->data[0] == kSceneSync) {
      ++r.sceneDatagrams;
      // A scene report belongs to the latest tick before it: each PC answers a tick with one.
      scenes.push_back({static_cast<int64_t>(ticks.size()) - 1, d->ns, d->src,
                        static_cast<int16_t>(U16(d->data, 19)), U64(d->data, 33)});
    }
  }
  r.clockTicks = ticks.size();

  // Masters over time, and how evenly each master's ticks arrived.
  std::vector<double> intervals;
  std::vector<std::pair<size_t, double>> offsets;  // span, arrival minus tick stamp (ms)
  for (size_t i = 0; i < ticks.size(); ++i) {
    const Tick& t = ticks[i];
    // A span ends when another master's tick arrives, so two masters taking turns open a new span
    // each time. A tick 0.3 s after another master's last one counts as concurrent, one 0.7 s
    // after it as a plain takeover; the limit is a fixed half second.
    if (r.masters.empty() || r.masters.back().master != t.master) {
      if (!r.masters.empty() && t.ns - r.masters.back().toNs < 500000000) ++r.concurrentTicks;
      r.masters.push_back({t.master, t.ns, t.ns, 0});
    } else {
      // Intervals are taken only within a span, so the gap at a takeover does not show up as
      // jitter.
      intervals.push_back(static_cast<double>(t.ns - r.masters.back().toNs) / 1e6);
    }
    r.masters.back().toNs = t.ns;
    ++r.masters.back().ticks;
    // Arrival in ms less the stamp's low 32 bits. The two clocks need not agree, since only
    // changes in the difference matter: arrivals at 5000.0 and 6000.5 with stamps 100 and 1100
    // give 4900.0 and 4900.5, half a millisecond of jitter.
    offsets.emplace_back(r.masters.size() - 1, static_cast<double>(t.ns) / 1e6 - static_cast<double>(t.stamp & 0xffffffffu));
  }
  r.tickPeriodMs = Percentile(intervals, 50);
  std::vector<double> dev;
  // Intervals of 998, 1000 and 1003 ms have the median 1000 and so deviate by 2, 0 and 3.
  for (double v : intervals) dev.push_back(std::fabs(v - r.tickPeriodMs));
  r.intervalJitterP50Ms = Percentile(dev, 50);
  r.intervalJitterP99Ms = Percentile(dev, 99);
  r.intervalJitterMaxMs = Percentile(dev, 100);
  // Arrival against the master's own tick stamp: the wire's share of the jitter, free of
  // the sender's scheduling. Measured per span (each master has its own clock), from the
  // span's median; a stamp that wrapped inside a span is skipped.
  dev.clear();
  for (size_t s = 0; s < r.masters.size(); ++s) {
    std::vector<double> o;
    for (const auto& [span, v] : offsets)
      if (span == s) o.push_back(v);
    const double mid = Percentile(o, 50);
    // A wrap of the 32-bit stamp shifts the difference by about 4.3e9 ms, far beyond this limit.
    for (double v : o)
      if (std::fabs(v - mid) < 1e6) dev.push_back(std::fabs(v - mid));
  }
  r.arrivalJitterP50Ms = Percentile(dev, 50);
  r.arrivalJitterP99Ms = Percentile(dev, 99);
  r.arrivalJitterMaxMs = Percentile(dev, 100);

  // Scene changes: a PC's first report of a new index.
  std::set<uint32_t> pcs;
  // Every sender of a scene report counts here, even if none of its reports is usable below;
  // incompleteChanges is measured against this set.
  for (const auto& s : scenes) pcs.insert(s.pc);
  r.pcs.assign(pcs.begin(), pcs.end());
  std::map<uint32_t, int16_t> current;
  for (const auto& s : scenes) {
    // A tick of -1 marks a report that came before the first recorded tick.
    if (s.index < 0 || s.elapsed == kAllOnes || s.tick < 0) continue;
    auto it = current.find(s.pc);
    const bool first = it == current.end();
    if (!first && it->second == s.index) continue;
    current[s.pc] = s.index;
    if (first) continue;  // where a PC stood when the recording began is no change
    SceneChange* c = nullptr;
    // Looks from the newest change back for one to this scene that still lacks this PC. Only the
    // first such change is tested for distance, so an older one is never joined past it. The extra
    // tick allows for a report that comes one tick after the start: with a start at tick 40, a
    // report at tick 51 joins and one at 52 opens a new change.
    for (auto rc = r.sceneChanges.rbegin(); rc != r.sceneChanges.rend() && c == nullptr; ++rc) {
      if (rc->index != s.index || rc->tickOf.count(s.pc) != 0) continue;
      if (s.tick - rc->tickOf.begin()->second <= kChangeWindowTicks + 1) c = &*rc;
      break;
    }
    if (c == nullptr) {
      r.sceneChanges.push_back({});
      // Used only within this iteration, as a later push_back may move the elements.
      c = &r.sceneChanges.back();
      c->index = s.index;
    }
    // The PC changed scene when its new scene started, not when it next reported: a PC may
    // report within the very tick it changed, another only on the tick after.
    const int64_t started = s.ns - static_cast<int64_t>(std::min<uint64_t>(s.elapsed, uint64_t{1} << 40) * 1000000);
    // A scene starts only after the tick that caused it; an estimate just before a tick is the
    // delay of the links showing, and counts for that tick.
    const auto at = std::upper_bound(ticks.begin(), ticks.end(), started + kStartSlackNs,
                                     [](int64_t ns, const Tick& t) { return ns < t.ns; });
    // The search finds the first tick after the start plus slack, and the one before it is the
    // cause. With ticks at 1.00, 2.00 and 3.00 s, a start at 1.97 s becomes 2.02 s and belongs to
    // tick 1, the one at 2.00 s. A start earlier than the first tick gives -1.
    c->tickOf[s.pc] = static_cast<int64_t>(at - ticks.begin()) - 1;
    // The cap of 2^40 ms on the elapsed time keeps the product near 1.1e18 ns, within int64_t.
    c->nsOf[s.pc] = started;
  }
  std::vector<double> spreadT, spreadMs;
  for (auto& c : r.sceneChanges) {
    // Each change got an entry in both maps when it was made, so these extremes are always
    // replaced before the subtraction.
    int64_t lo = INT64_MAX, hi = INT64_MIN, nlo = INT64_MAX, nhi = INT64_MIN;
    for (auto [pc, t] : c.tickOf) lo = std::min(lo, t), hi = std::max(hi, t);
    for (auto [pc, ns] : c.nsOf) nlo = std::min(nlo, ns), nhi = std::max(nhi, ns);
    c.spreadTicks = hi - lo;
    c.spreadNs = nhi - nlo;
    if (c.tickOf.size() < pcs.size()) ++r.incompleteChanges;
    spreadT.push_back(static_cast<double>(c.spreadTicks));
    spreadMs.push_back(static_cast<double>(c.spreadNs) / 1e6);
  }
  r.spreadP99Ticks = static_cast<int64_t>(Percentile(spreadT, 99));
  r.spreadMaxTicks = static_cast<int64_t>(Percentile(spreadT, 100));
  r.spreadP99Ms = Percentile(spreadMs, 99);

  // Lag: how much later (or earlier) a PC's current scene started than the master's same
  // scene, each start estimated from a report less the elapsed time it gives. Reports are
  // paired by time, not by tick, so a delayed link that reorders a report and a tick does
  // not pair reports of different ticks.
  std::map<uint32_t, std::vector<double>> lags;
  // Points into scenes, which no longer grows.
  std::map<uint32_t, const SceneReport*> lastOf;
  // Both lists are in time order, so one index moving forward finds the latest tick for every
  // report. Reports before the first tick use tick 0's master.
  size_t tick = 0;
  for (const auto& s : scenes) {
    if (s.index < 0 || s.elapsed == kAllOnes || s.elapsed > (uint64_t{1} << 40)) continue;
    while (tick + 1 < ticks.size() && ticks[tick + 1].ns <= s.ns) ++tick;
    if (ticks.empty()) break;
    lastOf[s.pc] = &s;
    const uint32_t master = ticks[tick].master;
    // This works because the clock datagram's sender field and the IP source address are both held
    // in host order. The master must have reported the same scene within the last 1.5 s, or the
    // sample is skipped.
    auto m = lastOf.find(master);
    if (s.pc == master || m == lastOf.end() || m->second->index != s.index || s.ns - m->second->ns > 1500000000)
      continue;
    const double mine = static_cast<double>(s.ns) / 1e6 - static_cast<double>(s.elapsed);
    const double theirs = static_cast<double>(m->second->ns) / 1e6 - static_cast<double>(m->second->elapsed);
    // A report at 10000 ms with 4000 elapsed started at 6000; the master's at 9990 with 4010
    // elapsed started at 5980. The sample is 20 ms, and the sign is dropped.
    lags[s.pc].push_back(std::fabs(mine - theirs));
  }
  for (auto& [pc, v] : lags) r.lag[pc] = {v.size(), Percentile(v, 50), Percentile(v, 99), Percentile(v, 100)};
  return r;
}

// Times are printed relative to the first datagram. Lines that grow with the number of PCs are
// appended to the string piece by piece, not formatted in the fixed buffer.
std::string ReportText(const WallReport& r) {
  std::string o;
  char b[256];
  std::snprintf(b, sizeof b, "recorded %.1f s: %llu sync datagrams, %llu clock ticks, %llu scene reports, %llu ignored\n",
                static_cast<double>(r.endNs - r.startNs) / 1e9, static_cast<unsigned long long>(r.datagrams),
                static_cast<unsigned long long>(r.clockTicks), static_cast<unsigned long long>(r.sceneDatagrams),
                static_cast<unsigned long long>(r.ignored));
  o += b;
  o += "clock masters:\n";
  for (const auto& m : r.masters) {
    std::snprintf(b, sizeof b, "  %-15s from %9.3f s to %9.3f s, %llu ticks\n", AddressText(m.master).c_str(),
                  static_cast<double>(m.fromNs - r.startNs) / 1e9, static_cast<double>(m.toNs - r.startNs) / 1e9,
                  static_cast<unsigned long long>(m.ticks));
    o += b;
  }
  std::snprintf(b, sizeof b, "  master changes %zu, ticks of a second master within half a period %llu\n",
                r.masters.empty() ? 0 : r.masters.size() - 1, static_cast<unsigned long long>(r.concurrentTicks));
  o += b;
  o += "clock datagrams: period " + Ms(r.tickPeriodMs) + " ms; interval jitter p50 " + Ms(r.intervalJitterP50Ms) +
       " p99 " + Ms(r.intervalJitterP99Ms) + " max " + Ms(r.intervalJitterMaxMs) + " ms; arrival jitter p50 " +
       Ms(r.arrivalJitterP50Ms) + " p99 " + Ms(r.arrivalJitterP99Ms) + " max " + Ms(r.arrivalJitterMaxMs) + " ms\n";
  std::snprintf(b, sizeof b, "scene changes: %zu (%llu not reported by every PC); spread p99 %lld ticks (%.3f ms), max %lld ticks\n",
                r.sceneChanges.size(), static_cast<unsigned long long>(r.incompleteChanges),
                static_cast<long long>(r.spreadP99Ticks), r.spreadP99Ms, static_cast<long long>(r.spreadMaxTicks));
  o += b;
  for (const auto& c : r.sceneChanges) {
    std::snprintf(b, sizeof b, "  to scene %d:", c.index);
    o += b;
    for (auto [pc, t] : c.tickOf) o += " " + AddressText(pc) + "@" + std::to_string(t);
    o += "\n";
  }
  o += "lag: scene start against the master's same scene:\n";
  for (const auto& [pc, l] : r.lag) {
    std::snprintf(b, sizeof b, "  %-15s %llu samples, p50 %.0f ms, p99 %.0f ms, max %.0f ms\n", AddressText(pc).c_str(),
                  static_cast<unsigned long long>(l.samples), l.p50Ms, l.p99Ms, l.maxMs);
    o += b;
  }
  return o;
}

std::string ReportJson(const WallReport& r) {
  std::string o = "{";
  // Writes one member with a trailing comma; the last member of an object must pass false, or the
  // JSON is invalid.
  auto num = [&](const char* k, double v, bool comma = true) {
    char b[96];
    std::snprintf(b, sizeof b, "\"%s\":%.6g%s", k, v, comma ? "," : "");
    o += b;
  };
  num("duration_s", static_cast<double>(r.endNs - r.startNs) / 1e9);
  num("datagrams", static_cast<double>(r.datagrams));
  num("clock_ticks", static_cast<double>(r.clockTicks));
  num("scene_datagrams", static_cast<double>(r.sceneDatagrams));
  num("concurrent_ticks", static_cast<double>(r.concurrentTicks));
  num("tick_period_ms", r.tickPeriodMs);
  num("interval_jitter_p50_ms", r.intervalJitterP50Ms);
  num("interval_jitter_p99_ms", r.intervalJitterP99Ms);
  num("interval_jitter_max_ms", r.intervalJitterMaxMs);
  num("arrival_jitter_p50_ms", r.arrivalJitterP50Ms);
  num("arrival_jitter_p99_ms", r.arrivalJitterP99Ms);
  num("arrival_jitter_max_ms", r.arrivalJitterMaxMs);
  num("spread_p99_ticks", static_cast<double>(r.spreadP99Ticks));
  num("spread_max_ticks", static_cast<double>(r.spreadMaxTicks));
  num("spread_p99_ms", r.spreadP99Ms);
  // Keeps its comma because the masters array follows in the same object.
  num("incomplete_changes", static_cast<double>(r.incompleteChanges));
  o += "\"masters\":[";
  for (size_t i = 0; i < r.masters.size(); ++i) {
    const auto& m = r.masters[i];
    o += (i ? "," : "") + std::string("{\"master\":\"") + AddressText(m.master) + "\",";
    num("from_s", static_cast<double>(m.fromNs - r.startNs) / 1e9);
    num("to_s", static_cast<double>(m.toNs - r.startNs) / 1e9);
    num("ticks", static_cast<double>(m.ticks), false);
    o += "}";
  }
  o += "],\"scene_changes\":[";
  for (size_t i = 0; i < r.sceneChanges.size(); ++i) {
    const auto& c = r.sceneChanges[i];
    o += (i ? "," : "") + std::string("{\"index\":") + std::to_string(c.index) + ",\"tick_of\":{";
    // A map iterator has no index, so a flag decides whether a comma goes before the entry.
    bool first = true;
    for (auto [pc, t] : c.tickOf) {
      o += (first ? "" : ",") + std::string("\"") + AddressText(pc) + "\":" + std::to_string(t);
      first = false;
    }
    o += "},\"spread_ticks\":" + std::to_string(c.spreadTicks) + ",\"spread_ms\":" + Ms(static_cast<double>(c.spreadNs) / 1e6) + "}";
  }
  o += "],\"lag\":{";
  bool first = true;
  for (const auto& [pc, l] : r.lag) {
    o += (first ? "" : ",") + std::string("\"") + AddressText(pc) + "\":{";
    first = false;
    num("samples", static_cast<double>(l.samples));
    num("p50_ms", l.p50Ms);
    num("p99_ms", l.p99Ms);
    num("max_ms", l.maxMs, false);
    o += "}";
  }
  // Closes the lag object and then the outermost one.
  o += "}}\n";
  return o;
}

}  // namespace wallsim
