#include "text/TextSync.h"

#include <cstring>
#include <filesystem>

#include <graphsmith/MediaBuilder.h>
#include <graphsmith/TickText.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Paths.h>
#include <platform/Text.h>
#include <platform/Time.h>

#include "PlayerCommands.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWaitForever = -1;

}  // namespace

TextSync::TextSync() : m_tick([] { return plat::TickCount(); }), m_wallNs([] { return plat::WallNs(); }) {}

TextSync::~TextSync() {
  ReleaseTicker();
  std::unique_ptr<PollThread> poll;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    poll = std::move(m_pPollThread);
  }
  if (poll) poll->Stop();
  poll.reset();
  if (HasUnicastServer()) StopUnicast();
  if (HasMulticastServer()) StopMulticast();
}

bool TextSync::Start(std::string_view bindAddr, int port) {
  if (!StartUnicast(bindAddr, port)) {
    plat::DebugPrintf("TextSync::Start()-#%d: Can't start the text sync listener on port %d\n", __LINE__, port);
    return false;
  }
  // The thread sleeps until Play gives it the crawl period. Each poll shows the step the
  // wall clock gives, so a late poll needs no others to catch up: missed ones are dropped.
  auto poll = std::make_unique<PollThread>();
  poll->SetFixedRate(true, 0);
  if (!poll->Start(this)) {
    plat::DebugPrintf("TextSync::Start()-#%d: Can't start the poll thread\n", __LINE__);
    Stop();
    StopUnicast();
    return false;
  }
  plat::DebugPrintf("TextSync::Start()-#%d: Starting[%u]..\n", __LINE__, poll->GetThreadID());
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_pPollThread = std::move(poll);
  m_bPollRaised = false;
  return true;
}

void TextSync::SetBuilder(graphsmith::MediaBuilder* builder) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_pBuilder = builder;
}

bool TextSync::SetRepositoryFolder(std::string_view folder) {
  if (folder.empty()) return false;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_repositoryFolder = plat::TruncateUtf16Units(folder, kMaxFolderUnits);
  return true;
}

bool TextSync::SetStatusFolder(std::string_view folder) {
  if (folder.empty()) return false;
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_statusFolder = plat::TruncateUtf16Units(folder, kMaxFolderUnits);
  return true;
}

bool TextSync::SetContent(std::unique_ptr<TlRtTextContent> content) {
  if (!content) {
    plat::DebugPrintf("TextSync::SetContent()-#%d: Content is NULL.\n", __LINE__);
    return false;
  }
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_pContent = std::move(content);
  return true;
}

void TextSync::StopPolling() {
  // Setting a period wakes the thread: a thread asleep already is left so.
  if (m_pPollThread && m_pPollThread->GetPollingTime() >= 0) m_pPollThread->SetPollingTime(kWaitForever);
}

void TextSync::DeleteTicker() {
  if (!m_pTicker) return;
  m_pTicker->SetRun(false);
  m_pTicker.reset();
}

void TextSync::SetPlayTime(uint32_t ms) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_dwPlayTime = ms;
  m_dwPlayStart = Now();
  plat::DebugPrintf("TextSync::SetPlayTime()-#%d: Play Time: %u, Start Time: %u\n", __LINE__, m_dwPlayTime,
                    m_dwPlayStart);
}

bool TextSync::Play(uint32_t durationMs) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (durationMs != 0) m_dwMsgDuration = durationMs;
  if (!m_pPollThread) {
    plat::DebugPrintf("TextSync::Play()-#%d: No Polling Thread...\n", __LINE__);
    return false;
  }
  m_dwMsgStart = 0;
  m_bWrapDone = false;
  m_nCrawlCnt = 0;
  bool playing = m_pTicker && m_pTicker->SetRun(true);
  if (!playing) {
    m_dwMsgStart = 0;
    m_state = kIdle;
    return false;
  }
  m_state = kPlaying;
  // 0 means "not playing": a start at tick 0 is taken as 1.
  m_dwMsgStart = Now();
  if (m_dwMsgStart == 0) m_dwMsgStart = 1;
  // The crawl counts from the start of the crawl period this PC starts in, so its steps
  // fall on the same wall instants as every other PC's.
  const int64_t now = WallNow();
  m_llOrigin = now - ((now % kCrawlPeriodNs) + kCrawlPeriodNs) % kCrawlPeriodNs;
  m_bRealign = true;
  plat::DebugPrintf("TextSync::Play()-#%d: crawl origin [%lld] on the wall clock\n", __LINE__,
                    static_cast<long long>(m_llOrigin));
  const int period = m_crawlPeriod.load();
  // Setting a period also wakes the thread; polls by hand leave it asleep.
  if (period >= 0) m_pPollThread->SetPollingTime(period);
  plat::DebugPrintf("TextSync::Play()-#%d: DIRECT: 0x%04X, PLAYING: %d, DURATION: %u, PLAY TIME: %u, POLLING: %d\n",
                    __LINE__, m_wDirection, playing ? 1 : 0, m_dwMsgDuration, m_dwPlayTime, period);
  return true;
}

bool TextSync::ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int) {
  if (data == nullptr || len != static_cast<int>(wallsync::kSyncPacketSize) || (data[0] & 0x80) == 0) return false;
  const int16_t wall = static_cast<int16_t>(data[wallsync::kOffWallId] | (data[wallsync::kOffWallId + 1] << 8));
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    std::memcpy(m_lastPacket.data(), data, wallsync::kSyncPacketSize);
    // When it came and from whom, for the crawl's alignment. This PC's own datagram comes
    // back as it was sent.
    m_llArrival = WallNow();
    m_nArrivalFrom = wallsync::InetAddr(senderAddr);
    m_bArrivalOwn = std::memcmp(m_sendBuffer.data(), data, wallsync::kSyncPacketSize) == 0;
    if (m_bArrivalOwn) m_nOwnAddr = m_nArrivalFrom;
  }
  if (wall != m_wallId.load()) return false;
  // Every PC sends its ticker's state naming the clock master it follows. Positions from a
  // datagram naming another master (a player that restarted and claims the clock, a host
  // that is no player) would pull every ticker of the wall back; they are dropped.
  uint32_t named = 0;
  std::memcpy(&named, data + wallsync::kOffSender, sizeof named);
  const uint32_t master = m_clockMaster.load();
  if (named != master || master == 0) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    ++m_nForeignCount;
    // One line a minute in the log: a flood would fill it.
    if (m_warnForeign.Due(Now()))
      plat::LdLogWriter::Printf("screenrunner", __LINE__, plat::kLdLogWarning,
                                "TextSync::ServiceHandler()-#%d: drop text datagram 0x%02X from %.*s: it names clock "
                                "master %s, this wall's is %s\n",
                                __LINE__, data[0], static_cast<int>(senderAddr.size()), senderAddr.data(),
                                wallsync::InetText(named).c_str(),
                                master == 0 ? "not heard yet" : wallsync::InetText(master).c_str());
    return false;
  }
  // A stop ends every ticker of the wall for good: only the master itself sends one, and it
  // is taken only from the address it names.
  if (data[0] == wallsync::TLC_TEXT_STOP_SYNC && wallsync::InetAddr(senderAddr) != named) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    ++m_nForeignCount;
    if (m_warnStopFrom.Due(wallsync::InetAddr(senderAddr), Now()))
      plat::LdLogWriter::Printf("screenrunner", __LINE__, plat::kLdLogWarning,
                                "TextSync::ServiceHandler()-#%d: drop ticker stop from %.*s: it names clock master %s, "
                                "which did not send it\n",
                                __LINE__, static_cast<int>(senderAddr.size()), senderAddr.data(),
                                wallsync::InetText(named).c_str());
    return false;
  }
  bool acted = false;
  switch (data[0]) {
    case wallsync::TLC_TEXT_SYNC:
      acted = PlayNextMessage();
      break;
    case wallsync::TLC_TEXT_STOP_SYNC:
      Stop();
      acted = true;
      break;
    default:
      plat::DebugPrintf("TextSync::ServiceHandler()-#%d: drop kind 0x%02X from %.*s: not a text sync\n", __LINE__,
                        data[0], static_cast<int>(senderAddr.size()), senderAddr.data());
      return false;
  }
  std::lock_guard<std::recursive_mutex> g(m_lock);
  ++m_nSyncCount;
  return acted;
}

bool TextSync::PlayNextMessage() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_state != kPlaying) return false;
  const uint32_t now = Now();
  if (m_dwMsgStart != 0 && now - m_dwMsgStart >= m_dwMsgDuration) {
    if (!m_pContent) return false;
    plat::DebugPrintf("TextSync::PlayNextMessage()-#%d: Play Next Text Message...[C: %u, D: %u]\n", __LINE__,
                      now - m_dwMsgStart, m_dwMsgDuration);
    TlRtTextMessage* next = m_pContent->GetNextTextMessage();
    if (next == nullptr) {
      plat::DebugPrintf("TextSync::PlayNextMessage()-#%d:\t No Next Text Message. Stopping...\n", __LINE__);
      m_state = kCompleting;
      return false;
    }
    if (!LoadLocked()) {
      plat::DebugPrintf("TextSync::PlayNextMessage()-#%d:\t Can't LOAD Text Message.\n", __LINE__);
      return false;
    }
    if (!SetOutputRectLocked()) {
      plat::DebugPrintf("TextSync::PlayNextMessage()-#%d:\t Can't SET Text Message Position.\n", __LINE__);
      return false;
    }
    if (!Play(next->GetDuration())) {
      plat::DebugPrintf("TextSync::PlayNextMessage()-#%d:\t Can't PLAY Text Message.\n", __LINE__);
      return false;
    }
    return true;
  }
  wallsync::_SyncPacket p;
  p.Decode(m_lastPacket.data(), m_lastPacket.size());
  return SyncTextMessage(p.CrawlCount(), static_cast<int32_t>(static_cast<uint32_t>(p.valueB)));
}

void TextSync::ClearStatusMessageId() {
  if (m_statusFolder.empty()) return;
  std::optional<fs::path> file = plat::ConfineName(plat::MapWindowsPath(m_statusFolder), kPlayStatusFile);
  std::error_code ec;
  if (!file || !fs::exists(*file, ec)) return;
  if (!WriteProfileValue(file->string(), "MessageStatus", "Message_Id", ""))
    plat::DebugPrintf("PlayerExecuter::PollHandler()-#%d: Failed to write message id to currentplaystatus.dat\n",
                      __LINE__);
}

void TextSync::Stop() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_pPollThread || m_state == kIdle) return;
  const uint32_t now = Now();
  if (m_dwPlayStart != 0) {
    if (now - m_dwPlayStart < m_dwPlayTime) {
      m_state = kStoppedEarly;
    } else {
      m_state = kIdle;
      ClearStatusMessageId();
    }
  } else {
    m_state = kStoppedEarly;
  }
  StopPolling();
  plat::DebugPrintf("TextSync::Stop()-#%d:\n", __LINE__);
  DeleteTicker();
  if (m_pBuilder != nullptr && FAILED(m_pBuilder->DeleteTMLayer()))
    plat::DebugPrintf("TextSync::Stop()-#%d: [ERROR] Can't delete TM Layer\n", __LINE__);
  else
    plat::DebugPrintf("TextSync::Stop()-#%d: STOPPED PLAYING.\n", __LINE__);
}

void TextSync::ReleaseTicker() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_state = kIdle;
  StopPolling();
  DeleteTicker();
  if (m_pBuilder != nullptr) m_pBuilder->DeleteTMLayer();
}

bool TextSync::BuildTextSync(int16_t wallId, uint32_t sender, wallsync::SyncBytes* out) {
  if (out == nullptr) return false;
  m_clockMaster.store(sender);
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_state == kIdle) return false;
  wallsync::_SyncPacket p;
  p.wallId = wallId;
  p.sender = sender;
  if (m_state == kCompleting) {
    p.type = wallsync::TLC_TEXT_STOP_SYNC;
  } else {
    p.type = wallsync::TLC_TEXT_SYNC;
    // While it crawls: the step of this instant on the wall clock, not the one the last
    // poll showed, so the other PCs compare it with their own of the same instant.
    int crawl = m_nCrawlCnt, abs = m_nAbsPosCnt;
    if (m_state == kPlaying && m_pTicker && m_wDirection != 0) {
      crawl = CrawlCountAt(WallNow());
      if (!m_bShort) {
        int pos = 0;
        CrawlPositionAt(crawl, &pos, &abs);
      }
    }
    p.valueA = static_cast<uint32_t>(crawl);
    p.valueB = static_cast<uint64_t>(static_cast<int64_t>(abs));
  }
  p.EncodeInto(m_sendBuffer);
  *out = m_sendBuffer;
  return true;
}

bool TextSync::GetPlayingTextID(std::string* id) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_pContent || m_state == kIdle || m_state == kStoppedEarly) return false;
  return m_pContent->GetID(*id) > 0;
}

#define TS_GET(type, name, field)                \
  type TextSync::name() {                        \
    std::lock_guard<std::recursive_mutex> g(m_lock); \
    return field;                                \
  }
TS_GET(int, GetState, m_state)
TS_GET(int, GetCrawlCount, m_nCrawlCnt)
TS_GET(int, GetPosCount, m_nPosCnt)
TS_GET(int, GetAbsPosCount, m_nAbsPosCnt)
TS_GET(int, GetDeviat, m_nDeviat)
TS_GET(int, GetLeft, m_nLeft)
TS_GET(int, GetMsgWidth, m_nMsgWidth)
TS_GET(bool, IsShortMessage, m_bShort)
TS_GET(uint32_t, GetMessageDuration, m_dwMsgDuration)
TS_GET(uint32_t, GetSyncCount, m_nSyncCount)
TS_GET(uint32_t, GetForeignCount, m_nForeignCount)
TS_GET(int64_t, GetCrawlOrigin, m_llOrigin)
#undef TS_GET

std::string TextSync::GetCurrentMessageID() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  std::string id;
  if (m_pContent)
    if (TlRtTextMessage* m = m_pContent->GetCurrentTextMessage()) m->GetID(id);
  return id;
}
