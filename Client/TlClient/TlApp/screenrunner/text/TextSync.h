#pragma once
// The wall's ticker player: plays the text content one message at a time on this PC's
// share of the wall and crawls it by the wall's shared time: the crawl count at any instant
// is the number of whole crawl periods since the message's origin on the wall clock, so
// PCs with the same origin show the same step. The clock master's text sync datagrams move
// this PC's origin onto the master's, forward or back.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <datagramear/ReqListener.h>
#include <launchpad/PollService.h>
#include <launchpad/PollThread.h>
#include <layoutcore/TlRtTextContent.h>

#include "sync/SyncPacket.h"
#include "sync/SyncWarn.h"
#include "sync/TextReport.h"

namespace graphsmith {
class MediaBuilder;
class TickText;
}  // namespace graphsmith

class TextSync : public ReqListener, public PollService, public wallsync::ITextReport {
 public:
  // One crawl step, and the poll period of the crawl.
  static constexpr int kCrawlPollMs = 25;
  static constexpr int64_t kCrawlPeriodNs = kCrawlPollMs * 1000000LL;
  // How long the senders of text datagrams count as heard.
  static constexpr uint32_t kReporterHeardMs = 3000;
  static constexpr size_t kMaxReporters = 64;
  static constexpr size_t kMaxFolderUnits = 259;
  // Largest ticker position a datagram may carry, pixels: far beyond any wall, far from overflow.
  static constexpr int32_t kMaxWallPixels = 1 << 24;
  static constexpr const char* kPlayStatusFile = "CurrentPlayStatus.dat";
  // States of m_state.
  static constexpr int kIdle = 0, kPlaying = 1, kCompleting = 2, kStoppedEarly = 3;
  // Crawl directions of a message.
  static constexpr uint16_t kLeft = 1, kRight = 16, kUp = 256, kDown = 4096;

  TextSync();
  ~TextSync() override;
  TextSync(const TextSync&) = delete;
  TextSync& operator=(const TextSync&) = delete;

  bool Start(std::string_view bindAddr, int port);
  // The text-sync port bound (0 before Start).
  int GetLocalPort() const { return m_pUdpUnicastSvr ? m_pUdpUnicastSvr->GetLocalPort() : 0; }
  void SetBuilder(graphsmith::MediaBuilder* builder);
  bool SetRepositoryFolder(std::string_view folder);
  bool SetStatusFolder(std::string_view folder);
  void SetWallID(int16_t wallId) { m_wallId.store(wallId); }

  bool SetContent(std::unique_ptr<TlRtTextContent> content);
  bool Load();
  bool SetOutputRect();
  void SetPlayTime(uint32_t ms);
  bool Play(uint32_t durationMs);
  void Stop();
  void ReleaseTicker();
  bool PlayNextMessage();

  bool ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int senderPort) override;
  uint32_t PollHandler() override;

  // What the clock caster broadcasts for this ticker on its tick: false in state 0 (send
  // nothing); else the datagram of the kind the state asks for, with the wall id and the
  // clock master's address as sender. Read under the lock. The sender is the clock master
  // this PC follows: text datagrams are taken only when they name the same master.
  // The port's buffer starts zeroed and each kind writes only its own fields.
  bool BuildTextSync(int16_t wallId, uint32_t sender, wallsync::SyncBytes* out) override;
  // The text content's id while one plays (not in states 0 and 3); false otherwise.
  bool GetPlayingTextID(std::string* id) override;
  void SetClockMaster(uint32_t master) override { m_clockMaster.store(master); }

  // Reads under the lock, for the caster, the play-state log and tests.
  int GetState();
  int GetCrawlCount();
  int GetPosCount();
  int GetAbsPosCount();
  int GetDeviat();
  int GetLeft();
  int GetMsgWidth();
  bool IsShortMessage();
  uint32_t GetMessageDuration();
  // Text sync datagrams of this wall acted on since the start.
  uint32_t GetSyncCount();
  // Those of this wall dropped because they named another clock master, or came before
  // this PC heard a clock.
  uint32_t GetForeignCount();
  // The id of the message being played ("" when none).
  std::string GetCurrentMessageID();
  // The wall time (ns) of crawl count 0 of the message playing.
  int64_t GetCrawlOrigin();

  // Test seams: the tick source, the wall clock and the poll period Play sets (-1: polls
  // only by hand).
  void SetTickSource(std::function<uint32_t()> fn) { m_tick = std::move(fn); }
  void SetWallClock(std::function<int64_t()> fn) { m_wallNs = std::move(fn); }
  void SetCrawlPeriod(int ms) { m_crawlPeriod.store(ms); }

 private:
  bool LoadLocked();
  bool SetOutputRectLocked();
  bool SyncTextMessage(int32_t crawl, int32_t abs);
  // The crawl (TextCrawl.cpp).
  void SetCrawlCycle();
  int CrawlCountAt(int64_t wallNs) const;
  void CrawlPositionAt(int count, int* pos, int* abs) const;
  bool MoveToCount(int count, uint32_t pollCount);
  bool FollowsSender(uint32_t sender, uint32_t master, uint32_t now);
  void KeepPollsOnTheGrid(int64_t polledAt);
  void DeleteTicker();
  void StopPolling();
  void ClearStatusMessageId();
  uint32_t Now() const { return m_tick(); }
  int64_t WallNow() const { return m_wallNs(); }

  std::function<uint32_t()> m_tick;
  std::function<int64_t()> m_wallNs;
  std::atomic<int> m_crawlPeriod{kCrawlPollMs};
  std::atomic<int16_t> m_wallId{wallsync::kUnsetWallId};
  // The clock master as this PC's clock caster last heard it (inet_addr form; 0: none yet).
  std::atomic<uint32_t> m_clockMaster{0};

  std::recursive_mutex m_lock;  // everything below
  graphsmith::MediaBuilder* m_pBuilder = nullptr;
  std::unique_ptr<TlRtTextContent> m_pContent;
  std::unique_ptr<PollThread> m_pPollThread;
  int m_state = kIdle;
  wallsync::SyncBytes m_lastPacket{};
  wallsync::SyncBytes m_sendBuffer{};  // the text port's datagram as the caster sends it
  uint32_t m_nForeignCount = 0;
  wallsync::SyncWarn m_warnForeign;
  wallsync::SyncWarnPerSource m_warnStopFrom;
  std::string m_repositoryFolder;
  std::string m_statusFolder;
  std::unique_ptr<graphsmith::TickText> m_pTicker;
  uint32_t m_dwMsgStart = 0;
  uint32_t m_dwMsgDuration = 0;
  uint32_t m_dwPlayStart = 0;
  uint32_t m_dwPlayTime = 0;
  uint16_t m_wDirection = 0;
  uint16_t m_wAlign = 1;
  int m_nStep = 0;
  float m_fSpeed = 0.f;
  int m_nPosCnt = 0;
  int m_nAbsPosCnt = 0;
  int m_nCrawlCnt = 0;  // the step the layer shows
  int64_t m_llOrigin = 0;  // wall time of crawl count 0, on the grid of the crawl period
  // A long message: its start position and how many steps make one lap of the crawl.
  int m_nStartPos = 0;
  int m_nCycle = 1;
  // A short message: its start offset, and the offset the layer holds, reckoned as the
  // layer reckons it.
  float m_fStartX = 0.f, m_fStartY = 0.f;
  float m_fOffX = 0.f, m_fOffY = 0.f;
  // The last text datagram heard: when (wall time), from whom, and whether this PC sent it.
  int64_t m_llArrival = 0;
  uint32_t m_nArrivalFrom = 0;
  bool m_bArrivalOwn = false;
  // This PC's own address, once one of its own text datagrams came back.
  uint32_t m_nOwnAddr = 0;
  // Senders of text datagrams heard lately (inet_addr form, tick heard).
  std::vector<std::pair<uint32_t, uint32_t>> m_reporters;
  // The followed sender's last report: its crawl origin as the report gives it, and when.
  uint32_t m_nRefAddr = 0;
  int64_t m_llRefOrigin = 0;
  int64_t m_llRefAt = 0;
  // Polls kept at the middle of each crawl period: the earliest a poll ran after it in the
  // current window of polls, and a new alignment asked for.
  int64_t m_llPollLateMin = 0;
  int m_nPollWindow = 0;
  bool m_bRealign = false;
  bool m_bPollRaised = false;  // the poll thread asked to run ahead of ordinary work
  uint32_t m_nSyncCount = 0;
  bool m_bWrapDone = false;
  bool m_bShort = false;
  // Geometry of the message on the wall.
  int m_nColumns = 0, m_nRows = 0, m_nColumn = 0, m_nRow = 0;
  int m_nScrnWidth = 0, m_nScrnHeight = 0;
  int m_nBoundWidth = 0, m_nBoundHeight = 0;
  int m_nResolWidth = 0, m_nResolHeight = 0;
  float m_fBezWidth = 0.f, m_fBezHeight = 0.f;
  int m_nDeviat = 0, m_nLeft = 0;
  int m_nMsgWidth = 0, m_nMsgHeight = 0;
};
