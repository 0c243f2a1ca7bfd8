// The request queue's two roads and their bounds, and a running player under a flood of
// requests from the network and beside a signage player's window that stopped reading:
// the agent's heartbeats are answered on time through both.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PlayerQueue.h"
#include "tests/PlayerFloodRig.h"

namespace {

// gcc names an instrumented build by these macros, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A heartbeat goes before every queued request, but waits for the one being run; an
// instrumented player on a busy machine runs a scene change for seconds.
constexpr long long kAnswerMs = kSanitized ? 5000 : 1000;

using namespace playerflood;

std::unique_ptr<PlayerObject> Request(uint32_t type, PlayerObject::Road road) {
  return std::make_unique<PlayerObject>(type, nullptr, road);
}

uint32_t TypeOf(const std::unique_ptr<ITlObject>& item) {
  auto* r = dynamic_cast<PlayerObject*>(item.get());
  return r != nullptr ? r->GetMessageType() : 0;
}

TEST(PlayerQueue, EachRoadIsBoundedAndTheAgentsComeFirst) {
  struct Case {
    PlayerObject::Road road;
    size_t bound;
  };
  for (const Case& c : {Case{PlayerObject::Road::Network, PlayerQueue::kNetworkBound},
                        Case{PlayerObject::Road::Agent, PlayerQueue::kAgentBound}}) {
    SCOPED_TRACE(c.bound);
    PlayerQueue q;
    for (size_t i = 0; i < c.bound + 50; ++i) q.Push(Request(0x3004, c.road));
    EXPECT_EQ(q.Size(), c.bound);
    EXPECT_EQ(q.HighWater(), c.bound);
    EXPECT_EQ(q.Dropped(), 50u);
    // A full road leaves the other one open.
    auto other = c.road == PlayerObject::Road::Agent ? PlayerObject::Road::Network : PlayerObject::Road::Agent;
    q.Push(Request(0x5001, other));
    EXPECT_EQ(q.Size(), c.bound + 1);
    EXPECT_EQ(q.Dropped(), 50u);
  }
  // Within a road first in, first out; the agent's road before the network's.
  PlayerQueue q;
  q.Push(Request(0x3004, PlayerObject::Road::Network));
  q.Push(Request(0x3005, PlayerObject::Road::Network));
  q.Push(Request(0x1010, PlayerObject::Road::Agent));
  q.Push(Request(0x5001, PlayerObject::Road::Agent));
  std::vector<uint32_t> order;
  while (auto item = q.Pop()) order.push_back(TypeOf(item));
  EXPECT_EQ(order, (std::vector<uint32_t>{0x1010, 0x5001, 0x3004, 0x3005}));
  // A heartbeat is found behind other requests.
  q.Push(Request(0x1010, PlayerObject::Road::Agent));
  q.Push(Request(0x5001, PlayerObject::Road::Agent));
  auto hb = q.PopIf([](const PlayerObject& r) { return r.GetMessageType() == 0x5001; });
  EXPECT_EQ(TypeOf(hb), 0x5001u);
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_FALSE(q.PopIf([](const PlayerObject& r) { return r.GetMessageType() == 0x5001; }));
}

// After a flood the network's newest requests run: a full network road drops its oldest
// request, and one that waited longer than it can mean anything is dropped when the
// dispatcher comes to it. The agent's requests wait as long as they must.
TEST(PlayerQueue, TheNetworksStaleAndOldestRequestsMakeWayForTheNewest) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  PlayerQueue q([&] { return now; });
  q.Push(Request(0x3001, PlayerObject::Road::Network));
  q.Push(Request(0x3002, PlayerObject::Road::Network));
  q.Push(Request(0x1010, PlayerObject::Road::Agent));
  now += PlayerQueue::kNetworkMaxWait;  // still meant
  q.Push(Request(0x3003, PlayerObject::Road::Network));
  EXPECT_EQ(TypeOf(q.Pop()), 0x1010u);
  EXPECT_EQ(TypeOf(q.Pop()), 0x3001u) << "a request that waited exactly the longest wait runs";
  now += std::chrono::milliseconds(1);
  q.Push(Request(0x1011, PlayerObject::Road::Agent));
  EXPECT_EQ(TypeOf(q.Pop()), 0x1011u);
  EXPECT_EQ(TypeOf(q.Pop()), 0x3003u) << "0x3002 waited too long";
  EXPECT_EQ(q.Expired(), 1u);
  EXPECT_EQ(q.Dropped(), 1u);
  // The agent's request after an hour still runs; so does the network's newest.
  q.Push(Request(0x1012, PlayerObject::Road::Agent));
  q.Push(Request(0x3004, PlayerObject::Road::Network));
  now += std::chrono::hours(1);
  q.Push(Request(0x3005, PlayerObject::Road::Network));
  EXPECT_TRUE(q.PopIf([](const PlayerObject& r) { return r.GetMessageType() == 0x5001; }) == nullptr);
  EXPECT_EQ(q.Expired(), 2u) << "a heartbeat's search drops the stale ones as well";
  EXPECT_EQ(TypeOf(q.Pop()), 0x1012u);
  EXPECT_EQ(TypeOf(q.Pop()), 0x3005u);
  EXPECT_FALSE(q.Pop());

  // A full network road keeps the newest requests.
  for (uint32_t i = 0; i < PlayerQueue::kNetworkBound + 10; ++i) q.Push(Request(0x4000 + i, PlayerObject::Road::Network));
  EXPECT_EQ(q.Size(), PlayerQueue::kNetworkBound);
  EXPECT_EQ(q.Dropped(), 12u);
  EXPECT_EQ(TypeOf(q.Pop()), 0x4000u + 10) << "the ten oldest made room";
  std::unique_ptr<ITlObject> last;
  while (auto item = q.Pop()) last = std::move(item);
  EXPECT_EQ(TypeOf(last), 0x4000u + PlayerQueue::kNetworkBound + 9);
}

// A signage player's window that accepts no more connections and answers nothing: the
// player's notices to it (the start notice, the 10 s heartbeat) wait for it in vain.
class HungWindow {
 public:
  explicit HungWindow(const char* title) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = plat::BusEndpointName(title);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 1) == 0;
  }
  ~HungWindow() { ::close(fd_); }
  bool Ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(PlayerFloodTest, AHungSignageWindowDelaysNoHeartbeatAnswer) {
  long long worst = -1;
  size_t asked = 0;
  ASSERT_TRUE(InNamespace([&] {
    HeartbeatClock agent;
    ASSERT_TRUE(agent.Open());
    StartPlayer(agent);
    if (HasFatalFailure()) return;
    // The signage player's window stops reading before the player's first 10 s heartbeat
    // to it; the agent's heartbeats are timed until well past it.
    HungWindow hung(kSignageAgentTitle);
    ASSERT_TRUE(hung.Ok());
    auto end = Clock::now() + 14s;
    while (Clock::now() < end) {
      agent.Ask();
      std::this_thread::sleep_for(200ms);
    }
    for (int i = 0; i < 500 && agent.Answers() < agent.Asked(); ++i) std::this_thread::sleep_for(20ms);
    worst = agent.WorstMs();
    asked = agent.Asked();
  }));
  ASSERT_FALSE(HasFatalFailure());
  std::printf("heartbeats beside a hung signage window: %zu asked, latest answer after %lld ms\n", asked, worst);
  ASSERT_GE(worst, 0) << "a heartbeat went unanswered\n" << player_->Text();
  EXPECT_LE(worst, kAnswerMs) << player_->Text();
}

TEST_F(PlayerFloodTest, AFloodOfRequestsFromTheNetworkDelaysNoHeartbeatAnswer) {
  constexpr int kPerSecond = 1000;
  constexpr auto kFlood = 10s;
  long long worstDuring = -1, worstAfter = -1;
  long rssBefore = 0, rssAfter = 0;
  uint64_t sent = 0;
  ASSERT_TRUE(InNamespace([&] {
    HeartbeatClock agent;
    ASSERT_TRUE(agent.Open());
    StartPlayer(agent);
    if (HasFatalFailure()) return;
    pid_t pid = PlayerPid();
    ASSERT_NE(pid, 0);
    std::this_thread::sleep_for(2s);
    rssBefore = RssKb(pid);

    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(51007);
      inet_pton(AF_INET, kAddr, &to.sin_addr);
      auto m = SceneChange("VM001", 1);
      auto next = Clock::now();
      while (flooding) {
        for (int i = 0; i < kPerSecond / 100; ++i, ++sent)
          ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
    auto end = Clock::now() + kFlood;
    while (Clock::now() < end) {
      agent.Ask();
      std::this_thread::sleep_for(200ms);
    }
    flooding = false;
    flood.join();
    for (int i = 0; i < 500 && agent.Answers() < agent.Asked(); ++i) std::this_thread::sleep_for(20ms);
    worstDuring = agent.WorstMs();
    agent.Reset();
    end = Clock::now() + 5s;
    while (Clock::now() < end) {
      agent.Ask();
      std::this_thread::sleep_for(200ms);
    }
    for (int i = 0; i < 500 && agent.Answers() < agent.Asked(); ++i) std::this_thread::sleep_for(20ms);
    worstAfter = agent.WorstMs();
    rssAfter = RssKb(pid);
  }));
  ASSERT_FALSE(HasFatalFailure());
  std::string text = player_->Text();
  size_t most = 0, reports = 0;
  std::regex full("request queue full \\((\\d+) waiting");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), full); it != std::sregex_iterator(); ++it, ++reports)
    most = std::max<size_t>(most, std::stoul((*it)[1].str()));
  std::printf("flood of %llu scene changes in %lld s: latest heartbeat answer %lld ms during, %lld ms after; "
              "%zu queue-full reports, at most %zu waiting; resident memory %ld kB before, %ld kB 5 s after\n",
              static_cast<unsigned long long>(sent), static_cast<long long>(kFlood.count()), worstDuring, worstAfter,
              reports, most, rssBefore, rssAfter);
  ASSERT_GE(worstDuring, 0) << "a heartbeat went unanswered during the flood";
  ASSERT_GE(worstAfter, 0) << "a heartbeat went unanswered after the flood";
  EXPECT_LE(worstDuring, kAnswerMs);
  EXPECT_LE(worstAfter, kAnswerMs);
  EXPECT_LE(most, PlayerQueue::kNetworkBound);
  // The sanitizers keep freed memory aside; without them what the flood took is given back.
  if (!kSanitized) EXPECT_LE(rssAfter, rssBefore + 2048);
}

}  // namespace
