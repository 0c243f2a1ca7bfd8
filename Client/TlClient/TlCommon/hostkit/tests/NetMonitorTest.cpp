/*
 * Runs the network monitor against real interfaces and checks what it posts to its owner's event
 * loop: bandwidth reports, link loss and link return. The link tests work in network namespaces of
 * their own, which need root, and drive the interface with ip commands. Parent collects the posted
 * messages with their arrival times. A test notes the message count, causes a change and then
 * waits for a message from that index on, so an older one is not taken for the answer. The monitor
 * needs its parent and configuration before Start, and Start before Run.
 */
#include <hostkit/NetMonitor.h>

#include <hostkit/LinkTable.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "PeriNetns.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The owner's event loop, keeping every message it is posted.
class Parent {
 public:
  // A received message, with its arrival time so that tests can check the delay between two of
  // them.
  struct Msg {
    uint32_t msg;
    uint64_t wParam;
    Clock::time_point at;
  };

  Parent() {
    loop.SetMessageProc([this](uint32_t msg, uint64_t w, int64_t) {
      // The lock covers the list shared between the handler and the waiting test.
      std::lock_guard<std::mutex> lock(m_);
      msgs_.push_back({msg, w, Clock::now()});
      cv_.notify_all();
    });
    loop.Start();
  }

  // The first message of that kind at or after index `from`; false after the time-out.
  bool WaitFor(uint32_t msg, size_t from, Msg& out, std::chrono::milliseconds timeout = 8000ms) {
    std::unique_lock<std::mutex> lock(m_);
    // The list is searched before the first wait and after each wake-up, so a message that came in
    // before the call is found too.
    return cv_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < msgs_.size(); ++i)
        if (msgs_[i].msg == msg) {
          out = msgs_[i];
          return true;
        }
      return false;
    });
  }
  std::vector<Msg> Since(size_t from) {
    std::lock_guard<std::mutex> lock(m_);
    // A start index beyond the end gives an empty copy instead of an invalid range.
    return {msgs_.begin() + static_cast<long>(std::min(from, msgs_.size())), msgs_.end()};
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_);
    return msgs_.size();
  }

  plat::EventLoop loop;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Msg> msgs_;
};

// Reaches the protected command channel the way a derived monitor would.
class TestMonitor : public CNetMonitor {
 public:
  using CNetMonitor::NetMntCmd;
};

size_t CountOf(const std::vector<Parent::Msg>& v, uint32_t msg) {
  return static_cast<size_t>(std::count_if(v.begin(), v.end(), [&](const Parent::Msg& m) { return m.msg == msg; }));
}

// Without Start, Run waits for about three seconds and then returns 1. Stop still returns 0 on a
// monitor that never ran.
TEST(NetMonitorTest, RunBeforeStartGivesUpAfterAboutThreeSeconds) {
  CNetMonitor mon;
  const auto t0 = Clock::now();
  EXPECT_EQ(mon.Run(), 1);
  EXPECT_GE(Clock::now() - t0, 2500ms);
  EXPECT_EQ(mon.Stop(), 0);
}

TEST(NetMonitorTest, StopEndsAnIdleMonitorPromptly) {
  CNetMonitor mon;
  // With a period of a minute, a Stop that waited for the next sample would far exceed the 1.5
  // seconds allowed below.
  mon.SetConfigure(60000);
  ASSERT_EQ(mon.Start(), 0);
  ASSERT_EQ(mon.Run(), 0);
  const auto t0 = Clock::now();
  EXPECT_EQ(mon.Stop(), 0);
  EXPECT_LT(Clock::now() - t0, 1500ms);
  // A stopped monitor can start again.
  ASSERT_EQ(mon.Start(), 0);
  ASSERT_EQ(mon.Run(), 0);
}

TEST(NetMonitorNetnsTest, CardIndexCodes) {
  if (!peritest::IsRoot()) GTEST_SKIP() << "network namespaces need root";
  // With just the loopback there is no Ethernet card at all, which has a code of its own, apart
  // from a card that is down.
  peritest::Netns empty;
  ASSERT_TRUE(empty.ok()) << empty.error();
  ASSERT_TRUE(empty.RunInside([] {
    CNetMonitor mon;
    EXPECT_EQ(mon.GetEthernetCardIndex(), NETMON_ERR_NO_ETHERNET);
  }));

  peritest::VethPair pair(33);
  ASSERT_TRUE(pair.ok) << pair.wall.Error();
  ASSERT_TRUE(pair.a.RunInside([&] {
    CNetMonitor mon;
    const int idx = static_cast<int>(if_nametoindex("peri0"));
    ASSERT_GT(idx, 0);
    EXPECT_EQ(mon.GetEthernetCardIndex(), idx);
    EXPECT_EQ(mon.isNicNormal(idx), 0);
    EXPECT_EQ(mon.GetLocalIP(static_cast<unsigned>(idx)), ntohl(inet_addr(pair.addrA.c_str())));
    EXPECT_EQ(mon.isNicNormal(static_cast<int>(if_nametoindex("lo"))), -1);

    ASSERT_TRUE(pair.a.Ip({"link", "set", "peri0", "down"}));
    EXPECT_EQ(mon.GetEthernetCardIndex(), NETMON_ERR_NO_OPERATIONAL);
    EXPECT_EQ(mon.isNicNormal(idx), -1);
  }));
}

// The watched link goes down and comes back: 1554, then 1555 once it has an address; the
// first sample after the start and after the return posts no usage report.
TEST(NetMonitorNetnsTest, ReportsLinkDownAndBack) {
  if (!peritest::IsRoot()) GTEST_SKIP() << "network namespaces need root";
  peritest::VethPair pair(34);
  ASSERT_TRUE(pair.ok) << pair.wall.Error();
  Parent parent;
  ASSERT_TRUE(pair.a.RunInside([&] {
    CNetMonitor mon;
    mon.SetParent(&parent.loop);
    const int idx = mon.GetEthernetCardIndex();
    ASSERT_EQ(idx, static_cast<int>(if_nametoindex("peri0")));
    constexpr unsigned kPeriod = 300;
    mon.SetConfigure(kPeriod, idx);
    ASSERT_EQ(mon.Start(), 0);
    const auto started = Clock::now();
    ASSERT_EQ(mon.Run(), 0);

    Parent::Msg m{};
    ASSERT_TRUE(parent.WaitFor(NETMON_MSG_BW_REPORT, 0, m));
    // The sample at about 300 ms only sets the counters and the one at about 600 ms is the first
    // to report. The bound is 2 * 300 - 50 = 550 ms.
    EXPECT_GE(m.at - started, std::chrono::milliseconds(2 * kPeriod - 50)) << "the first sample reports nothing";
    EXPECT_LE(m.wParam, 1u) << "an idle link";
    EXPECT_EQ(CountOf(parent.Since(0), NETMON_MSG_NIC_ABNORMAL), 0u);

    // Counted before the link goes down, so a message posted right after the command is not
    // missed.
    size_t mark = parent.Count();
    ASSERT_TRUE(pair.a.Ip({"link", "set", "peri0", "down"}));
    ASSERT_TRUE(parent.WaitFor(NETMON_MSG_NIC_ABNORMAL, mark, m));
    EXPECT_EQ(m.wParam, 0u);

    // Up again but without an address: not usable yet.
    ASSERT_TRUE(pair.a.Ip({"addr", "flush", "dev", "peri0"}));
    mark = parent.Count();
    ASSERT_TRUE(pair.a.Ip({"link", "set", "peri0", "up"}));
    // Nothing is to arrive here, so this waits out the full 2.5 seconds.
    EXPECT_FALSE(parent.WaitFor(NETMON_MSG_NIC_NORMAL, mark, m, 2500ms));
    for (const auto& msg : parent.Since(mark)) EXPECT_NE(msg.msg, NETMON_MSG_BW_REPORT);

    ASSERT_TRUE(pair.a.Ip({"addr", "add", pair.addrA + "/24", "dev", "peri0"}));
    ASSERT_TRUE(parent.WaitFor(NETMON_MSG_NIC_NORMAL, mark, m));
    EXPECT_EQ(m.wParam, static_cast<uint64_t>(idx));
    const auto back = m.at;
    const size_t afterBack = parent.Count();
    ASSERT_TRUE(parent.WaitFor(NETMON_MSG_BW_REPORT, afterBack, m));
    // With a period of 300 ms the bound is 2000 + 300 - 100 = 2200 ms after the return message.
    EXPECT_GE(m.at - back, 2000ms + std::chrono::milliseconds(kPeriod) - 100ms)
        << "no report for the first sample after the return";

    const auto t0 = Clock::now();
    EXPECT_EQ(mon.Stop(), 0);
    EXPECT_LT(Clock::now() - t0, 1500ms);
  }));
}

TEST(NetMonitorNetnsTest, ReportsFollowTrafficAndCommands) {
  if (!peritest::IsRoot()) GTEST_SKIP() << "network namespaces need root";
  // The large MTU lets a datagram of 60000 bytes travel in one frame, so its headers are counted
  // once below.
  peritest::VethPair pair(35, 65000);
  ASSERT_TRUE(pair.ok) << pair.wall.Error();
  Parent parent;
  ASSERT_TRUE(pair.a.RunInside([&] {
    TestMonitor mon;
    mon.SetParent(&parent.loop);
    const int idx = mon.GetEthernetCardIndex();
    ASSERT_GT(idx, 0);
    mon.SetConfigure(60000, idx);  // reports only on request
    ASSERT_EQ(mon.Start(), 0);
    ASSERT_EQ(mon.Run(), 0);

    // The first requested sample only sets the counters.
    mon.ReqBWReport();
    // Long enough for a wrongly posted report to show up.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(parent.Count(), 0u);

    // About 1 Gbit/s through the veth for a second.
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, pair.addrB.c_str(), &to.sin_addr);
    std::vector<char> data(60000, 'x');
    // Each sample measures from the one before it, so this one sets the start of the window. It
    // posts a report of its own, and the pause below lets that arrive before the count is taken.
    mon.ReqBWReport();  // restart the measurement window
    const auto windowStart = Clock::now();
    std::this_thread::sleep_for(200ms);
    size_t mark = parent.Count();
    uint64_t wireBytes = 0;
    auto next = Clock::now();
    const auto end = next + 1000ms;
    while (Clock::now() < end) {
      // Bytes are counted only when the send succeeded, so the expected value follows what was
      // really sent.
      if (::sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0)
        wireBytes += data.size() + 8 + 20 + 14;  // UDP, IPv4 and Ethernet headers
      // The next time is reckoned from the schedule and not from now, so a late send is caught up.
      // 2000 datagrams a second of 60042 bytes each make about 960 Mbit/s.
      next += 500us;
      std::this_thread::sleep_until(next);
    }
    ::close(s);
    mon.ReqBWReport();
    // The window includes the idle 200 ms before sending, so it is about 1.2 seconds and not one.
    const double window = std::chrono::duration<double>(Clock::now() - windowStart).count();
    Parent::Msg m{};
    ASSERT_TRUE(parent.WaitFor(NETMON_MSG_BW_REPORT, mark, m));
    // wParam = in·100/speed + out·100/speed + 0.5 over the window.
    const double speed = static_cast<double>(hostkit::LinkSpeedBps("peri0"));
    ASSERT_GT(speed, 0);
    // A percentage of the link speed. At 10 Gbit/s, 2000 datagrams are 120,084,000 bytes, or about
    // 9.6 percent of one second's capacity, and spread over 1.2 seconds this gives about 8.
    const double expected = static_cast<double>(wireBytes) * 8.0 * 100.0 / speed / window;
    ASSERT_GE(expected, 1.5) << "the sender kept too slow a pace to measure";
    // The margin is 40 percent of the expected value, but at least 2 points, since the reported
    // number is whole and the timing is loose.
    EXPECT_NEAR(static_cast<double>(m.wParam), expected, std::max(2.0, expected * 0.4));

    // Paused: requests report nothing; resumed: they report again.
    mon.NetMntCmd(NETMON_CMD_PAUSE, 0, nullptr, 1);
    std::this_thread::sleep_for(100ms);
    mark = parent.Count();
    mon.ReqBWReport();
    std::this_thread::sleep_for(500ms);
    // The count must not move at all: while paused, a request posts no message of any kind.
    EXPECT_EQ(parent.Count(), mark);
    mon.NetMntCmd(NETMON_CMD_RESUME, 0, nullptr, 1);
    mon.ReqBWReport();
    // The first request after resuming already reports, so a pause does not make the monitor start
    // over with a silent sample. The mark taken during the pause still holds, as nothing was
    // posted since.
    ASSERT_TRUE(parent.WaitFor(NETMON_MSG_BW_REPORT, mark, m));

    // A check of a healthy interface reports it usable.
    mark = parent.Count();
    mon.NICAbNormalReport();
    ASSERT_TRUE(parent.WaitFor(NETMON_MSG_NIC_NORMAL, mark, m));
    EXPECT_EQ(m.wParam, static_cast<uint64_t>(idx));
    EXPECT_EQ(CountOf(parent.Since(mark), NETMON_MSG_NIC_ABNORMAL), 0u);
    EXPECT_EQ(mon.Stop(), 0);
  }));
}

}  // namespace
