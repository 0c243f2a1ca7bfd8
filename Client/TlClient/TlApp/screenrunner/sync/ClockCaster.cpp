#include "sync/ClockCaster.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>

#include <graphsmith/MediaBuilder.h>
#include <platform/Bytes.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Time.h>

#include "sync/MasterTime.h"
#include "sync/StateLogger.h"
#include "sync/SyncClock.h"

namespace wallsync {

namespace {

constexpr const char* kCasterSource = "screenrunner";
constexpr uint64_t kAllOnes = ~0ULL;
// Two masters heard within this time of each other are two masters at once.
constexpr uint32_t kTwoMastersMs = 1000;

// The first existing, visible scene after the current one, else the first from the start
// up to the current one; -1 when there is none.
int FindNextScene(ISceneSource* src, int cur) {
  int count = src->GetSceneCount();
  SceneInfo s;
  for (int i = cur + 1; i < count; ++i)
    if (src->GetScene(i, &s) && !s.hidden) return i;
  for (int i = 0; i <= cur && i < count; ++i)
    if (src->GetScene(i, &s) && !s.hidden) return i;
  return -1;
}

}  // namespace

ClockCaster::ClockCaster() : m_tick([] { return plat::TickCount(); }) {}

ClockCaster::~ClockCaster() {
  StopPoll();
  StopUnicast();
  StopTickWork();
  CloseSenders();
}

void ClockCaster::SetOwnAddress(std::string_view address) { m_nOwnAddr.store(InetAddr(address)); }

bool ClockCaster::OpenSenders(int scenePort, int mediaPort, int textPort) {
  uint32_t own = m_nOwnAddr.load();
  std::string text = InetText(own);
  if (text.size() > 15) return false;
  if (!m_sceneSender.Open(text, scenePort)) return false;
  if (!m_mediaSender.Open(text, mediaPort)) return false;
  if (!m_textSender.Open(text, textPort)) return false;
  std::lock_guard<std::mutex> g(m_contentLock);
  _SyncPacket p;
  p.wallId = m_nWallID.load();
  p.sender = own;
  p.type = TLC_SCENE_SYNC;
  p.sceneIndex = 0;
  m_sceneBuf = SyncBytes{};
  p.EncodeInto(m_sceneBuf);
  m_mediaBuf = SyncBytes{};
  m_mediaBuf[kOffType] = TLC_MEDIA_SYNC;
  plat::StoreU16(m_mediaBuf.data() + kOffWallId, static_cast<uint16_t>(p.wallId));
  std::memcpy(m_mediaBuf.data() + kOffSender, &own, 4);
  return true;
}

void ClockCaster::CloseSenders() {
  m_sceneSender.Close();
  m_mediaSender.Close();
  m_textSender.Close();
}

void ClockCaster::SetTap(const SyncTap& tap) {
  m_sceneSender.SetTap(tap);
  m_mediaSender.SetTap(tap);
  m_textSender.SetTap(tap);
}

bool ClockCaster::StartPoll() {
  std::lock_guard<std::mutex> g(m_pollLock);
  if (m_pPollThread) return true;
  auto thread = std::make_unique<PollThread>();
  if (!thread->Start(this)) return false;
  thread->SetPollingTime(kPollMs);
  m_pPollThread = std::move(thread);
  return true;
}

void ClockCaster::StopPoll() {
  std::unique_ptr<PollThread> thread;
  {
    std::lock_guard<std::mutex> g(m_pollLock);
    thread = std::move(m_pPollThread);
  }
  if (thread) thread->Stop();
}

bool ClockCaster::SetContent(ISceneSource* content, const std::array<uint8_t, 16>* digest) {
  {
    std::lock_guard<std::mutex> g(m_contentLock);
    m_pContent = content;
    m_nTickCount = 0;
    m_bPlaylist = content != nullptr && content->IsServerPlaylist();
    if (m_bPlaylist && digest != nullptr) m_digest = *digest;
  }
  UpdatePlayable();
  return true;
}

void ClockCaster::UpdatePlayable() {
  ClockState* state = m_pClockState.load();
  if (state == nullptr) return;
  // A wall of tickers alone keeps its clock too. The ticker is asked outside the content
  // lock (it takes its own); its state is read again on every election poll.
  bool text = false;
  if (ITextReport* t = m_pText.load()) {
    std::string id;
    text = t->GetPlayingTextID(&id) && !id.empty();
  }
  // Under the lock: of two updates at once, the later one sees both changes.
  std::lock_guard<std::mutex> g(m_contentLock);
  state->SetPlayable(m_pContent != nullptr || m_bSingleMedia.load() || text);
}

bool ClockCaster::Resume() {
  {
    std::lock_guard<std::mutex> g(m_contentLock);
    if (m_pContent == nullptr) return false;
  }
  m_bIgnoreClock.store(false);
  return true;
}

int ClockCaster::GetSenderCount() {
  std::lock_guard<std::mutex> g(m_senderLock);
  return m_nSenderCount;
}

bool ClockCaster::AddSender(uint32_t addr) {
  std::lock_guard<std::mutex> g(m_senderLock);
  for (int i = 0; i < m_nSenderCount; ++i)
    if (m_arrSenders[i] == addr) return true;
  // A full list already holds two or more senders, so a new one changes no decision.
  if (m_nSenderCount >= kMaxSenders) {
    if (!m_bSenderListFull)
      plat::LdLogWriter::Printf(kCasterSource, __LINE__, plat::kLdLogWarning,
                                "%s()-#%d: clock sender list full (%d); %s not kept\n", "ClockCaster::AddSender",
                                __LINE__, kMaxSenders, InetText(addr).c_str());
    m_bSenderListFull = true;
    return false;
  }
  m_arrSenders[m_nSenderCount++] = addr;
  return true;
}

void ClockCaster::WarnOtherMaster(uint32_t sender, uint32_t now) {
  if (m_bMasterSeen && sender != m_nLastMaster && now - m_nLastMasterTick < kTwoMastersMs &&
      m_warnMasters.Due(now)) {
    int16_t wall = m_nWallID.load();
    plat::LdLogWriter::Printf(kCasterSource, __LINE__, plat::kLdLogWarning,
                              "%s()-#%d: two clock masters on wall %d: %s and %s%s\n", "ClockCaster::ServiceHandler",
                              __LINE__, wall, InetText(m_nLastMaster).c_str(), InetText(sender).c_str(),
                              wall == kUnsetWallId ? " (wall id not configured: another wall may be driving this one)"
                                                   : "");
  }
  m_bMasterSeen = true;
  m_nLastMaster = sender;
  m_nLastMasterTick = now;
}

int64_t ClockCaster::CurrentTickWallNs() const {
  if (m_nLastTickWallNs.load() == 0) return 0;
  return TickGrid(plat::WallNs(), m_nTickPeriod.load());
}

uint32_t ClockCaster::TickOfLastTick(uint32_t now) const {
  const int64_t at = CurrentTickWallNs();
  if (at == 0) return now;
  const int period = m_nTickPeriod.load();
  int64_t from = at;
  const int64_t arrived = m_nLastTickArrivedNs.load();
  // A tick half a period late stood in for a silent master: the scene it starts begins now.
  if (m_nLastTickWallNs.load() == at && arrived - at >= static_cast<int64_t>(period) * 1000000LL / 2) from = arrived;
  const int64_t agoMs = (plat::WallNs() - from) / 1000000LL;
  if (agoMs < 0 || agoMs >= period) return now;
  return now - static_cast<uint32_t>(agoMs);
}

bool ClockCaster::ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int /*senderPort*/) {
  const int64_t arrivedMono = plat::MonoNs();
  ClockState* state = m_pClockState.load();
  // The listener's idle calls come with length 0.
  if (state == nullptr || data == nullptr || len <= 0 || m_nOwnAddr.load() == 0) return false;
  int16_t wallId = m_nWallID.load();
  _SyncPacket p;
  SyncDrop drop = CheckSyncPacket(data, static_cast<size_t>(len), wallId, {}, &p);
  uint32_t now = Now();
  if (drop == SyncDrop::WallId) {
    if (m_warnForeign.Due(now))
      plat::LdLogWriter::Printf(kCasterSource, __LINE__, plat::kLdLogWarning,
                                "%s()-#%d: clock datagram of wall %d from %.*s ignored (this wall: %d%s)\n",
                                "ClockCaster::ServiceHandler", __LINE__, p.wallId, static_cast<int>(senderAddr.size()),
                                senderAddr.data(), wallId, wallId == kUnsetWallId ? ", not configured" : "");
    return false;
  }
  if (drop != SyncDrop::Accepted) {
    plat::DebugPrintf("%s()-#%d: drop clock datagram of %d bytes from %.*s: %s\n", "ClockCaster::ServiceHandler",
                      __LINE__, len, static_cast<int>(senderAddr.size()), senderAddr.data(), SyncDropText(drop));
    return false;
  }
  // Only a tick is a clock: another kind on this port (from a host that is no player) must
  // neither silence the master nor keep the wall from electing one.
  if (p.type != TLC_CLOCK_SYNC) {
    if (m_warnKind.Due(now))
      plat::LdLogWriter::Printf(kCasterSource, __LINE__, plat::kLdLogWarning,
                                "%s()-#%d: datagram of kind 0x%02X from %.*s on the clock port ignored\n",
                                "ClockCaster::ServiceHandler", __LINE__, p.type, static_cast<int>(senderAddr.size()),
                                senderAddr.data());
    return false;
  }
  // The clock's sender is the address the datagram carries, and it must be the address the
  // datagram came from: a host naming a lower address than every player's would otherwise
  // win the election and silence the wall's master.
  if (!NamesItsSender(p, senderAddr)) {
    if (m_warnSender.Due(InetAddr(senderAddr), now))
      plat::LdLogWriter::Printf(kCasterSource, __LINE__, plat::kLdLogWarning,
                                "%s()-#%d: clock datagram from %.*s names %s as its sender: dropped\n",
                                "ClockCaster::ServiceHandler", __LINE__, static_cast<int>(senderAddr.size()),
                                senderAddr.data(), InetText(p.sender).c_str());
    return false;
  }
  uint32_t sender = p.sender;
  const uint32_t own = m_nOwnAddr.load();
  AddSender(sender);
  // Two masters that hear each other settle at once: the lower address keeps the clock,
  // the other stops. A player that holds the flag without ticking (nothing to play, or
  // just started) yields to any master it hears.
  const bool follows = sender != own && !(state->MaySend(now) && ntohl(own) < ntohl(sender));
  if (follows) state->SetSending(false);
  // The wall's time is the master's: this PC's wall time follows the ticks of the master it
  // yields to. A master follows no one, so its own calendar may step without moving it.
  // A player that has sent no tick yet takes its first wall time from the first tick it
  // hears, even one of a player it outranks: the PCs whose clocks are ahead tick first as
  // a wall starts, and the wall's time is the one they carry; the player of the lowest
  // address, which keeps the clock, then ticks on it, and no PC that followed the first
  // ticks has to jump to another time while the first scenes play.
  if (MasterTime* wallTime = m_pMasterTime.load(); wallTime != nullptr && sender != own &&
                                                   (follows || (!state->HasTicked() && !wallTime->Locked())))
    wallTime->OnTick(sender, arrivedMono, m_nTickPeriod.load(), state->HasTicked());
  m_nLastClockTick.store(now);
  const int64_t arrived = plat::WallNs();
  m_nLastTickArrivedNs.store(arrived);
  m_nLastTickWallNs.store(TickGrid(arrived, m_nTickPeriod.load()));
  m_bClockHeard.store(true);
  WarnOtherMaster(sender, now);
  const uint32_t master = NoteMaster(sender, now);
  // The builder's streams take their restart steps on the wall's ticks.
  if (graphsmith::MediaBuilder* builder = m_pBuilder.load()) {
    graphsmith::LONGLONG tick = static_cast<graphsmith::LONGLONG>(p.valueB);
    builder->NotifyClock(tick);
  }
  if (ITextReport* text = m_pText.load()) text->SetClockMaster(master);
  // One ticker report a tick of the master: while two claim the clock, the other's ticks
  // would only repeat it.
  if (sender == master) ReportText(master);
  QueueTick(sender, now);
  return true;
}

uint32_t ClockCaster::NoteMaster(uint32_t sender, uint32_t now) {
  // A master silent for a period and a half has stopped (lost a contest, or gone): the
  // next sender is the master then.
  const int period = m_nTickPeriod.load();
  const uint32_t fresh = static_cast<uint32_t>(period + period / 2);
  std::lock_guard<std::mutex> g(m_masterLock);
  if (m_nMaster == 0 || sender == m_nMaster || now - m_nMasterTick > fresh || ntohl(sender) < ntohl(m_nMaster)) {
    m_nMaster = sender;
    m_nMasterTick = now;
  }
  return m_nMaster;
}

uint32_t ClockCaster::GetClockMaster() {
  std::lock_guard<std::mutex> g(m_masterLock);
  return m_nMaster;
}

void ClockCaster::ReportText(uint32_t master) {
  // While a content is being replaced the tick is not processed (ProcClock), and neither is
  // the ticker's report; a single media goes on.
  if (!m_bSingleMedia.load() && m_bIgnoreClock.load()) return;
  // The report goes out well inside a crawl step, a little past its middle. The ticks come
  // on whole seconds, which begin steps: a report sent at once named a step that had just
  // begun, and reached the other PCs, whose wall time trails the master's by the ticks'
  // way, just before it began there; such a PC took its crawl for a step behind and moved
  // it a step ahead. Past the middle, a PC a step ahead reads the report as such.
  const int64_t now = plat::WallNs();
  const int64_t into = ((now % kTickerStepNs) + kTickerStepNs) % kTickerStepNs;
  int64_t wait = kTickerStepNs * 5 / 8 - into;
  if (wait < -kTickerStepNs / 4) wait += kTickerStepNs;
  if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
  SendTextSync(master);
}

void ClockCaster::QueueTick(uint32_t sender, uint32_t now) {
  std::lock_guard<std::mutex> g(m_workLock);
  if (m_bWorkStop) return;
  if (m_bTickWaiting && m_warnPassed.Due(now))
    plat::LdLogWriter::Printf(kCasterSource, __LINE__, plat::kLdLogWarning,
                              "%s()-#%d: the content's work of the last tick is still going on: a tick of %s "
                              "passed over\n",
                              "ClockCaster::ServiceHandler", __LINE__, InetText(m_nWaitingSender).c_str());
  m_nWaitingSender = sender;
  m_bTickWaiting = true;
  if (!m_workThread.joinable()) m_workThread = std::thread([this] { TickWork(); });
  m_workCv.notify_all();
}

void ClockCaster::TickWork() {
  std::unique_lock<std::mutex> g(m_workLock);
  for (;;) {
    m_workCv.wait(g, [&] { return m_bWorkStop || m_bTickWaiting; });
    if (m_bWorkStop) return;
    const uint32_t sender = m_nWaitingSender;
    m_bTickWaiting = false;
    m_bTickInWork = true;
    g.unlock();
    ProcClock(sender);
    g.lock();
    m_bTickInWork = false;
    m_workCv.notify_all();
  }
}

void ClockCaster::StopTickWork() {
  std::thread work;
  {
    std::lock_guard<std::mutex> g(m_workLock);
    m_bWorkStop = true;
    m_bTickWaiting = false;
    work = std::move(m_workThread);
  }
  m_workCv.notify_all();
  if (work.joinable()) work.join();
  // A listener started again starts the work again with its first tick.
  std::lock_guard<std::mutex> g(m_workLock);
  m_bWorkStop = false;
  m_bTickInWork = false;
}

bool ClockCaster::WaitTickWork(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_workLock);
  return m_workCv.wait_for(g, std::chrono::milliseconds(timeoutMs),
                           [&] { return !m_bTickWaiting && !m_bTickInWork; });
}

int ClockCaster::GetCurrentScenePosition() {
  ISceneSource* src = nullptr;
  {
    std::lock_guard<std::mutex> g(m_contentLock);
    src = m_pContent;
  }
  return src != nullptr ? src->GetCurrentScenePosition() : -1;
}

void ClockCaster::NotePeer(uint32_t addr) {
  if (addr == 0) return;
  const uint32_t now = Now();
  const uint32_t fresh = PeerFreshMs();
  std::lock_guard<std::mutex> g(m_peerLock);
  int stalest = -1;
  for (int i = 0; i < m_nPeerCount; ++i) {
    Peer& p = m_arrPeers[i];
    if (p.addr == addr) {
      p.heard = now;
      return;
    }
    if (now - p.heard > fresh && (stalest < 0 || now - p.heard > now - m_arrPeers[stalest].heard)) stalest = i;
  }
  if (m_nPeerCount < kMaxPeers) {
    m_arrPeers[m_nPeerCount++] = {addr, now};
  } else if (stalest >= 0) {
    m_arrPeers[stalest] = {addr, now};
  } else if (m_warnPeers.Due(now)) {
    // Only delays this player's claim: it then waits as one the wall has not heard.
    plat::LdLogWriter::Printf(kCasterSource, __LINE__, plat::kLdLogWarning,
                              "%s()-#%d: %d players announce their scenes; %s not kept\n", "ClockCaster::NotePeer",
                              __LINE__, kMaxPeers, InetText(addr).c_str());
  }
}

uint32_t ClockCaster::ClaimAfterMs() {
  const uint32_t period = static_cast<uint32_t>(m_nTickPeriod.load());
  const uint32_t own = m_nOwnAddr.load();
  // The master whose ticks are missing still counts as heard for a while: it is left out.
  const uint32_t master = GetClockMaster();
  const uint32_t now = Now();
  const uint32_t fresh = PeerFreshMs();
  bool heard = false;
  uint32_t before = 0;
  {
    std::lock_guard<std::mutex> g(m_peerLock);
    for (int i = 0; i < m_nPeerCount; ++i) {
      const Peer& p = m_arrPeers[i];
      if (now - p.heard > fresh || p.addr == master) continue;
      if (p.addr == own)
        heard = true;
      else if (ntohl(p.addr) < ntohl(own))
        ++before;
    }
  }
  // Every player hears the same broadcasts, so all agree on the order: the first claims as
  // soon as the master's next tick is clearly late, and its first tick reaches the others
  // before their own time comes.
  if (!heard) return kClockValidMs;
  const uint64_t wait = static_cast<uint64_t>(period) + period / 2 + static_cast<uint64_t>(before) * period;
  return wait < kClockValidMs ? static_cast<uint32_t>(wait) : kClockValidMs;
}

bool ClockCaster::IsClockValid() {
  uint32_t now = Now();
  if (!HasUnicastServer() || GetUnicastStartTick() == 0) {
    plat::DebugPrintf("%s()-#%d: [ERROR] Unicast Listener Started Time [%u]\n", "ClockCaster::IsClockValid", __LINE__,
                      GetUnicastStartTick());
    return true;
  }
  if (!m_bClockHeard.load()) {
    plat::DebugPrintf("%s()-#%d: [ERROR] Clock Received Time [%u]\n", "ClockCaster::IsClockValid", __LINE__, 0u);
    return true;
  }
  uint32_t last = m_nLastClockTick.load();
  // Unsigned difference: right across the 32-bit wrap of the tick count.
  if (now - last <= ClaimAfterMs()) return true;
  plat::DebugPrintf("%s()-#%d: TIME> RECEIVED [%u], CURRENT [%u]\n", "ClockCaster::IsClockValid", __LINE__, last, now);
  return false;
}

uint32_t ClockCaster::PollHandler() {
  ClockState* state = m_pClockState.load();
  if (state == nullptr) return 0;
  UpdatePlayable();
  // A player with nothing to play never takes the clock: its ticks would carry no scene.
  if (state->IsSending() || !state->IsPlayable() || IsClockValid()) return 0;
  const uint32_t now = Now();
  plat::DebugOut("Set Clock State to SENDING\n");
  plat::LdLogWriter::Printf(kCasterSource, __LINE__, plat::kLdLogInfo,
                            "%s()-#%d: no clock from %s for %u ms: this player takes the clock\n",
                            "ClockCaster::PollHandler", __LINE__, InetText(GetClockMaster()).c_str(),
                            now - m_nLastClockTick.load());
  {
    std::lock_guard<std::mutex> g(m_senderLock);
    m_nSenderCount = 0;
    m_bSenderListFull = false;
  }
  m_nLastClockTick.store(now);
  state->Claim();
  return 0;
}

void ClockCaster::SendSceneSync(uint8_t type, int index, uint64_t valueA, uint64_t valueB) {
  SyncBytes buf;
  {
    std::lock_guard<std::mutex> g(m_contentLock);
    m_sceneBuf[kOffType] = type;
    plat::StoreU16(m_sceneBuf.data() + kOffWallId, static_cast<uint16_t>(m_nWallID.load()));
    plat::StoreU16(m_sceneBuf.data() + kOffSceneIndex, static_cast<uint16_t>(static_cast<int16_t>(index)));
    plat::StoreU64(m_sceneBuf.data() + kOffValueA, valueA);
    plat::StoreU64(m_sceneBuf.data() + kOffValueB, valueB);
    if (m_bPlaylist) std::memcpy(m_sceneBuf.data() + kOffContentId, m_digest.data(), m_digest.size());
    buf = m_sceneBuf;
  }
  m_sceneSender.Send(buf);
}

void ClockCaster::SendPosition() {
  SyncBytes buf;
  uint64_t pos = m_singlePosition ? m_singlePosition(m_nSingleMediaId.load()) : 0;
  {
    std::lock_guard<std::mutex> g(m_contentLock);
    m_mediaBuf[kOffType] = TLC_POSITION_SYNC;
    plat::StoreU16(m_mediaBuf.data() + kOffWallId, static_cast<uint16_t>(m_nWallID.load()));
    plat::StoreU64(m_mediaBuf.data() + kOffValueA, pos);
    buf = m_mediaBuf;
  }
  m_mediaSender.Send(buf);
}

bool ClockCaster::ProcClock(uint32_t clockSender) {
  std::string contentId;
  int sceneNumber = -1;
  bool edit = m_bEditMode.load();
  if (m_bSingleMedia.load()) {
    SendPosition();
  } else if (m_bIgnoreClock.load()) {
    plat::DebugPrintf("%s()-#%d: Ignoring Clock temporarily..\n", "ClockCaster::ProcClock", __LINE__);
    return false;
  } else {
    ISceneSource* src = nullptr;
    {
      std::lock_guard<std::mutex> g(m_contentLock);
      src = m_pContent;
    }
    if (src != nullptr) {
      int cur = src->GetCurrentScenePosition();
      SceneInfo scene;
      if (cur < 0 || !src->GetScene(cur, &scene)) return false;
      sceneNumber = scene.number;
      uint32_t now = Now();
      // Unsigned 32-bit: the elapsed time stays right across the wrap of the tick count.
      uint32_t elapsed32 = now - scene.startedTick;
      if (edit) {
        SendSceneSync(TLC_EDIT_SYNC, cur, 0, elapsed32);
      } else {
        int index = cur;
        bool exists = true;
        uint64_t elapsed = 0;
        uint64_t remaining = 0;
        if (elapsed32 >= scene.playTimeMs) {
          int next = FindNextScene(src, cur);
          SceneInfo ns;
          exists = next >= 0 && src->GetScene(next, &ns);
          plat::DebugPrintf("%s()-#%d: [C: %d/ N: %d/ D: %d] Scene Playing Time[%u / %u] POS [%llu]\n",
                            "ClockCaster::ProcClock", __LINE__, cur, next, exists ? ns.index : -1, elapsed32,
                            scene.playTimeMs, 0ULL);
          // A scene datagram handled since cur was read may have changed the scene already and
          // stamped the new one later than now: that stamp stands.
          if (exists) src->SetSceneStartedTimeIfCurrent(cur, next, TickOfLastTick(now));
          index = next;
          // A scene that has just ended is announced with elapsed and remaining both all ones:
          // it has no time left, and no receiver may take the remainder for a running scene.
          elapsed = kAllOnes;
          remaining = kAllOnes;
        } else {
          elapsed = elapsed32;
          remaining = static_cast<uint64_t>(scene.playTimeMs) - elapsed;
          plat::DebugPrintf("%s()-#%d: SCENE STARTED TIME [%u]\n", "ClockCaster::ProcClock", __LINE__,
                            scene.startedTick);
          plat::DebugPrintf("%s()-#%d: SCENE INDEX [%d]\n", "ClockCaster::ProcClock", __LINE__, cur);
        }
        // The media step raises the skip flag when it moves a running scene's start: that
        // scene's next report would carry the moved time, so it is dropped. A scene change is
        // always announced; the flags of the scene that ended and of the one starting belong
        // to runs that are over, so both are cleared unseen.
        bool skip = false;
        if (elapsed != kAllOnes) {
          skip = src->IsSkipSendSceneSync(index);
        } else {
          src->IsSkipSendSceneSync(cur);
          if (exists && index != cur) src->IsSkipSendSceneSync(index);
        }
        uint32_t ticks = 0;
        {
          std::lock_guard<std::mutex> g(m_contentLock);
          if (++m_nTickCount >= kTickCounterWrap) m_nTickCount = kTickCounterRestart;
          ticks = m_nTickCount;
        }
        if (exists && !skip && ticks > kSilentTicks) {
          // Only the master announces the next scene; the others say they make no decision.
          int sent = index;
          if (clockSender != m_nOwnAddr.load() && elapsed == kAllOnes) sent = -1;
          SendSceneSync(TLC_SCENE_SYNC, sent, elapsed, remaining);
        } else if (exists) {
          // No scene decision on this tick, and no time (index -1, nothing any receiver acts
          // on); but the wall hears that this player plays, so it may take over the clock.
          SendSceneSync(TLC_SCENE_SYNC, -1, 0, 0);
        }
        cur = index;
      }
      // Media reports go out on every tick, edit mode included.
      if (cur >= 0) SendMediaSync(src, cur);
      contentId = src->GetContentID();
    }
  }
  if (StateLogger* logger = m_pStateLogger.load()) {
    std::string textId;
    ITextReport* text = m_pText.load();
    bool playing = text != nullptr && text->GetPlayingTextID(&textId) && !textId.empty();
    logger->Update(contentId.empty() ? nullptr : contentId.c_str(), playing ? textId.c_str() : nullptr,
                   static_cast<int16_t>(sceneNumber), edit);
  }
  return true;
}

void ClockCaster::SendMediaSync(ISceneSource* src, int index) {
  SceneReport first;
  if (!src->GetSceneReport(index, &first)) return;
  const uint32_t own = m_nOwnAddr.load();
  auto send = [&](const SceneReport& r, const ScreenReport& sc, uint8_t type) {
    SyncBytes buf;
    {
      std::lock_guard<std::mutex> g(m_contentLock);
      m_mediaBuf[kOffType] = type;
      plat::StoreU16(m_mediaBuf.data() + kOffWallId, static_cast<uint16_t>(m_nWallID.load()));
      m_mediaBuf[kOffSceneFlag] = r.continueFlag ? 1 : 0;
      plat::StoreU16(m_mediaBuf.data() + kOffSceneIndex, static_cast<uint16_t>(static_cast<int16_t>(index)));
      plat::StoreU16(m_mediaBuf.data() + kOffSyncGroup, static_cast<uint16_t>(sc.syncGroup));
      plat::StoreU16(m_mediaBuf.data() + kOffMediaContentsId, static_cast<uint16_t>(sc.mediaContentsId));
      if (type == TLC_MEDIA_SYNC) {
        plat::StoreU16(m_mediaBuf.data() + kOffSourceIndex, static_cast<uint16_t>(sc.sourceIndex));
        m_mediaBuf[kOffMediaState] = sc.mediaState;
        plat::StoreU64(m_mediaBuf.data() + kOffValueA, sc.position);
        // Without an id this tick keeps the bytes of the last one.
        if (r.hasContentId) std::memcpy(m_mediaBuf.data() + kOffContentId, r.contentId.data(), r.contentId.size());
      }
      std::memcpy(m_mediaBuf.data() + kOffSender, &own, 4);
      buf = m_mediaBuf;
    }
    m_mediaSender.Send(buf);
  };
  for (const ScreenReport& sc : first.screens) {
    send(first, sc, TLC_SOURCE_SYNC);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Every player's participation is in before the media reports are weighed.
  int gap = m_nReportGap.load();
  if (gap > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
  SceneReport second;
  if (!src->GetSceneReport(index, &second)) return;  // the content went meanwhile
  if (!second.hasContentId)
    plat::LdLogWriter::Printf(kCasterSource, __LINE__, plat::kLdLogWarning,
                              "ClockCaster::SendMediaSync()-#%d: Failed to get content id for sync packet\n", __LINE__);
  for (const ScreenReport& sc : second.screens) {
    if (!sc.hasGroup || !sc.positionKnown) continue;
    send(second, sc, TLC_MEDIA_SYNC);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ClockCaster::SendTextSync(uint32_t clockSender) {
  ITextReport* text = m_pText.load();
  if (text == nullptr) return;
  SyncBytes buf{};
  if (!text->BuildTextSync(m_nWallID.load(), clockSender, &buf)) return;
  // The wall's tickers take a stop from the master alone (it ends them for good); the
  // others' stops would only be dropped.
  if (buf[kOffType] == TLC_TEXT_STOP_SYNC && clockSender != m_nOwnAddr.load()) return;
  int sent = m_textSender.Send(buf);
  plat::DebugPrintf("%s()-#%d: Sending Text Sync[0x%02X]%s\n", "ClockCaster::SendTextSync", __LINE__, buf[kOffType],
                    sent > 0 ? "" : " failed");
}

}  // namespace wallsync
