/*
 * Keeps overlay state that one thread sets and another reads while drawing. Setters check their
 * arguments before taking the layer's mutex, so a refused call leaves the earlier state in place.
 * Snapshot copies the drawing state under that mutex, and its shared pointers keep the textures
 * alive after a setter replaces them. Message pixels may instead come from a large bitmap, from
 * which FillWindow copies the visible window; a version number tells the reader when that window
 * may have changed.
 */
#include "Layers.h"

#include <platform/DebugOut.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace graphsmith {

// The finite test matters for infinite edges, which could pass the comparisons. Empty and mirrored
// rectangles fail, but values outside 0..1 are accepted.
bool ValidRect(const _NORMALIZEDRECT& r) {
  return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) && std::isfinite(r.bottom) &&
         r.left < r.right && r.top < r.bottom;
}

namespace {

HRESULT MakeRect(float srcLeft, float srcTop, float srcRight, float srcBottom, float x, float y, float width,
                 float height, LayerRect* out) {
  LayerRect r;
  r.src = {srcLeft, srcTop, srcRight, srcBottom};
  r.dst = {x, y, x + width, y + height};
  // The sums are checked, not the sizes: a zero or negative width fails, and so does one so small
  // that adding it to x changes nothing.
  if (!ValidRect(r.src) || !ValidRect(r.dst)) return E_INVALIDARG;
  *out = r;
  return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------

HRESULT TMLayer::SetMsgTexture(std::shared_ptr<Texture> texture) {
  if (!texture) return E_POINTER;
  std::lock_guard l(m_);
  msg_ = std::move(texture);
  // Counted even though the bitmap is unchanged, because a replaced texture does not hold the
  // pixels written to the previous one.
  ++bmpVersion_;
  return S_OK;
}

HRESULT TMLayer::SetMsgBitmap(int width, int height, std::vector<uint8_t> pixels) {
  // Dividing avoids overflow in width * height * 4. For 100x10, 3999 bytes give 999 pixels and 9
  // full rows, so the bitmap is refused; surplus bytes are accepted.
  if (width < 1 || height < 1 || pixels.size() / 4 / static_cast<size_t>(width) < static_cast<size_t>(height)) {
    TL_DBG("message bitmap %dx%d with %zu bytes refused\n", width, height, pixels.size());
    return E_INVALIDARG;
  }
  std::lock_guard l(m_);
  bmpW_ = width;
  bmpH_ = height;
  bmp_ = std::move(pixels);
  winX_ = winY_ = 0;
  winW_ = winH_ = -1;
  ++bmpVersion_;
  return S_OK;
}

HRESULT TMLayer::SetBkTexture(std::shared_ptr<Texture> texture) {
  if (!texture) return E_POINTER;
  std::lock_guard l(m_);
  bk_ = std::move(texture);
  return S_OK;
}

HRESULT TMLayer::SetRun(bool run) {
  std::lock_guard l(m_);
  run_ = run;
  return S_OK;
}

HRESULT TMLayer::SetBkTransparent(bool transparent) {
  std::lock_guard l(m_);
  bkTransparent_ = transparent;
  return S_OK;
}

HRESULT TMLayer::SetBkTransparency(uint16_t transparency) {
  std::lock_guard l(m_);
  bkTransparency_ = transparency;
  return S_OK;
}

HRESULT TMLayer::SetMsgPosition(float srcLeft, float srcTop, float srcRight, float srcBottom, float x, float y,
                                float width, float height, int, int, int) {
  LayerRect r;
  if (HRESULT hr = MakeRect(srcLeft, srcTop, srcRight, srcBottom, x, y, width, height, &r); FAILED(hr)) return hr;
  std::lock_guard l(m_);
  msgPos_ = r;
  // A new position restarts the crawl, so Move must follow this call, not precede it.
  offX_ = offY_ = 0.f;
  return S_OK;
}

HRESULT TMLayer::SetBkPosition(float srcLeft, float srcTop, float srcRight, float srcBottom, float x, float y,
                               float width, float height, int, int, int) {
  LayerRect r;
  if (HRESULT hr = MakeRect(srcLeft, srcTop, srcRight, srcBottom, x, y, width, height, &r); FAILED(hr)) return hr;
  std::lock_guard l(m_);
  bkPos_ = r;
  return S_OK;
}

HRESULT TMLayer::Move(float dx, float dy) {
  // A NaN or infinity let in here would turn the offset into NaN, and later moves could not bring
  // it back.
  if (!std::isfinite(dx) || !std::isfinite(dy)) return E_INVALIDARG;
  std::lock_guard l(m_);
  // Kept within a few thousand lengths: a wrapped crawl looks the same a length further.
  offX_ = std::fmod(offX_ + dx, 4096.f);
  // The modulus is a whole number of lengths, so the fraction survives: 4095.75 + 0.5 becomes
  // 0.25. fmod keeps the sign, so a backward crawl stays negative.
  offY_ = std::fmod(offY_ + dy, 4096.f);
  return S_OK;
}

HRESULT TMLayer::MovePixels(int a, int b, int c, int d, int, int) {
  constexpr int kFar = 1 << 24;  // beyond any bitmap: keeps the window sums in range
  std::lock_guard l(m_);
  winX_ = std::clamp(a, -kFar, kFar);
  winY_ = std::clamp(b, -kFar, kFar);
  // A negative size becomes 0, an empty window, and not the -1 that stands for the texture's size;
  // SetMsgBitmap restores that.
  winW_ = std::clamp(c, 0, kFar);
  winH_ = std::clamp(d, 0, kFar);
  ++bmpVersion_;
  return S_OK;
}

// Background transparency counts only while its switch is on: 30 gives opacity 0.7, and 250 is
// capped to give 0. FillWindow locks separately, so its pixels may be newer than the version
// returned here.
TMLayer::View TMLayer::Snapshot() const {
  std::lock_guard l(m_);
  View v;
  v.run = run_;
  v.msg = msg_;
  v.fromBitmap = !bmp_.empty();
  v.bitmapVersion = bmpVersion_;
  v.bk = bk_;
  // Transparency in percent: 100 and above lets the picture below show through fully.
  v.bkOpacity = bkTransparent_ ? 1.f - std::min<int>(bkTransparency_, 100) / 100.f : 1.f;
  v.msgPos = msgPos_;
  v.bkPos = bkPos_;
  v.offsetX = offX_;
  v.offsetY = offY_;
  return v;
}

void TMLayer::FillWindow(int width, int height, std::vector<uint8_t>* out) const {
  std::lock_guard l(m_);
  out->assign(static_cast<size_t>(width) * height * 4, 0);
  int w = winW_ < 0 ? width : std::min(winW_, width);
  int h = winH_ < 0 ? height : std::min(winH_, height);
  // Window rows and columns that fall on the bitmap; the rest stays clear.
  int x0 = std::max(0, -winX_), x1 = std::min(w, bmpW_ - winX_);
  // With an 8 wide texture, a 10 wide bitmap and winX_ 6, x1 is 4: columns 0..3 take bitmap
  // columns 6..9 and the rest stay clear. With no bitmap set, x1 never exceeds x0, so nothing is
  // read.
  if (x1 <= x0) return;
  for (int y = 0; y < h; ++y) {
    int by = winY_ + y;
    if (by < 0 || by >= bmpH_) continue;
    // A negative winX_ wraps in the unsigned sum, and adding x0 brings it back: winX_ -2 with x0 2
    // starts at bitmap column 0.
    std::memcpy(out->data() + (static_cast<size_t>(y) * width + x0) * 4,
                bmp_.data() + (static_cast<size_t>(by) * bmpW_ + winX_ + x0) * 4, static_cast<size_t>(x1 - x0) * 4);
  }
}

// ---------------------------------------------------------------------------------------

HRESULT IdentifyLayer::SetIdentifyData(DWORD displayMs, std::string_view name, std::string_view address) {
  std::lock_guard l(m_);
  displayMs_ = displayMs;
  name_ = std::string(name);
  address_ = std::string(address);
  return S_OK;
}

HRESULT IdentifyLayer::SetRun(bool run) {
  std::lock_guard l(m_);
  run_ = run;
  return S_OK;
}

HRESULT IdentifyLayer::SetPosition(float srcLeft, float srcTop, float srcRight, float srcBottom, float x, float y,
                                   float width, float height) {
  LayerRect r;
  if (HRESULT hr = MakeRect(srcLeft, srcTop, srcRight, srcBottom, x, y, width, height, &r); FAILED(hr)) return hr;
  std::lock_guard l(m_);
  pos_ = r;
  return S_OK;
}

HRESULT IdentifyLayer::SetTexture(std::shared_ptr<Texture> texture) {
  if (!texture) return E_POINTER;
  std::lock_guard l(m_);
  texture_ = std::move(texture);
  return S_OK;
}

IdentifyLayer::View IdentifyLayer::Snapshot() const {
  std::lock_guard l(m_);
  // Values are matched by position, so their order must follow the fields of View.
  return View{run_, texture_, pos_};
}

std::shared_ptr<IMultiVMR9TMLayer> CreateTMLayer() { return std::make_shared<TMLayer>(); }
std::shared_ptr<IMultiVMR9IdentifyLayer> CreateIdentifyLayer() { return std::make_shared<IdentifyLayer>(); }

}  // namespace graphsmith
