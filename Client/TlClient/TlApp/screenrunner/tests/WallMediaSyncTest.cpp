// Three wall players, each the real program on a PC of its own (tools/wallsim), play a
// playlist of three pictures in one sync group; the third PC gets its play message late.
// When each player changed picture is read from its output, and what each reported of its
// picture on every clock tick (source index and position) from the media reports on the
// wall's bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <wallsim/Observer.h>

#include "sync/SyncPacket.h"
#include "tests/WallMediaRig.h"

namespace {

using namespace wallmedia;

// One clock tick's media reports: PC address -> (source index, position in ms).
struct Burst {
  int64_t ns = 0;
  std::map<uint32_t, std::pair<int, int64_t>> pcs;
};

std::vector<Burst> Bursts(const std::vector<wallsim::SyncDatagram>& got) {
  std::vector<Burst> out;
  for (const wallsim::SyncDatagram& d : got) {
    if (d.dstPort != wallsync::kDefaultMediaSyncPort || d.data.size() != wallsync::kSyncPacketSize ||
        d.data[0] != wallsync::TLC_MEDIA_SYNC)
      continue;
    wallsync::_SyncPacket p;
    if (!p.Decode(d.data.data(), d.data.size())) continue;
    if (out.empty() || d.ns - out.back().ns > 400000000) out.push_back({d.ns, {}});
    out.back().pcs[d.src] = {p.sourceIndex, static_cast<int64_t>(p.valueA / 10000)};
  }
  return out;
}

// The first burst at or after `from` in which the PC reports source index `index`.
size_t FirstReport(const std::vector<Burst>& bursts, uint32_t pc, int index, size_t from = 0) {
  for (size_t i = from; i < bursts.size(); ++i)
    if (auto it = bursts[i].pcs.find(pc); it != bursts[i].pcs.end() && it->second.first == index) return i;
  return bursts.size();
}

// How far the PC's position lags the furthest of the others on the same source; nullopt
// when the burst lacks a report or another source shows.
std::optional<int64_t> Lag(const Burst& b, uint32_t pc, int index) {
  auto me = b.pcs.find(pc);
  if (me == b.pcs.end() || me->second.first != index || b.pcs.size() < 3) return std::nullopt;
  int64_t lead = 0;
  for (const auto& [addr, r] : b.pcs) {
    if (r.first != index) return std::nullopt;
    if (addr != pc) lead = std::max(lead, r.second);
  }
  return lead - me->second.second;
}

uint32_t HostOrder(const std::string& dotted) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return a << 24 | b << 16 | c << 8 | d;
}

// Each player takes its position when it sends its report of a tick, so on a loaded
// machine the reports of one tick differ by tens of milliseconds; a move by the media sync
// shifts the lag by the seconds a player came late.
constexpr int64_t kReportSlack = 250;

long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

class WallMediaSyncTest : public ::testing::Test {
 protected:
  // Seeds the three PCs with the playlist, starts the players, the bridge recording, and
  // sends the play message to PCs 1 and 2 now and to PC 3 after `late`, counted from when
  // PC 1 showed `after` when one is given (a loaded machine can take seconds to load).
  void Begin(const std::vector<Item>& items, std::chrono::milliseconds late, std::string after = {}) {
    if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    wallsim::WallOptions opt;
    opt.pcs = 3;
    wall_ = std::make_unique<wallsim::Wall>(opt);
    ASSERT_TRUE(wall_->Error().empty()) << wall_->Error();
    const std::string layout = PlaylistLayout(items, 60000);
    for (size_t i = 0; i < wall_->Size(); ++i) Seed(wall_->pc(i), layout);
    players_ = std::make_unique<Players>(*wall_);
    for (size_t i = 0; i < wall_->Size(); ++i) ASSERT_TRUE(players_->Start(i));
    ASSERT_TRUE(players_->WaitUp()) << players_->Output(0);
    observer_ = std::make_unique<wallsim::Observer>(*wall_);
    ASSERT_TRUE(observer_->Error().empty()) << observer_->Error();
    ASSERT_TRUE(players_->Play(0));
    ASSERT_TRUE(players_->Play(1));
    late_ = std::thread([this, late, after] {
      if (!after.empty())
        Until([&] { return players_->Output(0).find(after) != std::string::npos; }, 30s);
      std::this_thread::sleep_for(late);
      players_->Play(2);
    });
  }
  void TearDown() override {
    if (late_.joinable()) late_.join();
    if (players_) {
      for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(players_->Output(i).find("Can't load media"), std::string::npos) << players_->Output(i);
      players_->Stop();
    }
  }
  uint32_t Pc(size_t i) const { return HostOrder(wall_->pc(i).Address()); }

  std::unique_ptr<wallsim::Wall> wall_;
  std::unique_ptr<Players> players_;
  std::unique_ptr<wallsim::Observer> observer_;
  std::thread late_;
};

// PC 3 gets its play message a second after PC 1 loaded the first picture (counted from
// there, not from the others' play messages: a loaded machine can take seconds to get that
// far), and gets to that picture seconds after the others. The picture had no change
// behind it, so it takes the leader's position at once (at its load, or from the leader's
// next report) rather than after the media sync's hold-off (2.5 s), ends with the others
// and changes with them.
TEST_F(WallMediaSyncTest, LatePlayerTakesTheLeadersPositionOnItsFirstTicks) {
  // The pictures end a fifth of a tick after a tick of the wall clock, so every player takes
  // the next one at that tick. (One that ends half a tick after one is taken there or a tick
  // later, as each player's load of the moment decides.)
  Begin({{"red.bmp", 10200}, {"green.bmp", 8200}, {"blue.bmp", 8200}}, 1000ms, "red.bmp]");
  if (IsSkipped() || HasFatalFailure()) return;
  const std::vector<std::string> texts = {"red.bmp]", "green.bmp]"};
  players_->Watch(
      texts, [&] { return players_->Seen(0, texts[1]) && players_->Seen(1, texts[1]) && players_->Seen(2, texts[1]); },
      30s);
  std::this_thread::sleep_for(2200ms);  // the reports of the first ticks on the new picture
  for (size_t p = 0; p < 3; ++p) ASSERT_TRUE(players_->Seen(p, texts[1])) << players_->Output(p);

  // The three changed to the second picture on one clock tick.
  auto lo = *players_->Seen(0, texts[1]), hi = lo;
  for (size_t p = 1; p < 3; ++p) {
    lo = std::min(lo, *players_->Seen(p, texts[1]));
    hi = std::max(hi, *players_->Seen(p, texts[1]));
  }
  std::printf("second picture on every player within %lld ms\n", Ms(hi - lo));
  std::string when;
  for (size_t p = 0; p < 3; ++p)
    when += "PC " + std::to_string(p + 1) + " +" + std::to_string(Ms(*players_->Seen(p, texts[1]) - lo)) + " ms ";
  EXPECT_LT(hi - lo, 500ms) << when << "\n" << players_->Output(0) << players_->Output(1) << players_->Output(2);

  const std::vector<Burst> bursts = Bursts(observer_->Take());
  const size_t first = FirstReport(bursts, Pc(2), 0);
  ASSERT_LT(first + 4, bursts.size());
  for (size_t i = first; i < bursts.size(); ++i)
    if (auto lag = Lag(bursts[i], Pc(2), 0)) std::printf("tick %zu: PC 3 lags by %lld ms\n", i - first, static_cast<long long>(*lag));
  // Its first reports may come before its load (position 0). From the report after the
  // first with a position, well within the hold-off, it is on the leader's position (it took
  // it at its load or from the leader's report of that tick), to the time between the
  // players' reports of one tick.
  size_t loaded = first;
  while (loaded < bursts.size() && !(bursts[loaded].pcs.count(Pc(2)) && bursts[loaded].pcs.at(Pc(2)).second > 0))
    ++loaded;
  ASSERT_LT(loaded + 2, bursts.size()) << "PC 3 never reported a position on the first picture";
  bool seen = false;
  for (size_t i = loaded + 1; i < bursts.size(); ++i)
    if (auto lag = Lag(bursts[i], Pc(2), 0)) {
      seen = true;
      EXPECT_LT(std::llabs(*lag), kReportSlack) << "tick " << i - first;
    }
  EXPECT_TRUE(seen) << "no tick of the first picture after its load";
  // The second picture started on one tick on all three: their positions differ by no more
  // than the time between the players' reports of one tick.
  std::optional<int64_t> lag;
  for (size_t i = FirstReport(bursts, Pc(2), 1); i < bursts.size() && !lag; ++i) lag = Lag(bursts[i], Pc(2), 1);
  ASSERT_TRUE(lag) << "no tick on which all three reported the second picture";
  EXPECT_LT(std::llabs(*lag), kReportSlack);
}

// PC 3 joins when the wall already shows the second source of the playlist: it starts on
// the first, the group's vote shows the second. It changes only once its source has played
// 2.5 s, and then by moving its source to a second before the end; after the hold-off on
// the second source it has the leader's position.
TEST_F(WallMediaSyncTest, PlayerOnAnotherSourceFollowsTheVoteAfterTheHoldOffs) {
  Begin({{"red.bmp", 5000}, {"green.bmp", 16000}, {"blue.bmp", 3000}}, 500ms, "green.bmp]");
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string kForced = "DURATION[";
  const std::vector<std::string> texts = {"red.bmp]", "green.bmp]", kForced};
  players_->Watch(texts, [&] { return players_->Seen(2, texts[1]).has_value(); }, 30s);
  late_.join();
  auto red = players_->Seen(2, texts[0]), forced = players_->Seen(2, kForced), green = players_->Seen(2, texts[1]);
  ASSERT_TRUE(red && forced && green) << red.has_value() << forced.has_value() << green.has_value() << "\n"
                                      << players_->Output(2);
  ASSERT_TRUE(players_->Seen(0, texts[1]) && *players_->Seen(0, texts[1]) < *red) << "PC 3 joined too early";
  std::printf("PC 3: forced change %lld ms after its first source started, second source %lld ms later\n",
              Ms(*forced - *red), Ms(*green - *forced));
  // The hold-off after the start (2.5 s, the first report of the vote following it).
  EXPECT_GE(*forced - *red, 2500ms);
  // Moved to a second before its end, not cut: the next source loads on a later tick.
  EXPECT_GE(*green - *forced, 500ms);
  EXPECT_LT(*green - *forced, 2500ms);
  // Exactly one forced change: the second source is the vote's.
  const std::string out = players_->Output(2);
  EXPECT_EQ(out.find(kForced, out.find(kForced) + 1), std::string::npos) << out;
  EXPECT_EQ(players_->Output(0).find(kForced), std::string::npos);

  std::this_thread::sleep_for(4500ms);  // past the hold-off on the second source, a tick more
  const std::vector<Burst> bursts = Bursts(observer_->Take());
  const size_t second = FirstReport(bursts, Pc(2), 1);
  ASSERT_LT(second + 3, bursts.size());
  auto before = Lag(bursts[second], Pc(2), 1);
  ASSERT_TRUE(before);
  std::printf("PC 3 on the second source lags by %lld ms at first\n", static_cast<long long>(*before));
  EXPECT_GT(*before, 1000);
  auto after = Lag(bursts.back(), Pc(2), 1);
  ASSERT_TRUE(after);
  std::printf("and by %lld ms after the hold-off\n", static_cast<long long>(*after));
  EXPECT_LT(std::llabs(*after), kReportSlack);
}

}  // namespace
