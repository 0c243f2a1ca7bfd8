#pragma once
// One ticker message drawn into a texture of the compositor's device and handed, with a
// background, to the compositor's text-message layer, which places and crawls it. Used by
// the player's ticker service from one thread; it creates no thread.
#include <TlHResult.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <graphsmith/compositor/MultiVMR9.h>

namespace graphsmith {

class TickText {
 public:
  // Used when the named font is not installed.
  static constexpr const char* kFallbackFont = "Courier New";
  static constexpr size_t kMaxFontNameUnits = 127;
  static constexpr size_t kMaxTextUnits = 4095;

  TickText();
  virtual ~TickText();
  TickText(const TickText&) = delete;
  TickText& operator=(const TickText&) = delete;

  HRESULT SetTMLayer(std::shared_ptr<ICompositorWindow> hwnd, std::shared_ptr<IRenderDevice> device,
                     std::shared_ptr<IMultiVMR9TMLayer> layer);
  // Style bits: bold 1, italic 2, underline 4, strikeout 8. E_FAIL for an empty name.
  HRESULT SetFont(std::string_view name, int size, uint16_t style, COLORREF color);
  HRESULT SetBkColor(COLORREF color);
  void SetBgTransparency(bool on);
  void SetBgTransparency(uint16_t value);

  HRESULT SetMessageInfo(std::string_view text, int screenWidth);
  // The whole message in one texture.
  HRESULT CreateMessage(uint16_t align, uint16_t direction);
  // A message longer than a texture: an empty texture of textureWidth and the whole
  // rendered bitmap, which the layer windows as the crawl goes.
  HRESULT CreateMessage(uint16_t align, uint16_t direction, int textureWidth);
  HRESULT CreateColorBackground(int width);
  HRESULT CreateImageBackground(int width, std::string_view path);

  HRESULT SetMessagePosition(int x, int y, int screenWidth, int screenHeight);
  HRESULT SetMessagePosition(float srcLeft, float srcTop, float srcRight, float srcBottom, float x, float y,
                             float width, float height, int screenWidth, int screenHeight);
  HRESULT SetBackgroundPosition(int x, int y, int screenWidth, int screenHeight);
  HRESULT SetBackgroundPosition(float srcLeft, float srcTop, float srcRight, float srcBottom, float x, float y,
                                float width, float height, int screenWidth, int screenHeight);
  HRESULT Move(float dx, float dy);
  HRESULT Move(int x, int y, int a, int b, int c, int d);
  void SetWrap(bool* done);
  bool SetRun(bool run);

  int GetMsgWidth() const { return m_nMsgWidth; }
  int GetMsgHeight() const { return m_nMsgHeight; }
  bool IsShortMessage() const { return m_bShortMessage; }
  const std::string& GetFontName() const { return m_szFontName; }
  float GetTextWidth() const { return m_fTextWidth; }
  float GetTextHeight() const { return m_fTextHeight; }

 private:
  // Renders the message into a straight-alpha bitmap of m_nMsgWidth x m_nMsgHeight.
  HRESULT RenderBitmap(const char* op, std::vector<uint8_t>* bitmap);

  std::shared_ptr<IMultiVMR9TMLayer> m_pTMLayer;
  std::shared_ptr<IRenderDevice> m_pDevice;
  std::shared_ptr<ICompositorWindow> m_hWnd;
  std::string m_szFontName;
  int m_nFontSize = 50;
  uint16_t m_wFontStyle = 0;
  uint8_t m_crText[3] = {255, 255, 255};
  float m_fTextWidth = 0.f;
  float m_fTextHeight = 0.f;
  int m_nMsgWidth = 0;
  int m_nMsgHeight = 0;
  bool m_bShortMessage = false;
  std::string m_szText;
  uint8_t m_crBack[3] = {0, 0, 0};
  int m_nBkWidth = 0;
  int m_nMsgTexHeight = 0;
  bool m_bBgTransparent = false;
  uint16_t m_wBgTransparency = 0;
  std::mutex m_csTick;
};

}  // namespace graphsmith
