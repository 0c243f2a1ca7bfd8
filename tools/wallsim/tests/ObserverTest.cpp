// The observer: live recording on a wall's bridge, and the report from a recorded run.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <wallsim/Observer.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using wallsim::SyncDatagram;

// Builds a 49-byte datagram: type at byte 0, wall id at 17-18 and index at 19-20 low byte first,
// sender at 29-32 high byte first, then a at 33-40 and b at 41-48 low byte first. The other bytes
// stay zero. Wall id 255 becomes ff 00, and sender 0x0a3c0001 becomes 0a 3c 00 01, the bytes of
// 10.60.0.1.
std::vector<uint8_t> Packet(uint8_t type, int16_t wallId, int16_t index, uint32_t sender, uint64_t a, uint64_t b) {
  std::vector<uint8_t> d(49, 0);
  d[0] = type;
  d[17] = static_cast<uint8_t>(wallId);
  d[18] = static_cast<uint8_t>(static_cast<uint16_t>(wallId) >> 8);
  d[19] = static_cast<uint8_t>(index);
  d[20] = static_cast<uint8_t>(static_cast<uint16_t>(index) >> 8);
  d[29] = static_cast<uint8_t>(sender >> 24);
  d[30] = static_cast<uint8_t>(sender >> 16);
  d[31] = static_cast<uint8_t>(sender >> 8);
  d[32] = static_cast<uint8_t>(sender);
  for (int i = 0; i < 8; ++i) {
    d[33 + static_cast<size_t>(i)] = static_cast<uint8_t>(a >> (8 * i));
    d[41 + static_cast<size_t>(i)] = static_cast<uint8_t>(b >> (8 * i));
  }
  return d;
}

constexpr uint32_t kPc1 = 0x0a3c0001, kPc2 = 0x0a3c0002, kPc3 = 0x0a3c0003;
constexpr int64_t kSec = 1000000000;

// A recorded run: PC1 is master for ticks 0-9, PC2 after. Scenes of 5 s: every PC starts
// scene 1 during tick 4 and reports it at tick 5; PC3 starts scene 2 during tick 10, a tick
// after the others. PC3 lags by 40 ms.
std::vector<SyncDatagram> Recording() {
  std::vector<SyncDatagram> v;
  auto add = [&](int64_t ns, uint32_t src, uint16_t port, std::vector<uint8_t> d) {
    v.push_back({ns, src, port, port, std::move(d)});
  };
  for (int t = 0; t < 15; ++t) {
    const uint32_t master = t < 10 ? kPc1 : kPc2;
    // Ticks are one second apart from 100 s on, so tick 3 lands at 103.004 s: the interval before
    // it is 1004 ms and the one after it 996 ms.
    const int64_t ns = 100 * kSec + t * kSec + (t == 3 ? 4000000 : 0);  // tick 3 arrives 4 ms late
    add(ns, master, 20001, Packet(0x81, 255, 0, master, 0, static_cast<uint64_t>(7000 + t * 1000)));
    const int scene = t < 5 ? 0 : (t < 10 ? 1 : 2);
    // PC1's report at tick 5 goes out at 105.003 s with 150 ms elapsed, which puts its scene start
    // at 104.853 s, inside tick 4.
    const uint64_t elapsed = static_cast<uint64_t>((t % 5) * 1000 + 150);
    for (uint32_t pc : {kPc1, kPc2, kPc3}) {
      int s = scene;
      if (pc == kPc3 && t == 10) s = 1;  // late by a tick
      // At tick 10 PC3 still shows scene 1, so its elapsed time runs on to 150 - 40 + 5000 = 5110
      // ms instead of starting over.
      uint64_t e = pc == kPc3 ? elapsed - 40 + (t == 10 ? 5000 : 0) : elapsed;
      if (pc == kPc3 && t == 11) e = 500;  // started half way through tick 10
      // The address modulo 4 is 1, 2 or 3, so the reports follow their tick by 3, 4 and 5 ms. The
      // lag bounds in the first test rest on these gaps.
      add(ns + 2000000 + pc % 4 * 1000000, pc, 20002, Packet(0x82, 255, static_cast<int16_t>(s), pc, e, 5000 - e));
    }
  }
  // What no receiver takes: a cut datagram, a kind without the high bit, another wall.
  add(99 * kSec, kPc1, 20001, std::vector<uint8_t>(48, 0x81));
  add(99 * kSec, kPc1, 20001, Packet(0x01, 255, 0, kPc1, 0, 1));
  // Well formed apart from wall id 7, so it is the filter on opt.wallId that has to drop it.
  add(99 * kSec, kPc1, 20002, Packet(0x82, 7, 3, kPc1, 0, 1));
  return v;
}

TEST(ObserverReportTest, MastersChangesAndLagOfARecordedRun) {
  wallsim::ReportOptions opt;
  opt.wallId = 255;
  const auto r = wallsim::Analyze(Recording(), opt);
  EXPECT_EQ(r.clockTicks, 15u);
  EXPECT_EQ(r.ignored, 3u);
  ASSERT_EQ(r.masters.size(), 2u);
  EXPECT_EQ(r.masters[0].master, kPc1);
  EXPECT_EQ(r.masters[0].ticks, 10u);
  EXPECT_EQ(r.masters[1].master, kPc2);
  EXPECT_EQ(r.concurrentTicks, 0u);
  EXPECT_NEAR(r.tickPeriodMs, 1000.0, 0.001);
  EXPECT_NEAR(r.intervalJitterMaxMs, 4.0, 0.001);
  // Arrival time minus the tick's b value is 93000 ms throughout, except 93004 ms at tick 3.
  EXPECT_NEAR(r.arrivalJitterMaxMs, 4.0, 0.001);

  ASSERT_EQ(r.sceneChanges.size(), 2u);
  EXPECT_EQ(r.sceneChanges[0].index, 1);
  EXPECT_EQ(r.sceneChanges[0].spreadTicks, 0);
  EXPECT_EQ(r.sceneChanges[0].tickOf.size(), 3u);
  EXPECT_EQ(r.sceneChanges[0].tickOf.at(kPc2), 4);
  EXPECT_EQ(r.sceneChanges[1].index, 2);
  EXPECT_EQ(r.sceneChanges[1].tickOf.at(kPc1), 9);
  // PC3's report at tick 11 comes at 111.005 s with 500 ms elapsed, so its start is 110.505 s, in
  // tick 10; the others started at about 109.85 s, in tick 9.
  EXPECT_EQ(r.sceneChanges[1].tickOf.at(kPc3), 10);
  EXPECT_EQ(r.sceneChanges[1].spreadTicks, 1);
  EXPECT_EQ(r.spreadMaxTicks, 1);
  EXPECT_EQ(r.incompleteChanges, 0u);

  // Starts compared in bridge time: the 40 ms plus the 1-2 ms between the PCs' reports.
  EXPECT_NEAR(r.lag.at(kPc3).p50Ms, 41.5, 1.0);
  // PC2 reports the same elapsed time as PC1 but 1 ms later, and the extra 0.001 leaves room for
  // rounding.
  EXPECT_LE(r.lag.at(kPc2).maxMs, 1.001);
  EXPECT_EQ(r.lag.count(kPc1), 1u);  // master on ticks 10-14

  const std::string text = wallsim::ReportText(r);
  EXPECT_NE(text.find("10.60.0.1"), std::string::npos);
  EXPECT_NE(text.find("spread p99 1 ticks"), std::string::npos) << text;
  const std::string json = wallsim::ReportJson(r);
  EXPECT_NE(json.find("\"spread_max_ticks\":1"), std::string::npos) << json;
}

TEST(ObserverReportTest, EmptyAndOddRecordingsReportWithoutFault) {
  EXPECT_EQ(wallsim::Analyze({}).clockTicks, 0u);
  std::vector<SyncDatagram> odd;
  odd.push_back({5, kPc1, 1, 20002, Packet(0x82, 255, 1, kPc1, 10, 10)});  // a scene report before any tick
  // An empty payload has not even a type byte to look at.
  odd.push_back({6, kPc1, 1, 20002, {}});
  // The largest 64-bit value in b puts the tick's time at the edge of what the arithmetic can
  // hold; it must still count as one tick.
  odd.push_back({7, kPc1, 1, 20001, Packet(0x81, 255, 0, kPc1, 0, ~uint64_t{0})});
  const auto r = wallsim::Analyze(odd);
  EXPECT_EQ(r.clockTicks, 1u);
  EXPECT_TRUE(r.sceneChanges.empty());
  EXPECT_FALSE(wallsim::ReportText(r).empty());
}

TEST(ObserverTest, RecordsBroadcastsOnTheBridgeWithKernelTimes) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  wallsim::Wall wall;
  ASSERT_EQ(wall.Error(), "");
  wallsim::Observer obs(wall);
  ASSERT_EQ(obs.Error(), "");
  const auto before = std::chrono::system_clock::now();
  wall.pc(1).RunInside([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Without SO_BROADCAST the kernel refuses a send to a broadcast address.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(20001);
    inet_pton(AF_INET, wall.BroadcastAddress().c_str(), &to.sin_addr);
    for (int i = 0; i < 3; ++i) {
      auto d = Packet(0x81, 255, 0, 0x0a3c0002, 0, static_cast<uint64_t>(i));
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    to.sin_port = htons(9999);  // not a sync port: not recorded
    ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  });
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (obs.Count() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // The count reaches 3 before the datagram to port 9999 need have arrived. This pause gives it
  // time to show up, so that the exact size check below means something.
  std::this_thread::sleep_for(50ms);
  const auto got = obs.Take();
  ASSERT_EQ(got.size(), 3u);
  const int64_t t0 = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count();
  for (const auto& d : got) {
    EXPECT_EQ(wallsim::AddressText(d.src), wall.pc(1).Address());
    EXPECT_EQ(d.dstPort, 20001);
    EXPECT_EQ(d.data.size(), 49u);
    // The receive times are compared with the system clock read before the first send, with 1 ms
    // of slack between the two clock readings.
    EXPECT_GE(d.ns, t0 - 1000000);
  }
  const auto r = wallsim::Analyze(got);
  EXPECT_EQ(r.clockTicks, 3u);
  ASSERT_EQ(r.masters.size(), 1u);
  EXPECT_EQ(wallsim::AddressText(r.masters[0].master), "10.60.0.2");
}

}  // namespace
