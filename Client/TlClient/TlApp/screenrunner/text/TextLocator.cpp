/*
 * Turns a ticker message into this PC's part of it and starts it at the point its start time calls
 * for. SetMSGData lays the message over the wall template, cuts it to the screen that the VMID
 * names and keeps the result as text content; it needs SetTemplateContent first. DisposeText finds
 * the message due now, hands the content to the TextSync, has it loaded, placed and played, and
 * then passes it to the caster. m_lock guards template and content, while the busy claim keeps
 * DisposeText and StopText from running into each other. The content is used up by a start, so
 * another start needs new content.
 */
#include "text/TextLocator.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include <layoutcore/TlRtMonitor.h>
#include <layoutcore/TlRtScene.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>

#include "text/TextSync.h"

namespace {

constexpr const char* kTextLocatorSource = "LayoutLocator";

// Macros rather than functions, so that __LINE__ is the caller's line.
#define TXT_LOG(fn, fmt, ...) \
  plat::LdLogWriter::Printf(kTextLocatorSource, __LINE__, 5, "%s-#%d: " fmt, fn, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// The macro itself supplies the line number for the first %d of the format; callers pass only what
// follows it.
#define TXT_LINE(fmt, ...) plat::LdLogWriter::Printf(kTextLocatorSource, __LINE__, 5, fmt, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The divisor of the wall height for a ticker size name; 0 for a name not in the table.
int SizeDivisor(std::string_view name) {
  // Copied because strcasecmp needs a terminated string, which a string_view does not promise.
  std::string n(name);
  if (strcasecmp(n.c_str(), "small") == 0) return 12;
  if (strcasecmp(n.c_str(), "medium") == 0) return 10;
  if (strcasecmp(n.c_str(), "large") == 0) return 8;
  return 0;
}

// Right and bottom lie just outside the rectangle, so two screens that only share an edge, such as
// 0 to 1920 and 1920 to 3840, have no common part.
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool Empty() const { return right <= left || bottom <= top; }
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

// Without a common part the result is all zeros, not a rectangle with negative sides.
Rect Intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (r.Empty()) return Rect{};
  return r;
}

}  // namespace

// Start times are compared with this clock, so they have to be in local time.
TextLocator::TextLocator() : m_now([] { return plat::GetLocalTime(); }) {}

TextLocator::~TextLocator() = default;

void TextLocator::SetCaster(std::function<void(TextSync*)> giveToCaster) { m_giveToCaster = std::move(giveToCaster); }

// Set both or neither: ClaimBusy and ReleaseBusy each look only at their own function, and a claim
// made through one means would be given back through the other.
void TextLocator::SetBusyClaim(std::function<bool()> claim, std::function<void()> release) {
  m_claim = std::move(claim);
  m_release = std::move(release);
}

void TextLocator::SetVMIDSource(std::function<std::string()> vmid) { m_vmid = std::move(vmid); }

void TextLocator::SetStatusFolderSource(std::function<std::string()> folder) { m_statusFolder = std::move(folder); }

// The caller keeps its content; a copy is made before the lock is taken, to hold it only for the
// swap. Null, or a copy that fails, leaves no template, and SetMSGData then refuses messages.
void TextLocator::SetTemplateContent(const TlRtContent* content) {
  std::unique_ptr<TlRtContent> copy;
  if (content != nullptr) {
    copy = std::make_unique<TlRtContent>();
    if (!copy->CloneFrom(*content)) copy.reset();
  }
  std::lock_guard<std::mutex> g(m_lock);
  m_pTltContent = std::move(copy);
}

void TextLocator::SetTextContent(std::unique_ptr<TlRtTextContent> content) {
  std::lock_guard<std::mutex> g(m_lock);
  m_pText = std::move(content);
}

bool TextLocator::HasTextContent() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_pText != nullptr;
}

// Moves the content out, so HasTextContent is false afterwards until new content is set.
std::unique_ptr<TlRtTextContent> TextLocator::TakeTextContent() {
  std::lock_guard<std::mutex> g(m_lock);
  return std::move(m_pText);
}

std::string TextLocator::GetStatusFolder() { return m_statusFolder ? m_statusFolder() : std::string(); }

// Never waits on the built-in flag: whoever finds it already set gets false and has to give up or
// try again later.
bool TextLocator::ClaimBusy() {
  if (m_claim) return m_claim();
  bool expected = false;
  return m_busy.compare_exchange_strong(expected, true);
}

void TextLocator::ReleaseBusy() {
  if (m_release)
    m_release();
  else
    m_busy.store(false);
}

void TextLocator::RemoveTicker() {
  if (TextSync* sync = m_pTxtSync.load()) sync->ReleaseTicker();
}

// Returns true only once the message plays and the caster has been given it. Failures before the
// content is moved out leave it in m_pText, so the call can be repeated; later ones have used it
// up and release the ticker.
bool TextLocator::DisposeText() {
  const char* fn = "LayoutLocator::DisposeText";
  TextSync* sync = m_pTxtSync.load();
  {
    // A first look, with the lock let go again so that it is not held during the claim. The
    // content may be taken meanwhile, which is why it is tested once more below.
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_pText) {
      TXT_LOG(fn, "m_pText == NULL, return false\n");
      return false;
    }
  }
  if (sync == nullptr) {
    TXT_LOG(fn, "m_pTxtSync == NULL, return false\n");
    return false;
  }
  if (!ClaimBusy()) {
    TXT_LOG(fn, "m_bBusy == 1, return false\n");
    return false;
  }
  // Gives the claim back on every return from here on. It is declared before the lock below and so
  // destroyed after it: m_lock is free again when the claim is released.
  struct Release {
    TextLocator* self;
    ~Release() { self->ReleaseBusy(); }
  } release{this};
  if (!m_giveToCaster) {
    TXT_LOG(fn, "m_pCaster == NULL, return false\n");
    return false;
  }
  std::unique_lock<std::mutex> g(m_lock);
  if (!m_pText) {
    TXT_LOG(fn, "m_pText == NULL, return false\n");
    return false;
  }
  plat::SystemTime start;
  if (!m_pText->GetStartTime(start)) {
    TXT_LOG(fn, "Failed to get StartTime, return false\n");
    return false;
  }
  const int count = m_pText->GetMessageSize();
  if (count <= 0) {
    // A text layout whose messages place no screen of this PC leaves it nothing to show.
    std::string id, vmid;
    m_pText->GetID(id);
    m_pText->GetVmID(vmid);
    TXT_LOG(fn, "No intersect section for ticker msg: text layout [%s] has no message for [%s]\n", id.c_str(),
            vmid.c_str());
    return false;
  }
  int64_t total = 0;
  for (int i = 0; i < count; ++i)
    if (TlRtTextMessage* m = m_pText->GetTextMessage(i)) total += m->GetDuration();

  plat::SystemTime now = m_now();
  plat::FileTime ftStart = 0, ftNow = 0;
  plat::SystemTimeToFileTime(start, ftStart);
  plat::SystemTimeToFileTime(now, ftNow);
  TXT_LINE("LayoutLocator::DisposeText()-#%d: Start Time [%d:%d:%d-%d:%d:%d] [%lld]\n", start.wYear, start.wMonth,
           start.wDay, start.wHour, start.wMinute, start.wSecond, static_cast<long long>(ftStart));
  TXT_LINE("LayoutLocator::DisposeText()-#%d: Current Time [%d:%d:%d-%d:%d:%d] [%lld]\n", now.wYear, now.wMonth,
           now.wDay, now.wHour, now.wMinute, now.wSecond, static_cast<long long>(ftNow));
  // File times count 100 ns units, so 10000 of them make a millisecond, the unit of the durations.
  // A start time still ahead counts as 0, and the first message then plays at once in full.
  int64_t elapsed = (static_cast<int64_t>(ftNow) - static_cast<int64_t>(ftStart)) / 10000;
  if (elapsed < 0) elapsed = 0;
  if (elapsed > total) {
    TXT_LINE("LayoutLocator::DisposeText()-#%d: Play Time has passed[%lld. %lld(%d)]\n", static_cast<long long>(elapsed),
             static_cast<long long>(total), count);
    return false;
  }
  // Takes off whole messages until the rest falls within one. With durations of 10000, 20000 and
  // 5000 and 15000 elapsed, the first leaves 5000, so index 1 is due with 15000 remaining. A rest
  // equal to the duration stays on that message, with 0 remaining.
  int64_t left = elapsed;
  int64_t remaining = 0;
  int index = 0;
  // elapsed <= total: one pass over the messages finds the due one.
  for (int tries = 0;; ++tries) {
    TlRtTextMessage* m = m_pText->GetTextMessage(index);
    if (m == nullptr || tries > count) {
      TXT_LINE("LayoutLocator::DisposeText()-#%d: Invalid Text Contents(Message[%d] is NULL).\n", index);
      return false;
    }
    const int64_t dur = m->GetDuration();
    TXT_LINE("LayoutLocator::DisposeText()-#%d: INDEX[%d] LEFT[%lld] CUR DUR[%lld]\n", index,
             static_cast<long long>(left), static_cast<long long>(dur));
    if (left <= dur) {
      remaining = dur - left;
      break;
    }
    left -= dur;
    index = (index + 1) % count;
  }
  if (!m_pText->SetCurrentTextMessage(index)) {
    TXT_LINE("LayoutLocator::DisposeText()-#%d: Invalid Message Position[%d/%d]\n", index, count);
    return false;
  }
  // From here the content belongs to this call. The lock is dropped so that loading textures does
  // not hold up other users of the template and content.
  std::unique_ptr<TlRtTextContent> text = std::move(m_pText);
  g.unlock();

  // The line given must hold exactly one %d, which the macro fills.
  auto fail = [&](const char* line) {
    TXT_LINE(line);
    sync->ReleaseTicker();
    return false;
  };
  // The order is fixed: Load reads the content, SetOutputRect needs the ticker and geometry from
  // Load, and the play time has to be known before Play. It covers the rest of all messages, 20000
  // in the example above, while Play gets the rest of the current one.
  if (!sync->SetContent(std::move(text))) return fail("LayoutLocator::DisposeText()-#%d:\t Can't SET Text Message Content.\n");
  if (!sync->Load()) return fail("LayoutLocator::DisposeText()-#%d:\t Can't LOAD Text Message.\n");
  if (!sync->SetOutputRect()) return fail("LayoutLocator::DisposeText()-#%d:\t Can't SET Output Rect.\n");
  sync->SetPlayTime(static_cast<uint32_t>(total - elapsed));
  if (!sync->Play(static_cast<uint32_t>(remaining)))
    return fail("LayoutLocator::DisposeText()-#%d:\t Can't PLAY Text Message.\n");
  TXT_LINE("LayoutLocator::DisposeText()-#%d: Play Success\n");
  m_giveToCaster(sync);
  return true;
}

// False means that another start or stop holds the claim and nothing was stopped. With no TextSync
// there is nothing to stop, and that counts as done.
bool TextLocator::StopText() {
  if (!ClaimBusy()) return false;
  if (TextSync* sync = m_pTxtSync.load()) sync->Stop();
  ReleaseBusy();
  return true;
}

// Replaces the content even when it then fails: after a refusal for the wall's size or a strip
// that misses this screen, m_pText stays without a message, and DisposeText finds nothing to show.
bool TextLocator::SetMSGData(const TickerMessage& in) {
  const char* fn = "LayoutLocator::SetMSGData";
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_pTltContent) {
    TXT_LOG(fn, "m_pTltContent is NULL\n");
    return false;
  }
  if (!m_pTltContent->IsRegularForm()) {
    TXT_LOG(fn, "Not in regular form\n");
    return false;
  }
  if (TextSync* sync = m_pTxtSync.load()) sync->ReleaseTicker();
  m_pText = std::make_unique<TlRtTextContent>();
  m_pText->SetID(in.id);
  m_pText->SetVersion(std::to_string(in.version));
  m_pText->SetStartTime(in.startTime);
  const std::string vmid = m_vmid ? m_vmid() : std::string();
  m_pText->SetVmID(vmid);

  auto msg = std::make_unique<TlRtTextMessage>();
  msg->SetID(in.id);
  msg->SetVersion(std::to_string(in.version));
  msg->SetText(in.text);
  msg->SetFontName(in.fontName);
  msg->SetFontSize(in.fontSize);
  msg->SetFontStyle(in.fontStyle);
  msg->SetFontColor(in.fontColor);
  msg->SetBkColor(in.bkColor);
  if (!in.bkImageFile.empty()) msg->SetBkImageFilename(in.bkImageFile);
  // A level of 0 must leave the flag off here, because Load reads a set flag with level 0 as 100.
  if (in.bgTransparency != 0) {
    msg->SetBgTransparency(true);
    msg->SetBgTransparency(static_cast<unsigned short>(in.bgTransparency));
  }
  msg->SetPosition(in.position);
  msg->SetCrawlDirection(in.direction);
  msg->SetCrawlSpeed(in.speed);
  msg->SetDuration(in.durationSec * 1000u);

  TlRtMonitor* monitor = m_pTltContent->GetMonitor();
  TlRtMonitorModel* model = monitor ? monitor->GetModel() : nullptr;
  TlRtScene* scene = m_pTltContent->GetSceneAt(0);
  TlRtScreen* screen = scene ? scene->GetScreen(0) : nullptr;
  if (model == nullptr || screen == nullptr) {
    TXT_LOG(fn, "the wall template has no monitor model or no first screen\n");
    return false;
  }
  const int R = m_pTltContent->GetTLRowSize();
  const int C = m_pTltContent->GetTLColSize();
  const int W = model->GetResolutionWidth();
  const int H = model->GetResolutionHeight();
  // R divides the PC's number below, and sizes of 0 would leave no wall to cut from.
  if (R <= 0 || C <= 0 || W <= 0 || H <= 0) {
    TXT_LOG(fn, "the wall template has no wall size [rows %d, columns %d, resolution %d x %d]\n", R, C, W, H);
    return false;
  }
  // The number left after taking out V and M counts down the columns, from 0: with 2 rows, VM05 is
  // column 5 / 2 = 2, row 5 % 2 = 1. An ID without digits gives 0, the first screen. A number past
  // the last column is not caught here, but its screen lies beside the strip and the cut below
  // comes out empty.
  std::string digits;
  for (char c : vmid)
    if (c != 'V' && c != 'M') digits.push_back(c);
  const int n = std::atoi(digits.c_str());
  const int column = n / R, row = n % R;
  TXT_LINE("LayoutLocator::SetMSGData()-#%d: My Position: [%d, %d]\n", column, row);

  // The strip's height is a share of the wall's, in pixels: 2 rows of 1080 and medium give 216. At
  // the top it covers 0 to 216, in the middle 972 to 1188 across both rows, and at the bottom 1944
  // to 2160. An unknown size name gives height 0, which is refused as an empty cut.
  const int div = SizeDivisor(in.sizeName);
  const int m = div != 0 ? R * H / div : 0;
  const int WW = C * W, WH = R * H;
  Rect msgRect;
  if (in.position == 1) {
    msgRect = {0, 0, WW, m};
  } else if (in.position == 16) {
    msgRect = {0, WH / 2 - m / 2, WW, m / 2 + WH / 2};
  } else {
    msgRect = {0, WH - m, WW, WH};
  }
  if (in.position == 16) {
    msg->SetSourcePositionX(screen->GetSourcePositionX());
    msg->SetSourcePositionY(screen->GetSourcePositionY());
    msg->SetSourceWidth(screen->GetSourceWidth());
    msg->SetSourceHeight(screen->GetSourceHeight());
  } else {
    msg->SetSourcePositionX(0);
    msg->SetSourcePositionY(0);
    msg->SetSourceWidth(1);
    msg->SetSourceHeight(1);
  }
  const Rect mine{column * W, row * H, (column + 1) * W, (row + 1) * H};
  TXT_LINE("LayoutLocator::SetMSGData()-#%d: Msg Rect: [%d, %d][%d, %d], My Rect[%d, %d][%d, %d]\n", msgRect.left,
           msgRect.top, msgRect.right, msgRect.bottom, mine.left, mine.top, mine.right, mine.bottom);
  // For the middle strip above, row 0 keeps 972 to 1080 and row 1 keeps 1080 to 1188, 108 pixels
  // each.
  const Rect cut = Intersect(msgRect, mine);
  if (cut.Empty()) {
    TXT_LOG(fn, "No intersect section for ticker msg\n");
    return false;
  }
  msg->SetAlign(std::string_view("Left"));
  msg->SetBezelWidth(model->GetBezelWidth());
  msg->SetBezelHeight(model->GetBezelHeight());
  const int panelW = model->GetPanelWidth(), panelH = model->GetPanelHeight();
  TXT_LINE("LayoutLocator::SetMSGData()-#%d: nResolWidth: [%d], MSG Width: [%d], nPanelWidth: [%d]\n", W,
           msgRect.Width(), panelW);
  // A panel size of 0 gives 0 rather than a division by zero. The strip spans the whole wall, so
  // the width of the cut is always one full screen.
  msg->SetResolutionWidth(panelW != 0 ? cut.Width() * W / panelW : 0);
  msg->SetResolutionHeight(panelH != 0 ? cut.Height() * H / panelH : 0);
  msg->SetScreenWidth(W);
  msg->SetScreenHeight(H);
  msg->SetWallColumns(C);
  msg->SetWallRows(R);
  // Load works out the bezel's pixels from this boundary and the bezel sizes set above, so they
  // must be in one unit.
  const RtSize bound = m_pTltContent->GetBoundary();
  msg->SetBoundaryWidth(bound.cx);
  msg->SetBoundaryHeight(bound.cy);
  msg->SetDestinationWidth(cut.Width());
  msg->SetDestinationHeight(cut.Height());
  // Turned from wall pixels into pixels of this screen, as SetOutputRect expects: the lower half
  // of the middle strip starts at 1080 - 1080 = 0 on row 1.
  msg->SetDestinationPositionX(cut.left - column * W);
  msg->SetDestinationPositionY(cut.top - row * H);
  msg->SetRow(row);
  msg->SetColumn(column);
  if (m_pText->AddTextMessage(std::move(msg)) <= 0) {
    TXT_LINE("LayoutLocator::SetMSGData()-#%d: Failed to add text message\n");
    return false;
  }
  return true;
}

// The result is the strip's height in the unit of the wall's boundary, not in pixels: a boundary
// 1200 high and medium give 120. An unknown size name gives 0, a missing template -1.
int TextLocator::CalcFontSize(std::string_view sizeName, std::string_view) {
  const char* fn = "LayoutLocator::CalcFontSize";
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_pTltContent) {
    TXT_LOG(fn, "m_pTltContent is NULL\n");
    return -1;
  }
  const int R = m_pTltContent->GetTLRowSize();
  const int C = m_pTltContent->GetTLColSize();
  TlRtMonitor* monitor = m_pTltContent->GetMonitor();
  TlRtMonitorModel* model = monitor ? monitor->GetModel() : nullptr;
  const int H = model ? model->GetResolutionHeight() : 0;
  const int BH = m_pTltContent->GetBoundary().cy;
  const int div = SizeDivisor(sizeName);
  const int height = div != 0 ? BH / div : 0;
  const int resol = div != 0 ? R * H / div : 0;
  const int startFont = div != 0 ? height - 20 : 24;
  TXT_LINE("LayoutLocator::CalcFontSize()-#%d: Matrix [%d, %d], iMessageHeight [%d], iMessageHResol [%d], iFontSize [%d]\n",
           C, R, height, resol, startFont);
  return height;
}
