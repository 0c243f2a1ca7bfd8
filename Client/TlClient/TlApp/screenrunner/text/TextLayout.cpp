// The ticker's message on this PC's share of the wall: the overlay made for it and where
// it starts.
#include <filesystem>

#include <graphsmith/MediaBuilder.h>
#include <graphsmith/TickText.h>
#include <platform/DebugOut.h>
#include <platform/Paths.h>

#include "text/TextSync.h"

namespace fs = std::filesystem;

namespace {

// The background image path below base, the name confined to that folder; nullopt for a
// name that would leave it.
std::optional<fs::path> ImagePath(const fs::path& base, std::string_view name) {
  // The parent folder of the confined path is searched without regard to letter case, since a name
  // written for Windows may differ in case from the file on disk. With no match the path goes back
  // as named, and the caller's attempt to create the image decides.
  std::optional<fs::path> p = plat::ConfineName(base, name);
  if (!p) return std::nullopt;
  if (std::optional<fs::path> real = plat::FindNoCase(p->parent_path(), p->filename().string())) return real;
  return p;
}

}  // namespace

// Takes the lock that PollHandler also holds while it reads the step, the direction and the
// ticker, so that a poll cannot see half of a new message.
bool TextSync::Load() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return LoadLocked();
}

// Needs m_lock held. The new ticker is built in a local and reaches m_pTicker only at the end, so
// an early return destroys a half-built one. The direction, step and wall geometry are written on
// the way, however, so after a failure they may belong to the message that did not load.
// SetOutputRectLocked must follow before the message has a start position.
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
  // The old ticker goes before a layer is asked for the new one. The checks above come first, so a
  // message without font or text leaves the old ticker in place.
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
  // Without a render engine the device stays null, and the test below turns that into a failed
  // load.
  if (engine) engine->GetDevice(&device);
  engine.reset();
  if (!device || FAILED(ticker->SetTMLayer(m_pBuilder->GetWindow(), device, layer))) {
    plat::DebugPrintf("%s()-#%d: Can't set d3d device info.\n", fn, __LINE__);
    return false;
  }
  // One is taken off for the local reference held here, so the log shows how many others hold the
  // layer. The local one is dropped right after.
  plat::DebugPrintf("%s()-#%d: REF COUNT [%d]\n", fn, __LINE__, static_cast<int>(layer.use_count() - 1));
  layer.reset();

  // The style is a bit set: 1 bold, 2 italic, 4 underline. Bold and underlined gives 5.
  uint16_t style = 0;
  if (msg->IsBold()) style |= 1;
  if (msg->IsItalic()) style |= 2;
  if (msg->IsUnderline()) style |= 4;
  if (FAILED(ticker->SetFont(fontName, msg->GetFontSize(), style, msg->GetFontColor()))) {
    plat::DebugPrintf("%s()-#%d: Can't SET font info.\n", fn, __LINE__);
    return false;
  }

  // Two measures of speed are set because the message is not yet known to be short or long:
  // m_nStep is pixels per crawl step for a long one, m_fSpeed a fraction of the message's length
  // for a short one. Speed 256 is the fastest, 16 the middle, and every other value falls to the
  // slowest. At 0.002 a short message crawls its own length in 500 steps.
  m_wDirection = msg->GetCrawlDirection();
  const uint16_t speed = msg->GetCrawlSpeed();
  if (m_wDirection == kLeft || m_wDirection == kRight) {
    m_nStep = speed == 256 ? 12 : speed == 16 ? 8 : 4;
    m_fSpeed = speed == 256 ? 0.002f : speed == 16 ? 0.001f : 0.0005f;
  } else if (m_wDirection == kUp || m_wDirection == kDown) {
    m_nStep = speed == 256 ? 8 : speed == 16 ? 5 : 3;
    m_fSpeed = speed == 256 ? 0.02f : speed == 16 ? 0.01f : 0.005f;
  }
  // A message that crawls sideways takes alignment 1 whatever it asks for; the alignment counts
  // only for vertical and standing messages, where SetOutputRectLocked shifts the text by it.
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
  // Bezels come in the unit of the wall's boundary and are turned into pixels through the visible
  // width of one screen. With a boundary of 3880 over 4 columns and a bezel of 5, a screen shows
  // 970 - 10 = 960; at 1920 pixels the bezel is 1920 * 5 / 960 = 10 pixels. The positions of a
  // long message count these pixels, so that it passes behind the frames.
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

  // Asked once the font, text and width are set. The answer selects the whole path from here on: a
  // short message is moved by fractions and wrapped, a long one by pixels in laps, and only the
  // long one is created with the screen width.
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
  // An image with an ID lies in the repository folder under that ID, one without an ID among the
  // installed general templates. A name that is refused or missing leaves hr at success, so the
  // message still loads without its image; only an image that was tried and could not be created
  // fails the load.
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
      // An empty repository folder is refused as well, since it names no folder to confine the
      // image to.
      if (m_repositoryFolder.empty() || !path) {
        plat::DebugPrintf("%s()-#%d: refused background image [%s/%s]: outside the repository folder\n", fn, __LINE__,
                          imageId.c_str(), fileName.c_str());
      } else if (FAILED(hr = ticker->CreateImageBackground(m_nScrnWidth, path->string()))) {
        plat::DebugPrintf("%s()-#%d: Can't CREATE Image background\n", fn, __LINE__);
      }
    }
    if (FAILED(hr)) return false;
  } else {
    // Transparency switched on with level 0 is taken as level 100, so the flag alone is enough to
    // ask for it.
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
    // Stricter than FAILED: a success code other than S_OK also ends the load here.
    if (ticker->CreateColorBackground(m_nScrnWidth) != S_OK) {
      plat::DebugPrintf("%s()-#%d: Can't CREATE Colored background\n", fn, __LINE__);
      return false;
    }
  }
  // In milliseconds, as PollHandler compares it with the time since the message began. Handing
  // over the ticker comes last, because a poll takes a non-null m_pTicker as something it may
  // move.
  m_dwMsgDuration = msg->GetDuration();
  m_pTicker = std::move(ticker);
  return true;
}

bool TextSync::SetOutputRect() {
  // Taken here as well: the poll thread reads the geometry this sets.
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return SetOutputRectLocked();
}

// Needs m_lock held and a ticker from LoadLocked. It works out where this screen lies on the wall,
// places background and text, and leaves the crawl at step 0 with the start position from which
// CrawlPositionAt reckons every later step.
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
  // Both sizes divide the destination rectangle further down.
  if (m_nScrnWidth <= 0 || m_nScrnHeight <= 0) {
    plat::DebugPrintf("%s()-#%d: no screen size in the message [%d x %d]\n", fn, __LINE__, m_nScrnWidth, m_nScrnHeight);
    return false;
  }
  // m_nDeviat is the distance in pixels between this screen and the wall edge where the message
  // enters, bezels included. The bezel part is multiplied out before it is cut to an integer, so
  // the lost fraction does not grow with the columns: 20.8 * 3 gives 62, not 60. SetCrawlCycle
  // reckons the wall in the same way; the two must stay alike.
  if (!m_bShort) {
    const float b2 = 2.f * m_fBezWidth;
    if (m_wDirection == kLeft) {
      // Columns to the right of this one, as a leftward message enters there. On 4 columns of 1920
      // pixels with 10 pixel bezels, column 1 has n = 2, m_nDeviat = 40 + 3840 = 3880 and m_nLeft
      // = 20 + 1920 = 1940.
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
      // Negative, because the text is pulled left by all that lies on the columns before this one:
      // column 1 of the same wall gets -1940 and so shows its own slice of the text.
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
  // The message gives its destination in pixels of this screen, while the ticker is given
  // fractions of it: a strip 216 high on a 1080 screen becomes 0.2.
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
    } else {
      // Placing the message sets the layer's offset back to 0.
      m_fOffX = m_fOffY = 0.f;
      // The start is one whole message length away, on the side the text comes from: a leftward
      // message begins at 1 and its offset falls. MoveToCount adds the run of each step to this
      // start.
      m_fStartX = m_fStartY = 0.f;
      switch (m_wDirection) {
        case kLeft: m_fStartX = 1.f; break;
        case kRight: m_fStartX = -1.f; break;
        case kUp: m_fStartY = 1.f; break;
        case kDown: m_fStartY = -1.f; break;
        default: break;
      }
      if (m_wDirection != 0) {
        // The tracked offset changes only if the layer really moved. After a failed move it stays
        // 0 like the layer's own, and MoveToCount, which moves by the difference, makes up the
        // whole distance at the next step.
        if (SUCCEEDED(m_pTicker->Move(m_fStartX, m_fStartY))) {
          m_fOffX = m_fStartX;
          m_fOffY = m_fStartY;
        }
        m_nCrawlCnt = 0;
      }
    }
    return !FAILED(hr);
  }
  plat::DebugPrintf("%s()-#%d: LONG MESSAGE.\n [fDstX=%.5f, fDstY=%.5f, fDstWidth=%.5f, fDstHeight=%.5f] \n", fn,
                    __LINE__, dx, dy, dw, dh);
  // The source spans the full width here, whatever the message says, because the sideways place of
  // a long message comes from Move alone.
  hr = m_pTicker->SetMessagePosition(0.f, sy, 1.f, sh, dx, dy, dw, dh, m_nScrnWidth, m_nScrnHeight);
  if (FAILED(hr)) {
    plat::DebugPrintf("%s()-#%d: ERROR in SetMessagePosition(), hr = 0x%x\n", fn, __LINE__, static_cast<unsigned>(hr));
    return false;
  }
  m_nMsgWidth = m_pTicker->GetMsgWidth();
  m_nMsgHeight = m_pTicker->GetMsgHeight();
  switch (m_wDirection) {
    case kLeft:
      // The left edge of the text starts at the right edge of the wall, seen from this screen:
      // 3880 + 1920 = 5800 for column 1 above and 3860 for column 2, one screen and two bezels
      // less. m_nAbsPosCnt leaves out the screen's own place, so it is the same on PCs with equal
      // screens.
      m_nPosCnt = m_nDeviat + m_nScrnWidth;
      m_nAbsPosCnt = m_nScrnWidth;
      plat::DebugPrintf("%s()-#%d: LEFT [m_nMsgWidth=%d, m_nPosCnt=%d, m_nDeviat=%d, m_nAbsPosCnt=%d] \n", fn, __LINE__,
                        m_nMsgWidth, m_nPosCnt, m_nDeviat, m_nAbsPosCnt);
      break;
    case kRight:
      // The right edge of the text starts at the left edge of the wall. With m_nDeviat 1940 and a
      // text of 6000 pixels this is -7940, and the text must run 1940 pixels before it reaches
      // this screen.
      m_nPosCnt = -m_nDeviat - m_nMsgWidth;
      m_nAbsPosCnt = -m_nMsgWidth;
      plat::DebugPrintf("%s()-#%d: RIGHT [m_nMsgWidth=%d, m_nPosCnt=%d, m_nDeviat=%d, m_nAbsPosCnt=%d] \n", fn,
                        __LINE__, m_nMsgWidth, m_nPosCnt, m_nDeviat, m_nAbsPosCnt);
      break;
    case kUp:
      // Upward the text starts one message height below its place and ends one above it, downward
      // the reverse. That is the run of twice the height in SetCrawlCycle.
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
    // MoveToCount passes its arguments in this same order, with the running position as x for
    // sideways crawls and as y otherwise. A change here without one there would make the text jump
    // at the first step.
    hr = m_pTicker->Move(m_nPosCnt, 0, m_nScrnWidth, m_nMsgHeight, 0, 0);
  } else {
    int xdiff = 0;
    // Alignment 16 centres the text and 256 sets it to the right: with 6000 pixels of text over
    // 4000 the shift is 1000 or 2000. m_nDeviat is worked out afresh above on each call, so the
    // shift does not add up.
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
  // The lap can be counted only now that message size, step and geometry are known. For the 6000
  // pixel text on the wall above, a leftward lap runs 1920 + 6000 + 5820 = 13740 pixels, which at
  // 12 a step is 1145 steps and a cycle of 1146 with the start.
  m_nCrawlCnt = 0;
  m_nStartPos = m_nPosCnt;
  SetCrawlCycle();
  plat::DebugPrintf("%s()-#%d: MSG W[%d], m_nPosCnt[%d] SCRN W[%d] MSG H[%d]\n", fn, __LINE__, m_nMsgWidth, m_nPosCnt,
                    m_nScrnWidth, m_nMsgHeight);
  if (FAILED(hr))
    plat::DebugPrintf("%s()-#%d: ERROR in Move(), hr = 0x%x\n", fn, __LINE__, static_cast<unsigned>(hr));
  return !FAILED(hr);
}
