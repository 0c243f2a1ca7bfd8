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
constexpr uint32_t kPollCounterWrap = 1000000000u;
std::atomic<uint32_t> g_pollCount{1};

uint32_t NextPollCount() {
  uint32_t n = g_pollCount.load();
  if (n > kPollCounterWrap) n = 1;
  g_pollCount.store(n + 1);
  return n;
}

// The background image path below base, the name confined to that folder; nullopt for a
// name that would leave it.
std::optional<fs::path> ImagePath(const fs::path& base, std::string_view name) {
  std::optional<fs::path> p = plat::ConfineName(base, name);
  if (!p) return std::nullopt;
  if (std::optional<fs::path> real = plat::FindNoCase(p->parent_path(), p->filename().string())) return real;
  return p;
}

}  // namespace

TextSync::TextSync() : m_tick([] { return plat::TickCount(); }) {}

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
  // The thread sleeps until Play gives it the crawl period. The crawl keeps to its grid
  // (so many steps a second on every PC, however long a redraw takes): the wall's text
  // datagram only pulls a PC that ran ahead back, never one that fell behind forward.
  auto poll = std::make_unique<PollThread>();
  poll->SetFixedRate(true, kCrawlCatchUp);
  if (!poll->Start(this)) {
    plat::DebugPrintf("TextSync::Start()-#%d: Can't start the poll thread\n", __LINE__);
    Stop();
    StopUnicast();
    return false;
  }
  plat::DebugPrintf("TextSync::Start()-#%d: Starting[%u]..\n", __LINE__, poll->GetThreadID());
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_pPollThread = std::move(poll);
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

bool TextSync::Load() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return LoadLocked();
}

bool TextSync::LoadLocked() {
  const char* fn = "TextSync::Load";
  if (m_pBuilder == nullptr) {
    plat::DebugPrintf("%s()-#%d: NULL Media Builder\n", fn, __LINE__);
    return false;
  }
  if (!m_pContent) {
    plat::DebugPrintf("%s()-#%d: NULL Text Content\n", fn, __LINE__);
    return false;
  }
  TlRtTextMessage* msg = m_pContent->GetCurrentTextMessage();
  if (msg == nullptr) {
    plat::DebugPrintf("%s()-#%d: No Text Message\n", fn, __LINE__);
    return false;
  }
  std::string fontName, text;
  if (msg->GetFontName(fontName) <= 0) {
    plat::DebugPrintf("%s()-#%d: Invalid Font Name\n", fn, __LINE__);
    return false;
  }
  if (msg->GetText(text) <= 0) {
    plat::DebugPrintf("%s()-#%d: Invalid Text\n", fn, __LINE__);
    return false;
  }
  if (m_pTicker) {
    plat::DebugPrintf("%s()-#%d: \n", fn, __LINE__);
    DeleteTicker();
  }
  auto ticker = std::make_unique<graphsmith::TickText>();

  std::shared_ptr<graphsmith::IMultiVMR9TMLayer> layer;
  if (FAILED(m_pBuilder->CreateTMLayer(&layer)) || !layer) {
    plat::DebugPrintf("%s()-#%d: Can't set d3d device info.\n", fn, __LINE__);
    return false;
  }
  std::shared_ptr<graphsmith::IRenderDevice> device;
  std::shared_ptr<graphsmith::IMultiVMR9RenderEngine> engine = m_pBuilder->GetRenderEngine();
  if (engine) engine->GetDevice(&device);
  engine.reset();
  if (!device || FAILED(ticker->SetTMLayer(m_pBuilder->GetWindow(), device, layer))) {
    plat::DebugPrintf("%s()-#%d: Can't set d3d device info.\n", fn, __LINE__);
    return false;
  }
  plat::DebugPrintf("%s()-#%d: REF COUNT [%d]\n", fn, __LINE__, static_cast<int>(layer.use_count() - 1));
  layer.reset();

  uint16_t style = 0;
  if (msg->IsBold()) style |= 1;
  if (msg->IsItalic()) style |= 2;
  if (msg->IsUnderline()) style |= 4;
  if (FAILED(ticker->SetFont(fontName, msg->GetFontSize(), style, msg->GetFontColor()))) {
    plat::DebugPrintf("%s()-#%d: Can't SET font info.\n", fn, __LINE__);
    return false;
  }

  m_wDirection = msg->GetCrawlDirection();
  const uint16_t speed = msg->GetCrawlSpeed();
  if (m_wDirection == kLeft || m_wDirection == kRight) {
    m_nStep = speed == 256 ? 12 : speed == 16 ? 8 : 4;
    m_fSpeed = speed == 256 ? 0.002f : speed == 16 ? 0.001f : 0.0005f;
  } else if (m_wDirection == kUp || m_wDirection == kDown) {
    m_nStep = speed == 256 ? 8 : speed == 16 ? 5 : 3;
    m_fSpeed = speed == 256 ? 0.02f : speed == 16 ? 0.01f : 0.005f;
  }
  m_wAlign = (m_wDirection != kLeft && m_wDirection != kRight) ? msg->GetAlign() : 1;

  m_nColumns = msg->GetWallColumns();
  m_nRows = msg->GetWallRows();
  m_nBoundWidth = msg->GetBoundaryWidth();
  m_nResolWidth = msg->GetResolutionWidth();
  m_nResolHeight = msg->GetResolutionHeight();
  if (FAILED(ticker->SetMessageInfo(text, m_nResolWidth))) {
    plat::DebugPrintf("%s()-#%d: Can't SET Text\n", fn, __LINE__);
    return false;
  }
  m_nColumn = msg->GetColumn();
  m_nRow = msg->GetRow();
  m_nScrnWidth = msg->GetScreenWidth();
  m_nScrnHeight = msg->GetScreenHeight();
  m_nBoundHeight = msg->GetBoundaryHeight();
  const int bezW = msg->GetBezelWidth();
  const int bezH = msg->GetBezelHeight();
  // A wall without columns or rows, or a screen no wider than its bezels, gives no bezel
  // in pixels rather than a division by zero.
  const int mmScrnWidth = m_nColumns > 0 ? m_nBoundWidth / m_nColumns - 2 * bezW : 0;
  const int mmScrnHeight = m_nRows > 0 ? m_nBoundHeight / m_nRows - 2 * bezH : 0;
  m_fBezWidth = mmScrnWidth != 0 ? static_cast<float>(m_nScrnWidth) * bezW / mmScrnWidth : 0.f;
  m_fBezHeight = mmScrnHeight != 0 ? static_cast<float>(m_nScrnHeight) * bezH / mmScrnHeight : 0.f;
  if (mmScrnWidth == 0 || mmScrnHeight == 0)
    plat::DebugPrintf("%s()-#%d: no screen size in the wall geometry [columns %d, rows %d]; bezels taken as 0\n", fn,
                      __LINE__, m_nColumns, m_nRows);
  plat::DebugPrintf(
      "\nTextSync::Load()-#%d: [m_fBezWidth=%.2f, m_fBezHeight=%.2f // nMmBezWidth=%d, nMmBezHeight=%d, "
      "nMmScrnWidth=%d, nMmScrnHeight=%d] \n",
      __LINE__, m_fBezWidth, m_fBezHeight, bezW, bezH, mmScrnWidth, mmScrnHeight);

  m_bShort = ticker->IsShortMessage();
  HRESULT hr;
  if (m_bShort) {
    hr = ticker->CreateMessage(m_wAlign, m_wDirection);
  } else {
    hr = ticker->CreateMessage(m_wAlign, m_wDirection, m_nScrnWidth);
    plat::DebugPrintf(
        "\nTextSync::Load()-#%d: [m_nBoundWidth = %d, m_nColumn = %d m_nRow = %d, m_nColumns = %d, m_nRows = %d] \n",
        __LINE__, m_nBoundWidth, m_nColumn, m_nRow, m_nColumns, m_nRows);
  }
  if (FAILED(hr)) {
    plat::DebugPrintf("%s()-#%d: Can't CREATE message texture. hr = 0x%x, RESOL[W: %d, H: %d] MESG[W: %d, H: %d]\n", fn,
                      __LINE__, static_cast<unsigned>(hr), m_nResolWidth, m_nResolHeight, ticker->GetMsgWidth(),
                      ticker->GetMsgHeight());
    return false;
  }

  plat::DebugPrintf("%s()-#%d: Creating background texture.\n", fn, __LINE__);
  if (msg->HasBkImage()) {
    std::string imageId, fileName;
    hr = S_OK;
    if (msg->GetBkImageID(imageId) <= 0) {
      if (msg->GetBkImageFilename(fileName) > 0) {
        std::optional<fs::path> path = ImagePath(plat::InstallDir() / "Template" / "General", fileName);
        if (!path) {
          plat::DebugPrintf("%s()-#%d: refused background image name [%s]: outside its folder\n", fn, __LINE__,
                            fileName.c_str());
        } else if (FAILED(hr = ticker->CreateImageBackground(m_nScrnWidth, path->string()))) {
          plat::DebugPrintf("%s()-#%d: Can't CREATE Image background\n", fn, __LINE__);
        }
      }
      plat::DebugPrintf("%s()-#%d: Can't GET Image ID\n", fn, __LINE__);
    } else if (msg->GetBkImageFilename(fileName) <= 0) {
      plat::DebugPrintf("%s()-#%d: Can't GET Image file name\n", fn, __LINE__);
    } else {
      std::optional<fs::path> dir = plat::ConfineName(plat::MapWindowsPath(m_repositoryFolder), imageId);
      std::optional<fs::path> path = dir ? ImagePath(*dir, fileName) : std::nullopt;
      if (m_repositoryFolder.empty() || !path) {
        plat::DebugPrintf("%s()-#%d: refused background image [%s/%s]: outside the repository folder\n", fn, __LINE__,
                          imageId.c_str(), fileName.c_str());
      } else if (FAILED(hr = ticker->CreateImageBackground(m_nScrnWidth, path->string()))) {
        plat::DebugPrintf("%s()-#%d: Can't CREATE Image background\n", fn, __LINE__);
      }
    }
    if (FAILED(hr)) return false;
  } else {
    if (msg->IsBgTransparency()) {
      uint16_t level = msg->GetBgTransparency();
      if (level == 0) {
        level = 100;
        plat::DebugPrintf("%s()-#%d: TRANSPARENCY LEVEL: [100]\n", fn, __LINE__);
      } else {
        plat::DebugPrintf("%s()-#%d: TRANSPARENCY LEVEL: [%d]\n", fn, __LINE__, level);
      }
      ticker->SetBgTransparency(true);
      ticker->SetBgTransparency(level);
    }
    if (FAILED(ticker->SetBkColor(msg->GetBkColor()))) {
      plat::DebugPrintf("%s()-#%d: Can't SET background color\n", fn, __LINE__);
      return false;
    }
    if (ticker->CreateColorBackground(m_nScrnWidth) != S_OK) {
      plat::DebugPrintf("%s()-#%d: Can't CREATE Colored background\n", fn, __LINE__);
      return false;
    }
  }
  m_dwMsgDuration = msg->GetDuration();
  m_pTicker = std::move(ticker);
  return true;
}

bool TextSync::SetOutputRect() {
  // Taken here as well: the poll thread reads the geometry this sets.
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return SetOutputRectLocked();
}

bool TextSync::SetOutputRectLocked() {
  const char* fn = "TextSync::SetOutputRect";
  if (m_pBuilder == nullptr) {
    plat::DebugPrintf("%s()-#%d: NULL Media Builder\n", fn, __LINE__);
    return false;
  }
  if (!m_pTicker) {
    plat::DebugPrintf("%s()-#%d: NULL Text Instance\n", fn, __LINE__);
    return false;
  }
  if (m_nScrnWidth <= 0 || m_nScrnHeight <= 0) {
    plat::DebugPrintf("%s()-#%d: no screen size in the message [%d x %d]\n", fn, __LINE__, m_nScrnWidth, m_nScrnHeight);
    return false;
  }
  if (!m_bShort) {
    const float b2 = 2.f * m_fBezWidth;
    if (m_wDirection == kLeft) {
      const int n = m_nColumns - m_nColumn - 1;
      m_nDeviat = static_cast<int>(b2 * n) + m_nScrnWidth * n;
      m_nLeft = static_cast<int>(b2 * m_nColumn) + m_nColumn * m_nScrnWidth;
      plat::DebugPrintf("\nTextSync::SetOutputRect()-#%d: LEFT : 1. [m_nColumn = %d, m_nDeviat = %d, m_nLeft = %d nNum = %d] \n",
                        __LINE__, m_nColumn, m_nDeviat, m_nLeft, n);
    } else if (m_wDirection == kRight) {
      m_nDeviat = static_cast<int>(b2 * m_nColumn) + m_nColumn * m_nScrnWidth;
      plat::DebugPrintf("\nTextSync::SetOutputRect()-#%d: RIGHT: 2.[m_nColumn = %d, m_nDeviat = %d, m_fBezWidth = %.2f] \n",
                        __LINE__, m_nColumn, m_nDeviat, m_fBezWidth);
    } else {
      m_nDeviat = -(static_cast<int>(b2 * m_nColumn) + m_nColumn * m_nScrnWidth);
      plat::DebugPrintf(
          "\nTextSync::SetOutputRect()-#%d: UP/DOWN/NODIRECTION: 3. [m_nColumn = %d, m_nDeviat = %d, m_fBezWidth = %.2f, "
          "m_nScrnWidth = %d, m_nScrnHeight = %d] \n",
          __LINE__, m_nColumn, m_nDeviat, m_fBezWidth, m_nScrnWidth, m_nScrnHeight);
    }
  }
  TlRtTextMessage* msg = m_pContent ? m_pContent->GetCurrentTextMessage() : nullptr;
  if (msg == nullptr) {
    plat::DebugPrintf("%s()-#%d: No Text Message\n", fn, __LINE__);
    return false;
  }
  const float sx = msg->GetSourcePositionX(), sy = msg->GetSourcePositionY();
  const float sw = msg->GetSourceWidth(), sh = msg->GetSourceHeight();
  const float dx = static_cast<float>(msg->GetDestinationPositionX()) / m_nScrnWidth;
  const float dy = static_cast<float>(msg->GetDestinationPositionY()) / m_nScrnHeight;
  const float dw = static_cast<float>(msg->GetDestinationWidth()) / m_nScrnWidth;
  const float dh = static_cast<float>(msg->GetDestinationHeight()) / m_nScrnHeight;
  plat::DebugPrintf(
      "%s()-#%d: MESSAGE POSITION fSrc[X=%.5f, Y=%.5f, W=%.5f, H=%.5f] fDst[X=%.5f, Y=%.5f, W=%.5f, H=%.5f]\n", fn,
      __LINE__, sx, sy, sw, sh, dx, dy, dw, dh);
  HRESULT hr = m_pTicker->SetBackgroundPosition(sx, sy, sw, sh, dx, dy, dw, dh, m_nScrnWidth, m_nScrnHeight);
  if (FAILED(hr)) {
    plat::DebugPrintf("%s()-#%d: ERROR in SetBackgroundPosition(), hr = 0x%x\n", fn, __LINE__,
                      static_cast<unsigned>(hr));
    return false;
  }
  if (m_bShort) {
    plat::DebugPrintf("%s()-#%d: SHORT MESSAGE.\n", fn, __LINE__);
    hr = m_pTicker->SetMessagePosition(sx, sy, sw, sh, dx, dy, dw, dh, m_nScrnWidth, m_nScrnHeight);
    if (FAILED(hr)) {
      plat::DebugPrintf("%s()-#%d: Can't SET Message position\n", fn, __LINE__);
    } else if (m_wDirection != 0) {
      switch (m_wDirection) {
        case kLeft: m_pTicker->Move(1.f, 0.f); break;
        case kRight: m_pTicker->Move(-1.f, 0.f); break;
        case kUp: m_pTicker->Move(0.f, 1.f); break;
        case kDown: m_pTicker->Move(0.f, -1.f); break;
        default: break;
      }
      m_nCrawlCnt = 0;
    }
    return !FAILED(hr);
  }
  plat::DebugPrintf("%s()-#%d: LONG MESSAGE.\n [fDstX=%.5f, fDstY=%.5f, fDstWidth=%.5f, fDstHeight=%.5f] \n", fn,
                    __LINE__, dx, dy, dw, dh);
  hr = m_pTicker->SetMessagePosition(0.f, sy, 1.f, sh, dx, dy, dw, dh, m_nScrnWidth, m_nScrnHeight);
  if (FAILED(hr)) {
    plat::DebugPrintf("%s()-#%d: ERROR in SetMessagePosition(), hr = 0x%x\n", fn, __LINE__, static_cast<unsigned>(hr));
    return false;
  }
  m_nMsgWidth = m_pTicker->GetMsgWidth();
  m_nMsgHeight = m_pTicker->GetMsgHeight();
  switch (m_wDirection) {
    case kLeft:
      m_nPosCnt = m_nDeviat + m_nScrnWidth;
      m_nAbsPosCnt = m_nScrnWidth;
      plat::DebugPrintf("%s()-#%d: LEFT [m_nMsgWidth=%d, m_nPosCnt=%d, m_nDeviat=%d, m_nAbsPosCnt=%d] \n", fn, __LINE__,
                        m_nMsgWidth, m_nPosCnt, m_nDeviat, m_nAbsPosCnt);
      break;
    case kRight:
      m_nPosCnt = -m_nDeviat - m_nMsgWidth;
      m_nAbsPosCnt = -m_nMsgWidth;
      plat::DebugPrintf("%s()-#%d: RIGHT [m_nMsgWidth=%d, m_nPosCnt=%d, m_nDeviat=%d, m_nAbsPosCnt=%d] \n", fn,
                        __LINE__, m_nMsgWidth, m_nPosCnt, m_nDeviat, m_nAbsPosCnt);
      break;
    case kUp:
      m_nPosCnt = m_nAbsPosCnt = m_nMsgHeight;
      plat::DebugPrintf("%s()-#%d: UP [m_nMsgWidth=%d, m_nPosCnt =%d, m_nAbsPosCnt=%d] \n", fn, __LINE__, m_nMsgWidth,
                        m_nPosCnt, m_nAbsPosCnt);
      break;
    case kDown:
      m_nPosCnt = m_nAbsPosCnt = -m_nMsgHeight;
      plat::DebugPrintf("%s()-#%d: DOWN [m_nMsgWidth=%d, m_nPosCnt =%d, m_nAbsPosCnt=%d] \n", fn, __LINE__,
                        m_nMsgWidth, m_nPosCnt, m_nAbsPosCnt);
      break;
    default:
      m_nPosCnt = 0;
      plat::DebugPrintf("%s()-#%d: NO DIRECTION [m_nMsgWidth=%d, m_nPosCnt=%d] \n", fn, __LINE__, m_nMsgWidth, m_nPosCnt);
      break;
  }
  if (m_wDirection == kLeft || m_wDirection == kRight) {
    plat::DebugPrintf(
        "%s()-#%d: MOVE LEFT/RIGHT [m_nDeviat=%d, m_nPosCnt=%d, m_nScrnWidth=%d, m_nMsgHeight=%d, m_nMsgWidth=%d] \n", fn,
        __LINE__, m_nDeviat, m_nPosCnt, m_nScrnWidth, m_nMsgHeight, m_nMsgWidth);
    hr = m_pTicker->Move(m_nPosCnt, 0, m_nScrnWidth, m_nMsgHeight, 0, 0);
  } else {
    int xdiff = 0;
    if (m_wAlign == 16)
      xdiff = (m_nMsgWidth - m_nResolWidth) / 2;
    else if (m_wAlign == 256)
      xdiff = m_nMsgWidth - m_nResolWidth;
    m_nDeviat -= xdiff;
    plat::DebugPrintf(
        "%s()-#%d: MOVE UP/DOWN/NODIR [m_nDeviat=%d, m_nPosCnt=%d, m_nScrnWidth=%d, m_nMsgHeight=%d, m_nMsgWidth=%d, "
        "xdiff=%d] \n",
        fn, __LINE__, m_nDeviat, m_nPosCnt, m_nScrnWidth, m_nMsgHeight, m_nMsgWidth, xdiff);
    hr = m_pTicker->Move(m_nDeviat, m_nPosCnt, m_nScrnWidth, m_nMsgHeight, 0, 0);
  }
  m_nCrawlCnt = 0;
  plat::DebugPrintf("%s()-#%d: MSG W[%d], m_nPosCnt[%d] SCRN W[%d] MSG H[%d]\n", fn, __LINE__, m_nMsgWidth, m_nPosCnt,
                    m_nScrnWidth, m_nMsgHeight);
  if (FAILED(hr))
    plat::DebugPrintf("%s()-#%d: ERROR in Move(), hr = 0x%x\n", fn, __LINE__, static_cast<unsigned>(hr));
  return !FAILED(hr);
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
  const int period = m_crawlPeriod.load();
  // Setting a period also wakes the thread; polls by hand leave it asleep.
  if (period >= 0) m_pPollThread->SetPollingTime(period);
  plat::DebugPrintf("TextSync::Play()-#%d: DIRECT: 0x%04X, PLAYING: %d, DURATION: %u, PLAY TIME: %u, POLLING: %d\n",
                    __LINE__, m_wDirection, playing ? 1 : 0, m_dwMsgDuration, m_dwPlayTime, period);
  return true;
}

uint32_t TextSync::PollHandler() {
  graphsmith::MediaBuilder* redraw = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const uint32_t count = NextPollCount();
    if (m_state == kIdle || m_state == kStoppedEarly) return 0;
    const uint32_t now = Now();
    if (m_state == kPlaying) {
      if (m_dwPlayStart != 0 && now - m_dwPlayStart >= m_dwPlayTime) {
        m_state = kCompleting;
        plat::DebugPrintf("============ TextSync::PollHandler()-#%d: COMPLETING, m_state=%d \n", __LINE__, m_state);
      }
      if (m_state != kCompleting && m_dwMsgStart != 0 && now - m_dwMsgStart >= m_dwMsgDuration) {
        m_state = kCompleting;
        plat::DebugPrintf("TextSync::PollHandler()-#%d: STOPPING\n", __LINE__);
      }
    }
    if (m_wDirection == 0) {
      if (count % 200 == 0) plat::DebugPrintf("TextSync::PollHandler()-#%d: NO MOVE\n", __LINE__);
      return 0;
    }
    if (!m_pTicker) {
      plat::DebugPrintf("TextSync::PollHandler()-#%d: NULL TEXT\n", __LINE__);
      return 0;
    }
    bool moved = true;
    if (m_bShort) {
      const float f = m_fSpeed;
      const float b = m_nCrawlCnt * f;
      switch (m_wDirection) {
        case kLeft: m_pTicker->Move(-f, 0.f); break;
        case kRight: m_pTicker->Move(f, 0.f); break;
        case kUp: m_pTicker->Move(0.f, -f); break;
        case kDown: m_pTicker->Move(0.f, f); break;
        default: break;
      }
      if (!m_bWrapDone && b > 1.f) m_pTicker->SetWrap(&m_bWrapDone);
      if (count % 100 == 0)
        plat::DebugPrintf("TextSync::PollHandler()-#%d: TEXT WRAP [%d], MOVE POS[%d * %.5f = %.5f]\n", __LINE__,
                          m_bWrapDone ? 1 : 0, m_nCrawlCnt, f, b);
    } else {
      switch (m_wDirection) {
        case kLeft:
          if (m_nPosCnt > -(m_nMsgWidth + m_nLeft)) {
            m_nPosCnt -= m_nStep;
          } else {
            m_nPosCnt = m_nScrnWidth + m_nDeviat;
            plat::DebugPrintf("PollHandler()-#%d LEFT: REPOSITION [m_nPosCnt=%d, m_nLeft=%d] \n", __LINE__, m_nPosCnt,
                              m_nLeft);
          }
          m_nAbsPosCnt = m_nPosCnt - m_nDeviat;
          break;
        case kRight:
          if (m_nPosCnt > m_nResolWidth - m_nDeviat) {
            m_nPosCnt = -(m_nMsgWidth + m_nDeviat);
            plat::DebugPrintf("PollHandler()-#%d RIGHT: REPOSITION [m_nPosCnt=%d, m_nResolWidth=%d] \n", __LINE__,
                              m_nPosCnt, m_nResolWidth);
          } else {
            m_nPosCnt += m_nStep;
          }
          m_nAbsPosCnt = m_nPosCnt + m_nDeviat;
          break;
        case kUp:
          if (m_nPosCnt > -m_nMsgHeight) {
            m_nPosCnt -= m_nStep;
          } else {
            m_nPosCnt = m_nMsgHeight;
            plat::DebugPrintf(
                "PollHandler()-#%d UP: REPOSITION [m_nPosCnt=%d, m_nMsgHeight=%d m_nStep=%d, m_nCrawlCnt=%d, nNewPos=%d] \n",
                __LINE__, m_nPosCnt, m_nMsgHeight, m_nStep, m_nCrawlCnt, m_nPosCnt);
          }
          m_nAbsPosCnt = m_nPosCnt;
          break;
        case kDown:
          if (m_nPosCnt < m_nMsgHeight) {
            m_nPosCnt += m_nStep;
          } else {
            m_nPosCnt = -m_nMsgHeight;
            plat::DebugPrintf(
                "PollHandler()-#%d DOWN: REPOSITION [m_nPosCnt=%d, m_nMsgHeight=%d m_nStep=%d, m_nCrawlCnt=%d, "
                "nNewPos=%d] \n",
                __LINE__, m_nPosCnt, m_nMsgHeight, m_nStep, m_nCrawlCnt, m_nPosCnt);
          }
          m_nAbsPosCnt = m_nPosCnt;
          break;
        default: break;
      }
      HRESULT hr = (m_wDirection == kLeft || m_wDirection == kRight)
                       ? m_pTicker->Move(m_nPosCnt, 0, m_nScrnWidth, m_nMsgHeight, 0, 0)
                       : m_pTicker->Move(m_nDeviat, m_nPosCnt, m_nScrnWidth, m_nMsgHeight, 0, 0);
      if (FAILED(hr)) {
        plat::DebugPrintf("TextSync::PollHandler()-#%d: ERROR in Move(), hr = 0x%x\n", __LINE__,
                          static_cast<unsigned>(hr));
        moved = false;
      } else if (count % 100 == 0) {
        plat::DebugPrintf("TextSync::PollHandler()-#%d: POS[m_nCrawlCnt= %d, m_nPosCnt= %d, m_nAbsPosCnt=%d]\n\n",
                          __LINE__, m_nCrawlCnt, m_nPosCnt, m_nAbsPosCnt);
      }
    }
    if (moved) ++m_nCrawlCnt;
    redraw = m_pBuilder;
  }
  // Outside the lock: the compositor composes a whole frame here.
  if (redraw != nullptr) {
    if (std::shared_ptr<graphsmith::IMultiVMR9Wizard> w = redraw->GetWizard()) w->Redraw();
  }
  return 0;
}

bool TextSync::ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int) {
  if (data == nullptr || len != static_cast<int>(wallsync::kSyncPacketSize) || (data[0] & 0x80) == 0) return false;
  const int16_t wall = static_cast<int16_t>(data[wallsync::kOffWallId] | (data[wallsync::kOffWallId + 1] << 8));
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    std::memcpy(m_lastPacket.data(), data, wallsync::kSyncPacketSize);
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

bool TextSync::SyncTextMessage(int32_t crawl, int32_t abs) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (crawl < 0) return false;
  if (abs > kMaxWallPixels || abs < -kMaxWallPixels) {
    plat::DebugPrintf("TextSync::SyncTextMessage()-#%d: drop text sync: position %d lies off any wall\n", __LINE__, abs);
    return false;
  }
  if (crawl < m_nCrawlCnt) {
    switch (m_wDirection) {
      case kLeft:
        if (abs > m_nAbsPosCnt) m_nPosCnt = abs + m_nDeviat;
        break;
      case kRight:
        if (abs < m_nAbsPosCnt) m_nPosCnt = abs - m_nDeviat;
        break;
      case kUp:
      case kDown: m_nPosCnt = abs; break;
      default: break;
    }
    m_nCrawlCnt = crawl;
    m_nAbsPosCnt = abs;
  }
  plat::DebugPrintf("TextSync::PlayNextMessage()-#%d: Sync Text Message...\n", __LINE__);
  return true;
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
    p.valueA = static_cast<uint32_t>(m_nCrawlCnt);
    p.valueB = static_cast<uint64_t>(static_cast<int64_t>(m_nAbsPosCnt));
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
#undef TS_GET

std::string TextSync::GetCurrentMessageID() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  std::string id;
  if (m_pContent)
    if (TlRtTextMessage* m = m_pContent->GetCurrentTextMessage()) m->GetID(id);
  return id;
}
