/*
 * Turns one line of text into textures for a compositor layer and passes on its place and
 * movement. SetTMLayer and SetFont come first; SetMessageInfo then measures the text,
 * CreateMessage draws it at the measured size and hands it to the layer, and a background made
 * afterwards takes its height from that message. The pixel versions of the position calls work
 * from the sizes these steps stored, so they belong at the end. State passes between the steps in
 * members, and a step that fails returns an error code that the caller must heed before going on.
 */
#include "graphsmith/TickText.h"

#include <cmath>
#include <cstring>

#include "graphsmith/CairoText.h"
#include "graphsmith/GsDiag.h"
#include "platform/Text.h"

namespace graphsmith {

using diag::Debug;

namespace {

// Packs red, green and blue under a full alpha byte, so text is drawn opaque: {255, 128, 0} gives
// 0xFFFF8000.
uint32_t Argb(const uint8_t (&rgb)[3]) {
  return 0xFF000000u | (uint32_t{rgb[0]} << 16) | (uint32_t{rgb[1]} << 8) | rgb[2];
}

// A COLORREF holds red in its lowest byte, the reverse of the ARGB order above: 0x000080FF splits
// into {255, 128, 0}.
void SplitColor(COLORREF c, uint8_t (&rgb)[3]) {
  rgb[0] = c & 0xFF;
  rgb[1] = (c >> 8) & 0xFF;
  rgb[2] = (c >> 16) & 0xFF;
}

}  // namespace

TickText::TickText() = default;

// Wrapping is switched off before the device is let go, because the device is shared and may live
// on with the setting SetWrap made.
TickText::~TickText() {
  std::lock_guard l(m_csTick);
  m_hWnd.reset();
  if (m_pDevice) {
    m_pDevice->SetTextureWrap(false);
    m_pDevice.reset();
  }
  if (m_pTMLayer) {
    // Counted before the reset, hence the minus one: the log shows how many other owners still
    // hold the layer.
    long left = m_pTMLayer.use_count() - 1;
    m_pTMLayer.reset();
    Debug("TickText::~TickText()-#%d: REF COUNT [%ld]", __LINE__, left);
  }
}

// All three or none: a null argument is refused before anything is assigned, so an earlier window,
// device and layer stay in use.
HRESULT TickText::SetTMLayer(std::shared_ptr<ICompositorWindow> hwnd, std::shared_ptr<IRenderDevice> device,
                             std::shared_ptr<IMultiVMR9TMLayer> layer) {
  if (!hwnd || !device || !layer) return E_POINTER;
  m_hWnd = std::move(hwnd);
  m_pDevice = std::move(device);
  m_pTMLayer = std::move(layer);
  Debug("TickText::SetTMLayer()-#%d: REF COUNT [%ld]", __LINE__, m_pTMLayer.use_count());
  return S_OK;
}

// An empty name changes nothing, not even size or colour. Whether the font is installed is checked
// in SetMessageInfo, and an unusable size is likewise reported only there. A change of font or
// size needs a new SetMessageInfo, since the stored message size still belongs to the old one.
HRESULT TickText::SetFont(std::string_view name, int size, uint16_t style, COLORREF color) {
  if (name.empty()) return E_FAIL;
  m_szFontName = plat::TruncateUtf16Units(name, kMaxFontNameUnits);
  m_nFontSize = size;
  m_wFontStyle = style;
  SplitColor(color, m_crText);
  return S_OK;
}

HRESULT TickText::SetBkColor(COLORREF color) {
  SplitColor(color, m_crBack);
  return S_OK;
}

// Both overloads only store their value; CreateColorBackground passes them to the layer, and only
// while the flag is on. The argument's type picks the overload, so a plain int is ambiguous and
// doesn't compile.
void TickText::SetBgTransparency(bool on) { m_bBgTransparent = on; }
void TickText::SetBgTransparency(uint16_t value) { m_wBgTransparency = value; }

// Fixes the text and its pixel size for the CreateMessage that follows; nothing is drawn or given
// to the layer yet. The text and font name are stored before measuring, so a failure further down
// leaves them changed. screenWidth is only logged.
HRESULT TickText::SetMessageInfo(std::string_view text, int screenWidth) {
  if (!m_hWnd) {
    Debug("TickText::SetMessageInfo()-#%d: HWND is NULL.", __LINE__);
    return E_POINTER;
  }
  if (!m_pTMLayer) {
    Debug("TickText::SetMessageInfo()-#%d: Text Message Layer is NULL.", __LINE__);
    return E_POINTER;
  }
  if (!m_pDevice) {
    Debug("TickText::SetMessageInfo()-#%d: Direct3D Device is NULL.", __LINE__);
    return E_POINTER;
  }
  if (text.empty()) return E_POINTER;
  if (!text::FamilyInstalled(m_szFontName)) {
    Debug("TickText::SetMessageInfo()-#%d: Font '%s' is not in system.", __LINE__, m_szFontName.c_str());
    // The replacement overwrites the chosen name, so later messages use it too until SetFont is
    // called again.
    m_szFontName = kFallbackFont;
    Debug("TickText::SetMessageInfo()-#%d: Font was changed to '%s'", __LINE__, m_szFontName.c_str());
  }
  m_szText = plat::TruncateUtf16Units(text, kMaxTextUnits);

  float w = 0.f, h = 0.f;
  HRESULT hr = text::MeasureLine({m_szFontName, static_cast<double>(m_nFontSize), m_wFontStyle}, m_szText, &w, &h);
  // Codes are translated here: E_INVALIDARG from measuring leaves as E_POINTER, and any other
  // failure leaves as E_INVALIDARG.
  if (hr == E_INVALIDARG) {
    // An em size outside what is drawn at all.
    Debug("TickText::SetMessageInfo()-#%d: can't create Font.", __LINE__);
    return E_POINTER;
  }
  if (FAILED(hr)) {
    Debug("TickText::SetMessageInfo()-#%d: can't measure string '%d'.", __LINE__, static_cast<int>(hr));
    return E_INVALIDARG;
  }
  m_fTextWidth = w;
  m_fTextHeight = h;
  Debug("TickText::SetMessageInfo()-#%d: Text Rect Size[%f, %f] FONT SIZE[%d] RES WIDTH[%d].", __LINE__, w, h,
        m_nFontSize, screenWidth);
  // Fractions are cut off, not rounded: a measured 812.7 x 40.2 becomes a bitmap of 812 x 40. The
  // float sizes are kept for the log.
  m_nMsgWidth = static_cast<int>(w);
  m_nMsgHeight = static_cast<int>(h);
  m_bShortMessage = false;
  if (!text::SurfaceSizeAllowed(m_nMsgWidth, m_nMsgHeight)) {
    // Never drawn: the bitmap would not fit the memory a message may take.
    Debug("TickText::SetMessageInfo()-#%d: Message of [%d, %d] pixels refused.", __LINE__, m_nMsgWidth, m_nMsgHeight);
    return E_INVALIDARG;
  }

  // Copies go in because the device may change them to a size it supports. A difference is only
  // logged; the message keeps its measured size and the call still succeeds.
  int tw = m_nMsgWidth, th = m_nMsgHeight;
  hr = m_pDevice->CheckTextureRequirements(&tw, &th);
  if (FAILED(hr)) {
    Debug("TickText::SetMessageInfo()-#%d: ERROR in D3DXCheckTextureRequirements(), hr = 0x%x.", __LINE__,
          static_cast<unsigned>(hr));
    return hr;
  }
  Debug("TickText::SetMessageInfo()-#%d: 1. WIDTH[%d, %d] HEIGHT[%d, %d].", __LINE__, m_nMsgWidth, tw, m_nMsgHeight,
        th);
  if (tw != m_nMsgWidth || th != m_nMsgHeight)
    Debug("TickText::SetMessageInfo()-#%d: Message resolution is too large, WIDTH[%d, %d] HEIGHT[%d, %d].", __LINE__,
          m_nMsgWidth, tw, m_nMsgHeight, th);
  return S_OK;
}

// Draws the stored text into *bitmap at the size SetMessageInfo found. op is the caller's name for
// the log.
HRESULT TickText::RenderBitmap(const char* op, std::vector<uint8_t>* bitmap) {
  // SetFont may have run since the text was measured, so the font is looked up again. The fallback
  // passes even when it isn't installed, since SetMessageInfo may have chosen it without such a
  // check.
  if (!text::FamilyInstalled(m_szFontName) && m_szFontName != kFallbackFont) {
    Debug("TickText::%s()-#%d: Font '%s' is not in system.", op, __LINE__, m_szFontName.c_str());
    return E_FAIL;
  }
  text::DrawStyle style;
  style.font = {m_szFontName, static_cast<double>(m_nFontSize), m_wFontStyle};
  style.textArgb = Argb(m_crText);
  HRESULT hr = text::Draw(style, m_szText, m_nMsgWidth, m_nMsgHeight, bitmap);
  if (hr == E_INVALIDARG) return E_POINTER;  // a font or bitmap that can't be made
  return FAILED(hr) ? E_FAIL : S_OK;
}

// Puts the whole message into a texture of its own size. align and direction are only logged.
HRESULT TickText::CreateMessage(uint16_t align, uint16_t direction) {
  if (!m_pDevice) {
    Debug("TickText::CreateMessage()-#%d: Direct3D Device is NULL.", __LINE__);
    return E_POINTER;
  }
  if (!m_pTMLayer) {
    Debug("TickText::CreateMessage()-#%d: Text Message Layer is NULL.", __LINE__);
    return E_POINTER;
  }
  Debug("TickText::CreateMessage()-#%d: TEXT RECT SIZE[%f, %f] FONT SIZE[%d] ALIGN[0x%04x] DIR[0x%04x].", __LINE__,
        m_fTextWidth, m_fTextHeight, m_nFontSize, align, direction);
  std::vector<uint8_t> bitmap;
  // Drawing comes before any texture is made, so a failure here leaves the layer with what it had.
  if (HRESULT hr = RenderBitmap("CreateMessage", &bitmap); FAILED(hr)) return hr;

  std::shared_ptr<Texture> tex;
  HRESULT hr = m_pDevice->CreateTexture(m_nMsgWidth, m_nMsgHeight, TextureFormat::A8R8G8B8, &tex);
  if (FAILED(hr)) {
    Debug("TickText::CreateMessage()-#%d: ERROR in CreateTexture(), hr = 0x%x.", __LINE__, static_cast<unsigned>(hr));
    return hr;
  }
  uint8_t* dst = tex->Lock();
  // The texture may differ in size from what was asked for, so only the part common to both is
  // copied.
  const int rows = std::min(tex->Height(), m_nMsgHeight);
  const int cols = std::min(tex->Width(), m_nMsgWidth);
  for (int y = 0; y < rows; ++y) {
    // Texture rows are Pitch() bytes apart, while bitmap rows are packed: with a 300 pixel wide
    // message, row 2 starts at byte 2400 of the bitmap.
    uint8_t* row = dst + static_cast<size_t>(y) * tex->Pitch();
    std::memcpy(row, bitmap.data() + static_cast<size_t>(y) * m_nMsgWidth * 4, static_cast<size_t>(cols) * 4);
    // Texels to the right of the text get alpha 0, the fourth byte of A8R8G8B8 in memory, so that
    // they don't show.
    for (int x = cols; x < tex->Width(); ++x) row[x * 4 + 3] = 0;
  }
  tex->Unlock();
  hr = m_pTMLayer->SetMsgTexture(std::move(tex));
  if (FAILED(hr)) {
    Debug("TickText::CreateMessage()-#%d: ERROR in SetMsgTexture(), hr = 0x%x.", __LINE__, static_cast<unsigned>(hr));
    return hr;
  }
  // Set only once the layer has taken the texture; the backgrounds take their height from it.
  m_nMsgTexHeight = m_nMsgHeight;
  return hr;
}

// Here the texture has a width of the caller's choice and starts empty, and the layer receives the
// drawn bitmap separately. The texture is handed over before the bitmap.
HRESULT TickText::CreateMessage(uint16_t align, uint16_t direction, int textureWidth) {
  if (!m_pDevice) {
    Debug("TickText::CreateMessage()-#%d: Direct3D Device is NULL.", __LINE__);
    return E_POINTER;
  }
  if (!m_pTMLayer) {
    Debug("TickText::CreateMessage()-#%d: Text Message Layer is NULL.", __LINE__);
    return E_POINTER;
  }
  Debug("TickText::CreateMessage()-#%d: TEXT RECT SIZE[%f, %f] FONT SIZE[%d] ALIGN[0x%04x] DIR[0x%04x].", __LINE__,
        m_fTextWidth, m_fTextHeight, m_nFontSize, align, direction);
  std::vector<uint8_t> bitmap;
  HRESULT hr = RenderBitmap("CreateMessage", &bitmap);
  if (FAILED(hr)) {
    Debug("TickText::CreateMessage()-#%d: Can't create message bitmap(%d).", __LINE__, static_cast<int>(hr));
    return hr;
  }
  Debug("TickText::CreateMessage()-#%d: Message bitmap created(%d).", __LINE__, 0);

  std::shared_ptr<Texture> tex;
  hr = m_pDevice->CreateTexture(textureWidth, m_nMsgHeight, TextureFormat::A8R8G8B8, &tex);
  if (FAILED(hr)) {
    Debug("TickText::CreateMessage()-#%d: ERROR in CreateTexture(), hr = 0x%x.", __LINE__, static_cast<unsigned>(hr));
    return hr;
  }
  // Logged here because the bitmap is moved to the layer below and its size would be lost.
  Debug("TickText::CreateMessage()-#%d: Bitmap Size [%d, %d, %d].", __LINE__, m_nMsgWidth, m_nMsgHeight,
        static_cast<int>(bitmap.size()));
  Debug("TickText::CreateMessage()-#%d: Texture Size [%d, %d].", __LINE__, tex->Width(), tex->Height());
  // Clears by pitch, not by width, so padding at the row ends is covered too; zero bytes mean
  // fully transparent texels.
  std::memset(tex->Lock(), 0, static_cast<size_t>(tex->Pitch()) * tex->Height());
  tex->Unlock();

  // Every failure from here on is answered: the player would otherwise crawl a message
  // that never reached the layer.
  hr = m_pTMLayer->SetMsgTexture(std::move(tex));
  if (FAILED(hr)) {
    Debug("TickText::CreateMessage()-#%d: ERROR in SetMsgTexture(), hr = 0x%x.", __LINE__, static_cast<unsigned>(hr));
    return hr;
  }
  hr = m_pTMLayer->SetMsgBitmap(m_nMsgWidth, m_nMsgHeight, std::move(bitmap));
  if (FAILED(hr)) {
    Debug("TickText::CreateMessage()-#%d: ERROR in SetMsgBitmap(), hr = 0x%x.", __LINE__, static_cast<unsigned>(hr));
    return hr;
  }
  Debug("TickText::CreateMessage()-#%d: Message Height [%d].", __LINE__, m_nMsgHeight);
  m_nMsgTexHeight = m_nMsgHeight;
  return S_OK;
}

// Needs a successful CreateMessage first, as the height is that of the last message given to the
// layer.
HRESULT TickText::CreateColorBackground(int width) {
  if (!m_pTMLayer) {
    Debug("TickText::CreateColorBackground()-#%d: Text Message Layer is NULL.", __LINE__);
    return E_POINTER;
  }
  if (!m_pDevice) {
    Debug("TickText::CreateColorBackground()-#%d: Direct3D Device is NULL.", __LINE__);
    return E_POINTER;
  }
  std::shared_ptr<Texture> tex;
  HRESULT hr = m_pDevice->CreateTexture(width, m_nMsgTexHeight, TextureFormat::X8R8G8B8, &tex);
  if (FAILED(hr)) {
    Debug("TickText::CreateColorBackground()-#%d: Could not Create Texture[size: %d, %d], hr = 0x%x.", __LINE__, width,
          m_nMsgTexHeight, static_cast<unsigned>(hr));
    return hr;
  }
  uint8_t* p = tex->Lock();
  const size_t texels = static_cast<size_t>(tex->Width()) * tex->Height();
  // X8R8G8B8 lies in memory as blue, green, red, filler, so the stored red, green, blue is written
  // backwards: {16, 32, 48} becomes the bytes 48, 32, 16, 255.
  for (size_t i = 0; i < texels; ++i, p += 4) p[0] = m_crBack[2], p[1] = m_crBack[1], p[2] = m_crBack[0], p[3] = 255;
  tex->Unlock();
  if (m_bBgTransparent) {
    m_pTMLayer->SetBkTransparent(m_bBgTransparent);
    m_pTMLayer->SetBkTransparency(m_wBgTransparency);
  }
  hr = m_pTMLayer->SetBkTexture(std::move(tex));
  if (FAILED(hr)) {
    Debug("TickText::CreateColorBackground()-#%d: Could not set bk texture hr = 0x%x.", __LINE__,
          static_cast<unsigned>(hr));
    return hr;
  }
  // The requested width is kept for SetBackgroundPosition, and only after the layer accepted the
  // texture.
  m_nBkWidth = width;
  return hr;
}

// The texture takes its size from the picture file; width doesn't scale it here but is the width
// SetBackgroundPosition later gives it on the screen.
HRESULT TickText::CreateImageBackground(int width, std::string_view path) {
  if (!m_pTMLayer) {
    Debug("TickText::CreateImageBackground()-#%d: Text Message Layer is NULL.", __LINE__);
    return E_POINTER;
  }
  if (!m_pDevice) {
    Debug("TickText::CreateImageBackground()-#%d: Direct3D Device is NULL.", __LINE__);
    return E_POINTER;
  }
  // Paths of up to three UTF-16 units are refused before the device is asked: "a.b" fails, "a.bc"
  // is tried.
  if (plat::Utf16Units(path) <= 3) return E_INVALIDARG;
  std::shared_ptr<Texture> tex;
  HRESULT hr = m_pDevice->CreateTextureFromFile(path, &tex);
  if (FAILED(hr)) return hr;
  hr = m_pTMLayer->SetBkTexture(std::move(tex));
  if (FAILED(hr)) {
    Debug("TickText::CreateImageBackground()-#%d: Could not set bk texture hr = 0x%x.", __LINE__,
          static_cast<unsigned>(hr));
    return hr;
  }
  m_nBkWidth = width;
  return hr;
}

// Converts pixels to fractions of the screen: on a 1920 wide screen x = 480 becomes 0.25, and a
// message 3840 wide becomes 2.0, wider than the screen. Both screen sizes are divisors and must
// not be 0.
HRESULT TickText::SetMessagePosition(int x, int y, int screenWidth, int screenHeight) {
  if (!m_pTMLayer) {
    Debug("TickText::SetMessagePosition()-#%d: Text Message Layer is NULL.", __LINE__);
    return E_POINTER;
  }
  const float fx = static_cast<float>(x) / screenWidth, fy = static_cast<float>(y) / screenHeight;
  const float fw = static_cast<float>(m_nMsgWidth) / screenWidth, fh = static_cast<float>(m_nMsgHeight) / screenHeight;
  HRESULT hr = m_pTMLayer->SetMsgPosition(0.f, 0.f, 1.f, 1.f, fx, fy, fw, fh, 0, screenWidth, screenHeight);
  Debug(
      "TickText::SetMessagePosition()-#%d: [fPosX=%f, fPosY=%f, fWidth=%f, fHeight=%f, m_nMsgHeight=%d, "
      "nScrnHeight=%d]\n",
      __LINE__, fx, fy, fw, fh, m_nMsgHeight, screenHeight);
  return hr;
}

// Hands its values on unconverted, so the caller gives fractions, as the pixel version computes
// them, and may choose a part of the texture as source.
HRESULT TickText::SetMessagePosition(float srcLeft, float srcTop, float srcRight, float srcBottom, float x, float y,
                                     float width, float height, int screenWidth, int screenHeight) {
  if (!m_pTMLayer) {
    Debug("TickText::SetMessagePosition()-#%d: Text Message Layer is NULL.", __LINE__);
    return E_POINTER;
  }
  return m_pTMLayer->SetMsgPosition(srcLeft, srcTop, srcRight, srcBottom, x, y, width, height, 0, screenWidth,
                                    screenHeight);
}

// Uses the width from the last background and the height from the last message, so both must exist
// first. A picture background is thus shown at the message's height, whatever its own is.
HRESULT TickText::SetBackgroundPosition(int x, int y, int screenWidth, int screenHeight) {
  if (!m_pTMLayer) {
    Debug("TickText::SetBackgroundPosition()-#%d: Text Message Layer is NULL.", __LINE__);
    return E_POINTER;
  }
  return m_pTMLayer->SetBkPosition(0.f, 0.f, 1.f, 1.f, static_cast<float>(x) / screenWidth,
                                   static_cast<float>(y) / screenHeight, static_cast<float>(m_nBkWidth) / screenWidth,
                                   static_cast<float>(m_nMsgTexHeight) / screenHeight, 0, screenWidth, screenHeight);
}

HRESULT TickText::SetBackgroundPosition(float srcLeft, float srcTop, float srcRight, float srcBottom, float x,
                                        float y, float width, float height, int screenWidth, int screenHeight) {
  if (!m_pTMLayer) {
    Debug("TickText::SetBackgroundPosition()-#%d: Text Message Layer is NULL.", __LINE__);
    return E_POINTER;
  }
  return m_pTMLayer->SetBkPosition(srcLeft, srcTop, srcRight, srcBottom, x, y, width, height, 0, screenWidth,
                                   screenHeight);
}

// Passes the distances with their sign unchanged, unlike the integer version below.
HRESULT TickText::Move(float dx, float dy) {
  if (!m_pTMLayer) {
    Debug("TickText::Move()-#%d: Text Message Layer is NULL.", __LINE__);
    return E_POINTER;
  }
  return m_pTMLayer->Move(dx, dy);
}

HRESULT TickText::Move(int x, int y, int a, int b, int c, int d) {
  if (!m_pTMLayer) {
    Debug("TickText::Move()-#%d: Text Message Layer is NULL.", __LINE__);
    return E_POINTER;
  }
  // Negated without overflow: the layer clamps far positions anyway.
  auto neg = [](int v) { return v == INT32_MIN ? INT32_MAX : -v; };
  // x and y change sign, the rest goes through as given: x = 5 reaches the layer as -5, and
  // INT32_MIN, which has no positive counterpart, as 2147483647.
  return m_pTMLayer->MovePixels(neg(x), neg(y), a, b, c, d);
}

// done is the caller's flag that makes this a one-time step. Without a device it stays false, so a
// later call tries again.
void TickText::SetWrap(bool* done) {
  if (!m_pDevice) {
    Debug("TickText::SetWrap()-#%d: Direct 3D Device is NULL.", __LINE__);
    return;
  }
  if (!done || *done) return;
  if (!m_pDevice->GetTextureWrap()) m_pDevice->SetTextureWrap(true);
  *done = true;
}

// The result only tells whether there was a layer to pass the setting to.
bool TickText::SetRun(bool run) {
  if (!m_pTMLayer) {
    Debug("TickText::SetRun()-#%d: Text Message Layer is NULL.", __LINE__);
    return false;
  }
  m_pTMLayer->SetRun(run);
  return true;
}

}  // namespace graphsmith
