/*
 * Checks how processor and network load are turned into percentages, first on fixed numbers and
 * then on live load. Parsing and the two formulas are plain functions of their arguments.
 * GetProcessorUsage instead compares the counters with those kept from an earlier call, so its
 * test depends on the order of calls and on the waits between them. The network tests run inside
 * their own namespaces, need root and are skipped without it; the last one sends traffic at a
 * known pace and compares the reported figure with the formula.
 */
#include <hostkit/UsageCounter.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PeriNetns.h"

namespace {

using namespace std::chrono_literals;

// Idle is the fourth figure plus the fifth: 800 + 45 = 845 of a total of 1000 for all processors,
// 405 of 500 for processor 0 and 440 of 500 for processor 1.
constexpr const char* kStat =
    "cpu  100 5 50 800 45 0 0 0 0 0\n"
    "cpu0 60 5 30 400 5 0 0 0 0 0\n"
    "cpu1 40 0 20 400 40 0 0 0 0 0\n"
    "intr 12345\n";

TEST(UsageCounterTest, ParsesProcessorLinesByInstance) {
  struct Case {
    const char* instance;
    bool found;
    uint64_t idle, total;
  } cases[] = {
      {"", true, 845, 1000}, {"_Total", true, 845, 1000}, {"_total", true, 845, 1000}, {"0", true, 405, 500},
      {"1", true, 440, 500}, {"2", false, 0, 0},           {"cpu", false, 0, 0},       {"0 ", false, 0, 0},
  };
  for (const auto& c : cases) {
    CpuSample s;
    // An empty instance and "_Total" in either case choose the summed line. Other names must match
    // a processor number exactly, so "0 " with a blank is not found.
    EXPECT_EQ(UsageCounter::ParseCpuLine(kStat, c.instance, s), c.found) << c.instance;
    if (c.found) {
      EXPECT_EQ(s.idle, c.idle) << c.instance;
      EXPECT_EQ(s.total, c.total) << c.instance;
    }
  }
}

TEST(UsageCounterTest, BusyPercentFromIdleShare) {
  // Samples are {idle, total}: of 100 ticks passed 50 were idle, which leaves 50 percent busy.
  EXPECT_EQ(UsageCounter::BusyPercent({800, 1000}, {850, 1100}), 50);
  EXPECT_EQ(UsageCounter::BusyPercent({800, 1000}, {900, 1100}), 0);   // all idle
  EXPECT_EQ(UsageCounter::BusyPercent({800, 1000}, {800, 1100}), 100);  // all busy
  EXPECT_EQ(UsageCounter::BusyPercent({800, 1000}, {800, 1000}), 0);   // no time passed
  EXPECT_EQ(UsageCounter::BusyPercent({800, 1000}, {950, 1100}), 0);   // never negative
  EXPECT_EQ(UsageCounter::BusyPercent({800, 1000}, {833, 1100}), 67);  // integer division
}

// Measured on one processor that a thread of ours keeps busy: the figure does not hang
// on how many processors the machine shows, nor on what else runs beside the test.
TEST(UsageCounterTest, ProcessorUsageStartsAtMinusOneAndRisesUnderLoad) {
  // The first request has nothing to compare with. It has to be the first one for the total in
  // this process, so an earlier test that asked for it would break this line.
  EXPECT_EQ(UsageCounter::GetProcessorUsage(), -1);
  std::this_thread::sleep_for(300ms);
  const int total = UsageCounter::GetProcessorUsage();
  EXPECT_GE(total, 0);
  EXPECT_LE(total, 100);

  // A processor is chosen from those this process may run on; processor 0 need not be among them,
  // and pinning to a forbidden one would fail.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  const std::string instance = std::to_string(cpu);

  UsageCounter::GetProcessorUsage(instance);  // the history now holds this processor
  std::this_thread::sleep_for(300ms);
  const int quiet = UsageCounter::GetProcessorUsage(instance);
  EXPECT_GE(quiet, 0);
  EXPECT_LE(quiet, 100);

  std::atomic<bool> stop{false};
  std::thread busy([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
    // Volatile keeps the additions as real work in the loop.
    volatile uint64_t x = 0;
    while (!stop.load(std::memory_order_relaxed)) x = x + 1;
  });
  std::this_thread::sleep_for(200ms);
  // Taken once the thread is up to speed, this sample starts the measured second, so the quiet
  // time before it does not dilute the figure.
  UsageCounter::GetProcessorUsage(instance);
  std::this_thread::sleep_for(1000ms);
  const int loaded = UsageCounter::GetProcessorUsage(instance);
  stop = true;
  // The thread is joined before the results are judged.
  busy.join();
  EXPECT_GE(loaded, 60) << "processor " << cpu << " was kept busy";
  EXPECT_LE(loaded, 100);
  // Only a processor that had room to spare can show the rise.
  if (quiet < 40) {
    EXPECT_GT(loaded, quiet);
  }

  EXPECT_EQ(UsageCounter::GetProcessorUsage("no-such-processor"), -1);
}

TEST(UsageCounterTest, LinkUsageFormula) {
  EXPECT_EQ(UsageCounter::LinkUsagePercent(0, 0, 1000000000), 0);
  // Rates are bytes per second and the speed is bits per second: 12,500,000 * 8 is 100 million, a
  // tenth of the link.
  EXPECT_EQ(UsageCounter::LinkUsagePercent(12500000, 0, 1000000000), 10);  // 100 Mbit/s of 1 Gbit/s
  EXPECT_EQ(UsageCounter::LinkUsagePercent(12500000, 12500000, 1000000000), 20);
  EXPECT_EQ(UsageCounter::LinkUsagePercent(625000, 0, 1000000000), 1);  // 0.5 + 0.5 rounds up
  EXPECT_EQ(UsageCounter::LinkUsagePercent(500000, 0, 1000000000), 0);
  EXPECT_EQ(UsageCounter::LinkUsagePercent(1e9, 1e9, 0), 0);  // unknown speed
}

TEST(UsageCounterTest, NullArgumentsFail) {
  EXPECT_FALSE(UsageCounter::OpenEthList(nullptr));
  EXPECT_FALSE(UsageCounter::QueryEthUsage(nullptr));
  EXPECT_FALSE(UsageCounter::GetNetworkUsage(nullptr));
  // Passing null must simply return; there is no result to check.
  UsageCounter::CloseEthList(nullptr);
}

TEST(UsageCounterNetnsTest, NoInterfaceCountersWithoutInterfaces) {
  if (!peritest::IsRoot()) GTEST_SKIP() << "network namespaces need root";
  peritest::Netns ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(ns.RunInside([] {
    EthList list;
    // A count left over from before, to show that a failed open resets it to 0.
    list.count = 7;
    EXPECT_FALSE(UsageCounter::OpenEthList(&list));
    EXPECT_EQ(list.count, 0);
    int usage = -5;
    EXPECT_FALSE(UsageCounter::GetNetworkUsage(&usage));
  }));
}

// Paced UDP through a veth pair: the usage figure follows the traffic by the formula.
TEST(UsageCounterNetnsTest, NetworkUsageFollowsBoundedTraffic) {
  if (!peritest::IsRoot()) GTEST_SKIP() << "network namespaces need root";
  peritest::VethPair pair(31, 65000);
  ASSERT_TRUE(pair.ok) << pair.wall.Error();

  // The far end swallows the datagrams (no port-unreachable replies).
  int sink = -1;
  ASSERT_TRUE(pair.b.RunInside([&] {
    // A socket belongs to the namespace it was created in, so it goes on receiving there after the
    // lambda ends. Nothing reads from it; datagrams beyond its buffer are dropped.
    sink = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5099);
    inet_pton(AF_INET, pair.addrB.c_str(), &a.sin_addr);
    ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }));

  ASSERT_TRUE(pair.a.RunInside([&] {
    EthList list;
    ASSERT_TRUE(UsageCounter::OpenEthList(&list));
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.items[0].name, "peri0");
    ASSERT_TRUE(UsageCounter::QueryEthUsage(&list.items[0]));
    // Copied out because the formula needs the speed after the list has been closed.
    const int64_t speed = list.items[0].values[ETH_CURRENT_BANDWIDTH];
    ASSERT_GT(speed, 0) << "veth reports a link speed";
    UsageCounter::CloseEthList(&list);
    EXPECT_EQ(list.count, 0);

    int idle = -1;
    ASSERT_TRUE(UsageCounter::GetNetworkUsage(&idle));
    // No sender runs yet; 1 percent leaves room for stray packets.
    EXPECT_LE(idle, 1);

    // About 1 Gbit/s: 2000 datagrams of 60000 bytes a second.
    constexpr int kPayload = 60000;
    constexpr int kPerSecond = 2000;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> wireBytes{0};
    std::chrono::steady_clock::time_point t0, t1;
    std::thread sender([&] {
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(5099);
      inet_pton(AF_INET, pair.addrB.c_str(), &to.sin_addr);
      std::vector<char> data(kPayload, 'x');
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        if (::sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
          wireBytes += kPayload + 8 + 20 + 14;  // UDP, IPv4 and Ethernet headers
        // The next due time is counted from the last due time and not from now, so a late wake-up
        // is made good and the average pace holds.
        next += std::chrono::microseconds(1000000 / kPerSecond);
        std::this_thread::sleep_until(next);
      }
      ::close(s);
    });
    std::this_thread::sleep_for(500ms);
    // Bytes and time are read right before and right after the call, so the expected figure covers
    // the same stretch that the call measures.
    const uint64_t b0 = wireBytes;
    t0 = std::chrono::steady_clock::now();
    int busy = -1;
    const bool ok = UsageCounter::GetNetworkUsage(&busy);
    t1 = std::chrono::steady_clock::now();
    const uint64_t b1 = wireBytes;
    stop = true;
    sender.join();
    // Checked only after the join: an ASSERT leaves the lambda, and destroying a thread that is
    // still joinable ends the program.
    ASSERT_TRUE(ok);
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    const int expected = UsageCounter::LinkUsagePercent(static_cast<double>(b1 - b0) / secs, 0, speed);
    ASSERT_GE(expected, 3) << "the sender kept too slow a pace to measure";
    // The tolerance is 30 percent of the expected figure but at least 2 points: 6 at an expected
    // 20, 2 at an expected 5.
    EXPECT_NEAR(busy, expected, std::max(2.0, expected * 0.3));
  }));
  ::close(sink);
}

}  // namespace
