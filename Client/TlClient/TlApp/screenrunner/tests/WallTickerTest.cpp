// A long leftward ticker across the bottom row of a 2x2 wall, played by the real player on
// simulated PCs (tools/wallsim). Both PCs are asked for their composed pictures at the
// same moment, round after round; from the pictures the test reads how far each PC has
// crawled and checks that the two halves join at the seam. The crawl counts both PCs
// broadcast on each clock tick, read off the wall's bridge, must lie within one step.
// A host on the wall's subnet that runs no player sends ticker datagrams of its own: the
// tickers go on crawling as before.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <map>
#include <thread>
#include <vector>

#include <walldemo/Demo.h>
#include <wallsim/Observer.h>

#include "tests/WallMediaRig.h"
#include "tests/WallTickerRig.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using walldemo::Image;
using namespace wallticker;

namespace {

// When a PC wrote its last capture (it reads its latest composed frame, then writes at once).
double CaptureMs(const wallsim::Pc& pc) {
  struct stat st{};
  const fs::path f = pc.DataRoot() / "repo" / "Thumbnail" / "Thumbnail.jpg";
  if (::stat(f.c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec * 1e3 + st.st_mtim.tv_nsec / 1e6;
}

// How much two columns differ, per pixel.
double ColumnDiff(const Band& a, int xa, const Band& b, int xb) {
  long sum = 0;
  for (int y = 0; y < a.h; ++y) sum += std::abs(a.At(xa, y) - b.At(xb, y));
  return static_cast<double>(sum) / a.h;
}

// Both bottom-row PCs' crawl counts as each broadcast them on one clock tick.
struct TickCounts {
  int left = 0, right = 0;
  double gapMs = 0;  // between the two datagrams on the bridge
};
std::vector<TickCounts> CrawlCountsPerTick(const std::vector<wallsim::SyncDatagram>& got, const wallsim::Pc& left,
                                           const wallsim::Pc& right) {
  constexpr uint16_t kTextPort = 20004;
  constexpr uint8_t kTextSync = 0x86;
  struct Reading {
    int64_t ns;
    bool left;
    int count;
  };
  std::vector<Reading> r;
  for (const wallsim::SyncDatagram& d : got) {
    if (d.dstPort != kTextPort || d.data.size() != 49 || d.data[0] != kTextSync) continue;
    const std::string from = wallsim::AddressText(d.src);
    if (from != left.Address() && from != right.Address()) continue;
    const int32_t count =
        static_cast<int32_t>(d.data[33] | d.data[34] << 8 | d.data[35] << 16 | static_cast<uint32_t>(d.data[36]) << 24);
    r.push_back({d.ns, from == left.Address(), count});
  }
  std::sort(r.begin(), r.end(), [](const Reading& a, const Reading& b) { return a.ns < b.ns; });
  // One tick: a datagram of each PC, well within the second between two ticks.
  std::vector<TickCounts> out;
  for (size_t i = 0; i + 1 < r.size(); ++i) {
    if (r[i].left == r[i + 1].left || r[i + 1].ns - r[i].ns > 200'000'000) continue;
    const Reading& l = r[i].left ? r[i] : r[i + 1];
    const Reading& rt = r[i].left ? r[i + 1] : r[i];
    out.push_back({l.count, rt.count, (rt.ns - l.ns) / 1e6});
    ++i;
  }
  return out;
}

// Sanitizer builds compose several times slower: their players neither keep a 25 ms crawl
// nor answer capture requests within a step of each other.
constexpr bool SanitizerBuild() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// Why the players may not keep their 25 ms crawl on time here ("" when they can): a
// sanitizer build, or a machine with many more runnable threads than cores, where a
// player's crawl thread waits for a core for steps on end.
std::string WhyNoCrawlTiming() {
  if (SanitizerBuild()) return "sanitizer build";
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  double load = 0;
  if (::getloadavg(&load, 1) == 1 && load > 2.0 * cpus) {
    char why[96];
    std::snprintf(why, sizeof why, "load %.1f on %d cores", load, cpus);
    return why;
  }
  return "";
}

TEST(WallTickerTest, TheBottomRowCrawlsInStepAndJoinsAtTheSeam) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // PC 1 and 2 are the bottom row (VM001 left, VM002 right); PC 3 is a top-row screen.
  walldemo::DemoWall wall(3, Bin("screenrunner"));
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  const fs::path empty = fs::path(::testing::TempDir()) / "wallticker-none";
  fs::create_directories(empty);
  const std::vector<Cell> cells = {{"VM001", 0, 1}, {"VM002", 1, 1}};
  std::string err;
  for (size_t i = 0; i < wall.Size(); ++i) {
    ASSERT_TRUE(walldemo::SeedPc(wall.Wall().pc(i), empty, &err)) << err;
    WriteTicker(wall.Wall().pc(i).DataRoot() / "repo" / "Contents", cells);
  }
  for (size_t i = 0; i < wall.Size(); ++i) ASSERT_TRUE(wall.StartPlayer(i)) << wall.Output(i);
  for (size_t i = 0; i < wall.Size(); ++i) ASSERT_TRUE(wall.Play(i, "ticker.tlx"));
  auto waitText = [&](size_t i, const std::string& what, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
      if (wall.Output(i).find(what) != std::string::npos) return true;
    return false;
  };
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(waitText(i, "Play Success", 30s)) << wall.Output(i);
  // Let the clock master's text datagrams reach the other PC.
  std::this_thread::sleep_for(2s);
  // Every clock tick each PC broadcasts its crawl count: both PCs' counts of one tick are
  // read within a few milliseconds of each other on the wall's bridge.
  wallsim::Observer sniffer(wall.Wall());
  ASSERT_TRUE(sniffer.Error().empty()) << sniffer.Error();
  const std::string whyNoTimingAtStart = WhyNoCrawlTiming();

  // Between two rounds the right screen's text moved dR; the left screen at the later round
  // shows what the right one showed at the earlier round, dL further on in wall pixels. The
  // difference is how many steps the left PC's crawl is ahead of the right one's, as their
  // captures show it. Both captures of a round show one instant of the wall clock. Rounds go
  // on past 24 (up to 60) until three of them could be joined at the seam; a sanitizer build,
  // whose players may not keep their crawl's polls on time, stops at 24 and only reports
  // what it saw.
  const char* dump = std::getenv("WALLTICKER_DUMP");
  std::vector<std::pair<Band, Band>> rounds;
  std::vector<std::pair<double, double>> when;  // ms, left and right
  std::vector<int> aheads;
  int seamRounds = 0, offGrids = 0;
  double seamInStep = 0, seamOneStepOut = 0, beside = 0;
  for (size_t k = 0; k < 60 && (k < 24 || (seamRounds < 3 && !SanitizerBuild())); ++k) {
    // A busy machine may take seconds to write a capture; what it shows is still the instant.
    std::vector<std::optional<Image>> caps = wall.CaptureAll({0, 1}, 10s);
    ASSERT_TRUE(caps[0] && caps[1]) << "round " << k << "\n" << wall.Output(0) << wall.Output(1);
    if (dump) {
      walldemo::WritePpm(fs::path(dump) / ("L" + std::to_string(k) + ".ppm"), *caps[0]);
      walldemo::WritePpm(fs::path(dump) / ("R" + std::to_string(k) + ".ppm"), *caps[1]);
    }
    rounds.emplace_back(TickerBand(*caps[0]), TickerBand(*caps[1]));
    when.emplace_back(CaptureMs(wall.Wall().pc(0)), CaptureMs(wall.Wall().pc(1)));
    std::this_thread::sleep_for(250ms);
    if (k == 0) continue;
    const int w = rounds[0].first.w;
    ASSERT_EQ(w, rounds[k].second.w);
    const double step = kStepPx * w / 640.0;  // a crawl step in capture pixels
    const auto& [l0, r0] = rounds[k - 1];
    const auto& [l1, r1] = rounds[k];
    // Blank stretches between words match anywhere.
    if (!ShowsText(l1) || !ShowsText(r1) || !ShowsText(r0)) continue;
    const Match dR = BestShift(r1, r0, 0, w - 48, 48);
    const Match dL = BestShift(l1, r0, -w + 48, 0, 48);
    // A round too far from the one before leaves too little to compare; true matches differ
    // by the JPEG noise only (under 2 a pixel).
    if (dR.err > 4 || dL.err > 4) continue;
    const int apart = w + dL.shift - dR.shift;  // capture pixels
    const int ahead = static_cast<int>(std::lround(apart / step));
    // Pictures of whole steps: a remainder means the two screens place the text off each
    // other's step grid.
    const int offGrid = apart - static_cast<int>(std::lround(ahead * step));
    aheads.push_back(ahead);
    offGrids += std::abs(offGrid) > 1 ? 1 : 0;
    std::printf("round %zu: right crawled %.1f steps, left %+d steps ahead (%+d px), captured %+.0f ms after (err %.1f / "
                "%.1f)\n",
                k, dR.shift / step, ahead, offGrid, when[k].first - when[k].second, dR.err, dL.err);
    // The right screen's first column goes on from the left picture's column that shows the
    // wall's pixel left of the seam: its last when both show the same step, `apart` further
    // left when the left picture shows the text further on (read later or a step ahead). A
    // step off, it does not. A left picture behind lacks the pixels next to the seam.
    const int xl = w - 1 - apart;
    if (apart >= 0 && xl >= 1 && std::abs(offGrid) <= 1) {
      ++seamRounds;
      seamInStep += ColumnDiff(l1, xl, r1, 0);
      seamOneStepOut += ColumnDiff(l1, xl, r1, static_cast<int>(std::lround(step)));
      // Neighbouring columns on one screen, either side of the seam.
      beside += (ColumnDiff(l1, xl - 1, l1, xl) + ColumnDiff(r1, 0, r1, 1)) / 2;
    }
  }
  // The crawl counts as both PCs broadcast them on each tick. The one read later may have
  // made the steps that fit in between on top of the one allowed. Where the players cannot
  // keep to their period only half a clock tick is held.
  std::string noTiming = WhyNoCrawlTiming();
  if (noTiming.empty()) noTiming = whyNoTimingAtStart;
  const std::vector<TickCounts> ticks = CrawlCountsPerTick(sniffer.Take(), wall.Wall().pc(0), wall.Wall().pc(1));
  std::vector<int> tickSpread;
  for (const TickCounts& t : ticks) {
    std::printf("tick: left %d right %d (%+d), right read %+.1f ms after\n", t.left, t.right, t.left - t.right,
                t.gapMs);
    const int laterAhead = t.gapMs >= 0 ? t.right - t.left : t.left - t.right;
    const int between = static_cast<int>(std::ceil(std::abs(t.gapMs) / kStepMs));
    if (noTiming.empty()) {
      EXPECT_GE(laterAhead, -1) << "left " << t.left << ", right " << t.right;
      EXPECT_LE(laterAhead, 1 + between) << "left " << t.left << ", right " << t.right;
    } else {
      EXPECT_LE(std::abs(t.left - t.right), 20) << "left " << t.left << ", right " << t.right;
    }
    tickSpread.push_back(std::abs(t.left - t.right));
  }
  if (!noTiming.empty()) std::printf("crawl counts held to 20 steps only: %s\n", noTiming.c_str());
  // The capture rounds last 12 s at least.
  ASSERT_GE(ticks.size(), 8u);
  std::sort(tickSpread.begin(), tickSpread.end());
  std::printf("crawl counts on the ticks: %zu ticks, median %d apart, max %d\n", tickSpread.size(),
              tickSpread[tickSpread.size() / 2], tickSpread.back());

  // Most rounds compare, unless captures come so slowly that the text crawls off a screen
  // between two of them.
  if (!SanitizerBuild()) {
    ASSERT_GE(aheads.size() * 3, rounds.size() * 2);
  }
  // A sanitizer build beside other work may take no two captures close enough to compare
  // (the crawl counts above still hold the tickers together).
  if (SanitizerBuild() && aheads.empty()) std::printf("no capture round could be compared: sanitizer build\n");
  if (!SanitizerBuild()) ASSERT_FALSE(aheads.empty());
  std::vector<int> spread;
  for (int a : aheads) spread.push_back(std::abs(a));
  std::sort(spread.begin(), spread.end());
  const size_t within1 = static_cast<size_t>(std::upper_bound(spread.begin(), spread.end(), 1) - spread.begin());
  if (!spread.empty()) {
    std::printf("crawl steps apart in the pictures: median %d, max %d, within +/-1 in %zu of %zu rounds\n",
                spread[spread.size() / 2], spread.back(), within1, spread.size());
    // Pictures of one instant: a step apart at most, in every round. A player whose crawl
    // thread waits for a core for steps on end (a sanitizer build, a machine far beyond its
    // cores) may show an older step: a loose bound then.
    if (noTiming.empty()) {
      EXPECT_LE(spread.back(), 1);
    } else if (!SanitizerBuild()) {
      EXPECT_LE(spread.back(), 12);
    }
  }
  if (seamRounds > 0)
    std::printf("seam difference: %.1f in step, %.1f one step out, %.1f between neighbours (%d rounds)\n",
                seamInStep / seamRounds, seamOneStepOut / seamRounds, beside / seamRounds, seamRounds);
  std::printf("rounds off the step grid: %d of %zu\n", offGrids, aheads.size());
  if (!SanitizerBuild()) {
    EXPECT_LE(offGrids * 3, static_cast<int>(aheads.size()));
    ASSERT_GE(seamRounds, 3);
    EXPECT_LT(seamInStep, seamOneStepOut);
  }

  // The top-row PC has no part of the ticker: nothing of it on its screen.
  std::optional<Image> top = wall.Capture(2, 10s);
  ASSERT_TRUE(top) << wall.Output(2);
  EXPECT_FALSE(ShowsText(TickerBand(*top)));
  EXPECT_NE(wall.Output(2).find("No intersect section for ticker msg"), std::string::npos) << wall.Output(2);
  // The players end; a sanitizer's report in a player's output fails the test.
  for (size_t i = 0; i < wall.Size(); ++i) wall.KillPlayer(i, SIGTERM);
  for (size_t i = 0; i < wall.Size(); ++i) {
    for (auto end = std::chrono::steady_clock::now() + 30s; wall.Running(i) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(50ms);
    const std::string out = wall.Output(i);
    for (const char* report :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:"})
      EXPECT_EQ(out.find(report), std::string::npos) << "PC " << i + 1 << ": " << out.substr(out.find(report));
  }
}

}  // namespace

namespace {

// Broadcasts a 49-byte ticker datagram from the host to the wall's text port.
bool BroadcastText(const wallsim::Wall& wall, const wallsim::Pc& host, const std::vector<uint8_t>& d) {
  return wallmedia::BroadcastFrom(wall, host, 20004, d.data(), d.size());
}

// A ticker datagram as a player that is not this wall's clock master would send it:
// kind, wall id, the master it names, crawl count and position.
std::vector<uint8_t> TextDatagram(uint8_t kind, uint8_t wallLo, uint8_t wallHi, uint32_t named, int32_t crawl,
                                  int32_t pos) {
  std::vector<uint8_t> d(49, 0);
  d[0] = kind;
  d[17] = wallLo;
  d[18] = wallHi;
  std::memcpy(&d[29], &named, 4);  // network order, as inet_addr gives it
  for (int i = 0; i < 4; ++i) d[33 + i] = static_cast<uint8_t>(static_cast<uint32_t>(crawl) >> (8 * i));
  const int64_t p = pos;
  for (int i = 0; i < 8; ++i) d[41 + i] = static_cast<uint8_t>(static_cast<uint64_t>(p) >> (8 * i));
  return d;
}

// The ticker plays on the bottom row (PCs 1 and 2, PC 3 on the top row); PC 4 runs no
// player. While it sends, every 250 ms, ticker datagrams that would put every ticker back at
// its start (crawl 0) or stop it (one of them naming the wall's own clock master), each PC's
// crawl count goes on growing from tick to tick, and the left screen's text moves on by the
// crawl's 320 pixels a second between captures.
// The players' own ticker datagrams carry zeros in the bytes no ticker kind writes.
TEST(WallTickerTest, DatagramsOfAHostThatIsNoClockMasterMoveNoTicker) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  walldemo::DemoWall wall(4, Bin("screenrunner"));
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  const fs::path empty = fs::path(::testing::TempDir()) / "wallticker-hostile-none";
  fs::create_directories(empty);
  const std::vector<Cell> cells = {{"VM001", 0, 1}, {"VM002", 1, 1}};
  std::string err;
  constexpr size_t kPlayers = 3;
  for (size_t i = 0; i < kPlayers; ++i) {
    ASSERT_TRUE(walldemo::SeedPc(wall.Wall().pc(i), empty, &err)) << err;
    WriteTicker(wall.Wall().pc(i).DataRoot() / "repo" / "Contents", cells);
  }
  for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(wall.StartPlayer(i)) << wall.Output(i);
  for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(wall.Play(i, "ticker.tlx"));
  for (size_t i = 0; i < 2; ++i) {
    bool playing = false;
    for (auto end = std::chrono::steady_clock::now() + 30s; !playing && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
      playing = wall.Output(i).find("Play Success") != std::string::npos;
    ASSERT_TRUE(playing) << wall.Output(i);
  }
  wallsim::Observer sniffer(wall.Wall());
  ASSERT_TRUE(sniffer.Error().empty()) << sniffer.Error();
  // The wall id, from the players' own ticker datagrams.
  std::vector<wallsim::SyncDatagram> got;
  std::optional<std::pair<uint8_t, uint8_t>> wallId;
  uint32_t master = 0;  // the clock master the players' reports name
  for (auto end = std::chrono::steady_clock::now() + 10s; !wallId && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    for (wallsim::SyncDatagram& d : sniffer.Take()) {
      if (d.dstPort == 20004 && d.data.size() == 49 && d.data[0] == 0x86) {
        wallId = {{d.data[17], d.data[18]}};
        std::memcpy(&master, &d.data[29], 4);
      }
      got.push_back(std::move(d));
    }
  }
  ASSERT_TRUE(wallId) << "no ticker datagrams on the wall\n" << wall.Output(0);

  const wallsim::Pc& host = wall.Wall().pc(kPlayers);
  const uint32_t hostAddr = ::inet_addr(host.Address().c_str());
  struct Hostile {
    const char* what;
    uint8_t kind;
    uint32_t named;
  };
  const Hostile hostile[] = {
      {"crawl 0 naming the host", 0x86, hostAddr},
      {"crawl 0 naming no master", 0x86, 0},
      {"stop naming the host", 0x87, hostAddr},
      {"stop naming the wall's clock master", 0x87, master},
  };
  const int before = static_cast<int>(got.size());
  std::vector<std::pair<Band, double>> rounds;  // the left screen's band, when captured
  const std::string noTimingAtStart = WhyNoCrawlTiming();
  for (int k = 0; k < 24; ++k) {
    const Hostile& h = hostile[k % 4];
    // The position a ticker has at its start: the right edge of the wall.
    ASSERT_TRUE(BroadcastText(wall.Wall(), host, TextDatagram(h.kind, wallId->first, wallId->second, h.named, 0, 1280)))
        << h.what;
    std::this_thread::sleep_for(250ms);
    if (k % 2 == 1) {
      std::optional<Image> cap = wall.Capture(0, 10s);
      ASSERT_TRUE(cap) << wall.Output(0);
      rounds.emplace_back(TickerBand(*cap), CaptureMs(wall.Wall().pc(0)));
    }
  }
  std::this_thread::sleep_for(1200ms);  // the last tick's datagrams
  for (wallsim::SyncDatagram& d : sniffer.Take()) got.push_back(std::move(d));
  std::string noTiming = WhyNoCrawlTiming();
  if (noTiming.empty()) noTiming = noTimingAtStart;

  // Each bottom-row PC's crawl count, tick after tick, grows by a tick's steps.
  std::map<std::string, std::vector<int>> counts;
  int fromHost = 0, stops = 0;
  std::string unwritten;  // the first byte no ticker kind writes that was not 0
  for (size_t n = 0; n < got.size(); ++n) {
    const wallsim::SyncDatagram& d = got[n];
    if (d.dstPort != 20004 || d.data.size() != 49) continue;
    const std::string from = wallsim::AddressText(d.src);
    if (from == host.Address()) {
      fromHost += static_cast<int>(n) >= before ? 1 : 0;
      continue;
    }
    if (d.data[0] != 0x86) {
      ++stops;
      continue;
    }
    // Written by no ticker kind: the content id, scene index, scene flag, sync group, media
    // fields, and bytes 37 to 40.
    for (size_t i = 1; i < 49 && unwritten.empty(); ++i)
      if ((i < 17 || (i >= 19 && i < 29) || (i >= 37 && i < 41)) && d.data[i] != 0)
        unwritten = "byte " + std::to_string(i) + " = " + std::to_string(d.data[i]) + " from " + from;
    if (static_cast<int>(n) < before) continue;
    counts[from].push_back(static_cast<int32_t>(d.data[33] | d.data[34] << 8 | d.data[35] << 16 |
                                                static_cast<uint32_t>(d.data[36]) << 24));
  }
  EXPECT_EQ(fromHost, 24);
  EXPECT_EQ(stops, 0) << "a player stopped its ticker";
  EXPECT_EQ(unwritten, "");
  for (size_t i = 0; i < 2; ++i) {
    const std::vector<int>& c = counts[wall.Wall().pc(i).Address()];
    ASSERT_GE(c.size(), 5u) << "PC " << i + 1;
    std::string seq;
    for (int v : c) seq += std::to_string(v) + " ";
    std::printf("PC %zu crawl counts: %s\n", i + 1, seq.c_str());
    // A tick is 40 steps, counted from the wall clock. The master's report moves a PC that
    // started a step or two off the master's, once.
    int back = 0, slow = 0;
    for (size_t t = 1; t < c.size(); ++t) {
      back += c[t] < c[t - 1] - 10 ? 1 : 0;
      slow += c[t] - c[t - 1] < 20 ? 1 : 0;
    }
    EXPECT_EQ(back, 0) << "PC " << i + 1 << ": " << seq;
    EXPECT_GE(c.back() - c.front(), 10 * static_cast<int>(c.size() - 1)) << "PC " << i + 1 << ": " << seq;
    if (noTiming.empty()) {
      EXPECT_EQ(slow, 0) << "PC " << i + 1 << ": " << seq;
    }
  }

  // Between two captures of the left screen its text moved left by the crawl of the time
  // between them (a step of 8 message pixels each 25 ms), to a few steps.
  if (SanitizerBuild() || !noTiming.empty()) return;
  int compared = 0;
  for (size_t k = 1; k < rounds.size(); ++k) {
    const Band& a = rounds[k - 1].first;
    const Band& b = rounds[k].first;
    if (!ShowsText(a) || !ShowsText(b)) continue;
    const double step = kStepPx * a.w / 640.0;
    const double dt = rounds[k].second - rounds[k - 1].second;
    const Match m = BestShift(b, a, 0, a.w - 48, 48);
    if (m.err > 4) continue;  // too little of the same text on both
    ++compared;
    const double steps = m.shift / step, expected = dt / kStepMs;
    std::printf("captures %.0f ms apart: text moved %.1f steps (%.1f expected)\n", dt, steps, expected);
    EXPECT_NEAR(steps, expected, 6) << "captures " << k - 1 << " and " << k;
  }
  EXPECT_GE(compared, 4);
}

}  // namespace
