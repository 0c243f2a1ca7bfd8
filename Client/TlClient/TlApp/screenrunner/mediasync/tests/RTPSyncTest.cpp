// Stream restarts across the wall: one player's builder asks for a restart, its re-sync
// broadcasts it, every player's builder (the asking one too) reserves the stop, and the
// same master ticks, heard by each player's clock caster, stop and start the stream
// everywhere. The builders here run on fake engines; the datagrams are real, on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <atomic>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include <graphsmith/tests/BuilderRig.h>
#include <platform/DebugOut.h>

#include "mediasync/RTPSync.h"
#include "sync/ClockCaster.h"

namespace {

using mediasync::BuilderRtpSync;
using mediasync::RTPSync;

// A builder seam that counts what reaches it.
class Recorder : public mediasync::IRtpSyncBuilder {
 public:
  bool GetReservedRTPSyncInfo(std::vector<std::string>& a, std::vector<int>& p) override {
    std::lock_guard<std::mutex> g(m);
    if (pending.empty()) return false;
    for (auto& [addr, port] : pending) {
      a.push_back(addr);
      p.push_back(port);
    }
    pending.clear();
    return true;
  }
  void NotifyRTPSync(std::string_view address, int port) override {
    std::lock_guard<std::mutex> g(m);
    heard.emplace_back(address, port);
  }
  std::mutex m;
  std::vector<std::pair<std::string, int>> pending, heard;
};

int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(RTPSyncTest, PacketsAreCheckedBeforeTheBuilderHearsThem) {
  std::vector<std::string> lines;
  std::mutex lm;
  plat::SetDebugSink([&](std::string_view l) {
    std::lock_guard<std::mutex> g(lm);
    lines.emplace_back(l);
  });
  RTPSync r;
  Recorder b;
  r.SetWallID(7);
  wallsync::_RtpSyncPacket p;
  p.source = "239.255.10.123";
  p.port = 5004;
  p.wallId = 7;
  auto good = p.Encode();
  EXPECT_FALSE(r.ServiceHandler(good.data(), 44, "10.0.0.2", 20006)) << "no builder yet";
  r.SetBuilder(&b);
  EXPECT_FALSE(r.ServiceHandler(good.data(), 43, "10.0.0.2", 20006));
  uint8_t longer[45] = {};
  std::copy(good.begin(), good.end(), longer);
  EXPECT_FALSE(r.ServiceHandler(longer, 45, "10.0.0.2", 20006));
  auto bad = good;
  bad[0] ^= 1;
  EXPECT_FALSE(r.ServiceHandler(bad.data(), 44, "10.0.0.2", 20006));
  p.wallId = 255;
  auto other = p.Encode();
  EXPECT_FALSE(r.ServiceHandler(other.data(), 44, "10.0.0.2", 20006));
  EXPECT_TRUE(r.ServiceHandler(good.data(), 44, "10.0.0.2", 20006));
  plat::SetDebugSink(nullptr);
  ASSERT_EQ(b.heard.size(), 1u);
  EXPECT_EQ(b.heard[0], (std::pair<std::string, int>{"239.255.10.123", 5004}));
  int notValid = 0, otherWall = 0;
  for (auto& l : lines) {
    notValid += l.find("is not Valid") != std::string::npos;
    otherWall += l.find("Differnt Wall ID") != std::string::npos;
  }
  EXPECT_EQ(notValid, 1);
  EXPECT_EQ(otherWall, 1);
}

TEST(RTPSyncTest, EachReservedStreamGoesOutAsOnePacketAndFailedSendsAreLogged) {
  RTPSync r;
  Recorder b;
  r.SetWallID(255);
  std::mutex sm;
  std::vector<std::vector<uint8_t>> sent;
  auto count = [&] {
    std::lock_guard<std::mutex> g(sm);
    return sent.size();
  };
  r.SetTap([&](int, const uint8_t* d, int n) {
    std::lock_guard<std::mutex> g(sm);
    sent.emplace_back(d, d + n);
    return n;
  });
  r.SetBuilder(&b);
  ASSERT_TRUE(r.SetOwnAddress("127.0.0.1"));
  r.SendRtpSync();
  EXPECT_EQ(count(), 0u) << "nothing requested: nothing sent";
  b.pending = {{"239.1.1.1", 5000}, {"239.1.1.2", 5002}};
  // The tap stands for the network; open it as Start would.
  int port = FreeUdpPort();
  ASSERT_TRUE(r.Start(port));
  r.Stop();
  std::vector<std::string> lines;
  plat::SetDebugSink([&](std::string_view l) { lines.emplace_back(l); });
  r.SendRtpSync();  // sender closed: the failures are logged, not silent
  plat::SetDebugSink(nullptr);
  int first = 0, second = 0;
  for (auto& l : lines) {
    first += l.find("239.1.1.1:5000 not sent") != std::string::npos;
    second += l.find("239.1.1.2:5002 not sent") != std::string::npos;
  }
  EXPECT_GE(first, 1);
  EXPECT_GE(second, 1);
  b.pending = {{"239.1.1.1", 5000}, {"123456789012345", 5002}};
  ASSERT_TRUE(r.Start(port));
  ASSERT_TRUE(gstest::WaitFor([&] { return count() >= 2; }));
  r.Stop();
  std::lock_guard<std::mutex> g(sm);
  ASSERT_EQ(sent.size(), 2u);
  wallsync::_RtpSyncPacket back;
  ASSERT_TRUE(back.Decode(sent[0].data(), sent[0].size()));
  EXPECT_EQ(back.source, "239.1.1.1");
  EXPECT_EQ(back.port, 5000);
  ASSERT_TRUE(back.Decode(sent[1].data(), sent[1].size()));
  EXPECT_EQ(back.source, "123456789012345");
  EXPECT_EQ(sent[1][34], 0);
  EXPECT_EQ(sent[1][35], 0);
}

// One network namespace made for the test with three addresses on one adapter (one end
// of a veth pair): three players' re-syncs on the same port hear each broadcast, as the
// PCs of a wall do.
class Netns {
 public:
  Netns() {
    if (::geteuid() != 0) {
      why_ = "needs root for a network namespace";
      return;
    }
    name_ = "h25rtp" + std::to_string(::getpid());
    ok_ = Run("ip netns add " + name_) && Run("ip -n " + name_ + " link set lo up") &&
          Run("ip -n " + name_ + " link add d0 type veth peer name d1") &&
          Run("ip -n " + name_ + " link set d1 up") &&
          Run("ip -n " + name_ + " addr add 10.99.0.1/24 brd + dev d0") &&
          Run("ip -n " + name_ + " addr add 10.99.0.2/24 brd + dev d0") &&
          Run("ip -n " + name_ + " addr add 10.99.0.3/24 brd + dev d0") && Run("ip -n " + name_ + " link set d0 up");
    if (!ok_) why_ = "cannot make a network namespace";
  }
  ~Netns() {
    if (!name_.empty()) Run("ip netns del " + name_ + " 2>/dev/null");
  }
  const std::string& Why() const { return why_; }
  // Runs fn on a thread inside the namespace: the sockets it makes stay there.
  bool Inside(const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  static bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  std::string name_, why_;
  bool ok_ = false;
};

TEST(RTPSyncTest, RestartReachesEveryPlayerAndRunsOnTheSameTwoTicks) {
  Netns ns;
  if (!ns.Why().empty()) GTEST_SKIP() << ns.Why();
  constexpr int kPort = 20006;
  struct P {
    gstest::BuilderRig rig;
    BuilderRtpSync seam{&rig.b};
    RTPSync sync;
    // The player's clock path: the ticks reach the builder through the clock caster.
    wallsync::ClockState state;
    wallsync::ClockCaster caster;
    graphsmith::DWORD id = 0;
  };
  std::vector<std::unique_ptr<P>> ps;
  for (int i = 0; i < 3; ++i) {
    auto p = std::make_unique<P>();
    p->id = p->rig.AddStream("UDP");
    ASSERT_EQ(p->rig.b.Play(p->id), S_OK);
    p->sync.SetBuilder(&p->seam);
    p->sync.SetWallID(255);
    ASSERT_TRUE(p->sync.SetOwnAddress("10.99.0." + std::to_string(i + 1)));
    p->caster.SetOwnAddress("10.99.0." + std::to_string(i + 1));
    p->caster.SetClockState(&p->state);
    p->caster.SetBuilder(&p->rig.b);
    bool started = false;
    ASSERT_TRUE(ns.Inside([&] { started = p->sync.Start(kPort); }));
    ASSERT_TRUE(started) << "player " << i;
    ps.push_back(std::move(p));
  }
  // The first player finds its stream behind the master: its builder asks for a restart,
  // which its re-sync broadcasts within a poll; every player hands it to its builder.
  gstest::FakeGraph& g0 = *ps[0]->rig.factory->graphs.back();
  g0.current = 50000000;
  ASSERT_EQ(ps[0]->rig.b.SyncPosition(ps[0]->id, g0.current + 5000000), S_OK);
  // Once reserved, a restart shows as a first tick that stops nothing: wait for the
  // broadcast to have reached all, then stop listening so nothing else arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (auto& p : ps) p->sync.Stop();

  // The same master ticks reach every builder: the first arms the stop, the second stops,
  // the third starts again.
  graphsmith::LONGLONG tick = 1000;
  auto notify = [&](P& p) {
    wallsync::_SyncPacket t;
    t.type = wallsync::TLC_CLOCK_SYNC;
    t.wallId = 255;
    t.sender = wallsync::InetAddr("10.99.0.1");
    t.valueB = static_cast<uint64_t>(tick);
    wallsync::SyncBytes b = t.Encode();
    p.caster.ServiceHandler(b.data(), static_cast<int>(b.size()), "10.99.0.1", 20001);
  };
  for (auto& p : ps) notify(*p);
  for (auto& p : ps) EXPECT_EQ(p->rig.factory->graphs.back()->stops.load(), 0);
  tick += 1000;
  for (auto& p : ps) notify(*p);
  for (size_t i = 0; i < ps.size(); ++i)
    EXPECT_TRUE(gstest::WaitFor([&] { return ps[i]->rig.factory->graphs.back()->stops.load() == 1; })) << i;
  // The control thread ends its turn (log, start reserved) just after the graph's stop
  // returns; a tick that comes while the turn is still on passes the start to the next tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tick += 1000;
  for (auto& p : ps) notify(*p);
  for (size_t i = 0; i < ps.size(); ++i) {
    EXPECT_TRUE(gstest::WaitFor([&] { return ps[i]->rig.b.IsRunning(ps[i]->id); })) << i;
    EXPECT_EQ(ps[i]->rig.factory->graphs.back()->runs.load(), 2) << i;
  }
}

}  // namespace
