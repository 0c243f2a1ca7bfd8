/*
 * Draws a message box for a window and hands it as a texture to the compositor's identify layer.
 * SetIdentLayer has to come first, then SetMessageData of the derived class, then CreateMessage,
 * which does the drawing. CreateMessage sizes the box, asks the derived class for its text and
 * then for a font size to fit, renders a bitmap and copies it into a new texture. SetRun and
 * SetPosition go straight to the layer and can be called once it is set.
 */
#include "graphsmith/IdentifyText.h"

#include <cstring>

#include "graphsmith/CairoText.h"
#include "graphsmith/GsDiag.h"
#include "platform/Text.h"

namespace graphsmith {

using diag::Debug;

namespace {

// Points are drawn at 96 pixels an inch, as the screens are measured.
constexpr double kPixelsPerPoint = 96.0 / 72.0;

}  // namespace

// The guard ends with this body, before the mutex member is destroyed.
IdentifyOverlay::~IdentifyOverlay() {
  std::lock_guard l(m_csIdent);
  m_hWnd.reset();
  m_pIdentLayer.reset();
  m_pDevice.reset();
}

HRESULT IdentifyOverlay::SetIdentLayer(std::shared_ptr<ICompositorWindow> hwnd, std::shared_ptr<IRenderDevice> device,
                                       std::shared_ptr<IMultiVMR9IdentifyLayer> layer) {
  // A refused call leaves the former window, device and layer in place, as nothing is assigned
  // before this check.
  if (!hwnd || !layer) return E_POINTER;
  m_hWnd = std::move(hwnd);
  m_pDevice = std::move(device);
  m_pIdentLayer = std::move(layer);
  return S_OK;
}

bool IdentifyOverlay::SetRun(bool run) {
  if (!m_pIdentLayer) {
    Debug("%s::SetRun()-#%d: Text Message Layer is NULL.", m_szClass, __LINE__);
    return false;
  }
  m_pIdentLayer->SetRun(run);
  return true;
}

// CreateMessage sets a position of its own, so a position meant to last has to be set after it.
HRESULT IdentifyOverlay::SetPosition(float srcLeft, float srcTop, float srcRight, float srcBottom, float x, float y,
                                     float width, float height) {
  if (!m_pIdentLayer) {
    Debug("%s::SetPosition()-#%d: Text Message Layer is NULL.", m_szClass, __LINE__);
    return E_POINTER;
  }
  return m_pIdentLayer->SetPosition(srcLeft, srcTop, srcRight, srcBottom, x, y, width, height);
}

HRESULT IdentifyOverlay::CreateMessage(int width, int height) {
  if (!m_hWnd) {
    Debug("%s::CreateMessage()-#%d: HWND is NULL.", m_szClass, __LINE__);
    return E_POINTER;
  }
  if (!m_pIdentLayer) {
    Debug("%s::CreateMessage()-#%d: Text Message Layer is NULL.", m_szClass, __LINE__);
    return E_POINTER;
  }
  if (!m_pDevice) {
    Debug("%s::CreateMessage()-#%d: Direct3D Device is NULL.", m_szClass, __LINE__);
    return E_POINTER;
  }
  // Margins of 5% at the sides and 7% at top and bottom, cut to whole pixels: 1920 x 1080 gives mx
  // 96 and my 75, so the box is 1728 x 930.
  const int mx = static_cast<int>(width * 0.05), my = static_cast<int>(height * 0.07);
  const int boxW = width - 2 * mx, boxH = height - 2 * my;
  // A window size from outside: no box bigger than a surface may be.
  if (width < 1 || height < 1 || !text::SurfaceSizeAllowed(boxW, boxH)) {
    Debug("%s::CreateMessage()-#%d: Screen size [%d, %d] refused.", m_szClass, __LINE__, width, height);
    return E_INVALIDARG;
  }
  // The layer takes fractions of the window: for 1920 x 1080 the left edge is 96 / 1920 = 0.05 and
  // the width 1728 / 1920 = 0.9. Both divisors are at least 1 after the check above.
  m_pIdentLayer->SetPosition(0.f, 0.f, 1.f, 1.f, static_cast<float>(mx) / width, static_cast<float>(my) / height,
                             static_cast<float>(boxW) / width, static_cast<float>(boxH) / height);

  // The text comes before the font size because FontPoints may depend on its length. In
  // IdentifyText this call also passes the name, address and show time to the layer.
  std::string msg = MessageText();
  m_nFontPoints = FontPoints(width, msg);
  Debug("\n%s::CreateMessage()-#%d: Screen Size : %d, Font Size : %d \n", m_szClass, __LINE__, width, m_nFontPoints);

  text::DrawStyle style;
  // DrawStyle gets pixels, not points: 132 points become 132 * 96 / 72 = 176 pixels.
  style.font = {kFontFamily, m_nFontPoints * kPixelsPerPoint, text::kBold};
  style.align = text::Align::Center;
  style.wrap = true;
  style.centerVertically = true;
  style.fillArgb = kBoxArgb;
  style.textArgb = 0xFF000000u;
  std::vector<uint8_t> bitmap;
  if (HRESULT hr = text::Draw(style, msg, boxW, boxH, &bitmap); FAILED(hr)) {
    Debug("%s::CreateMessage()-#%d: can't draw the message, hr = 0x%x.", m_szClass, __LINE__,
          static_cast<unsigned>(hr));
    return hr;
  }

  int tw = boxW, th = boxH;
  HRESULT hr = m_pDevice->CheckTextureRequirements(&tw, &th);
  if (FAILED(hr)) return hr;
  std::shared_ptr<Texture> tex;
  hr = m_pDevice->CreateTexture(boxW, boxH, TextureFormat::A8R8G8B8, &tex);
  if (FAILED(hr)) return hr;
  uint8_t* p = tex->Lock();
  const size_t texels = static_cast<size_t>(tex->Width()) * tex->Height();
  // Every texel first gets the box colour, bytes in the order blue, green, red, alpha, so a
  // texture larger than the bitmap shows no unset border.
  for (size_t i = 0; i < texels; ++i) p[i * 4] = 255, p[i * 4 + 1] = 255, p[i * 4 + 2] = 255, p[i * 4 + 3] = 136;
  // The bitmap centred over the texels; equal sizes put it at the origin.
  const int ox = tex->Width() / 2 - boxW / 2, oy = tex->Height() / 2 - boxH / 2;
  for (int y = 0; y < boxH; ++y) {
    int ty = oy + y;
    if (ty < 0 || ty >= tex->Height()) continue;
    // Clips the row to the texture. With a box 1728 wide and a texture 1024 wide, ox is -352, x0
    // is 352 and x1 is 1376: the middle 1024 pixels are copied, starting at column 0.
    int x0 = std::max(0, -ox), x1 = std::min(boxW, tex->Width() - ox);
    if (x1 <= x0) break;
    // Both buffers are addressed as rows of width * 4 bytes with no padding between them.
    std::memcpy(p + (static_cast<size_t>(ty) * tex->Width() + ox + x0) * 4,
                bitmap.data() + (static_cast<size_t>(y) * boxW + x0) * 4, static_cast<size_t>(x1 - x0) * 4);
  }
  tex->Unlock();
  m_pIdentLayer->SetTexture(std::move(tex));
  return hr;
}

// ---------------------------------------------------------------------------------------

bool IdentifyNumText::SetMessageData(int number, DWORD showTimeMs) {
  m_nNumber = number;
  m_dwShowTime = showTimeMs;
  return true;
}

std::string IdentifyNumText::MessageText() { return std::to_string(m_nNumber); }

// Scales 132 points at a width of 1920 in proportion: 1280 gives 88. The product is taken in 64
// bits so that a large width can't overflow it.
int IdentifyNumText::FontPoints(int width, const std::string&) {
  return static_cast<int>(static_cast<int64_t>(width) * 132 / 1920);
}

// ---------------------------------------------------------------------------------------

bool IdentifyText::SetMessageData(DWORD showTimeMs, std::string_view name, std::string_view address) {
  if (name.empty() || address.empty()) return false;
  // The limits count UTF-16 units, not bytes of the string. Fifteen units are just enough for a
  // dotted IPv4 address such as 255.255.255.255.
  m_szName = plat::TruncateUtf16Units(name, kMaxNameUnits);
  m_szAddress = plat::TruncateUtf16Units(address, kMaxAddressUnits);
  m_dwShowTime = showTimeMs;
  return true;
}

HRESULT IdentifyText::SetText(std::string_view text) {
  if (text.empty()) return E_POINTER;
  m_szText = plat::TruncateUtf16Units(text, kMaxTextUnits);
  return S_OK;
}

// The upper bounds are exclusive: 29 units still get 132 points, 30 units get 120, and 500 or more
// get 10.
int IdentifyText::BaseFontPoints(size_t units) {
  if (units < 30) return 132;
  if (units < 50) return 120;
  if (units < 100) return 80;
  if (units < 150) return 65;
  if (units < 500) return 30;
  return 10;
}

std::string IdentifyText::MessageText() {
  if (m_pIdentLayer) m_pIdentLayer->SetIdentifyData(m_dwShowTime, m_szName, m_szAddress);
  return m_szName + "\n" + m_szAddress;
}

// The line break counts too: a name of 20 units and an address of 12 make 33, so the base is 120
// and a window 1280 wide gets 80 points.
int IdentifyText::FontPoints(int width, const std::string& text) {
  size_t units = plat::Utf16Units(text);
  int base = BaseFontPoints(units);
  if (units >= 500) Debug("IdentifyText::CreateMessage()-#%d: Text is too long. count : %d", __LINE__,
                          static_cast<int>(units));
  return static_cast<int>(static_cast<int64_t>(width) * base / 1920);
}

}  // namespace graphsmith
