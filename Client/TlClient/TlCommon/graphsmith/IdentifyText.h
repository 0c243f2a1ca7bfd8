#pragma once
// The identify screens of a wall PC on the compositor's identify layer: a translucent white
// box over the window but its margins, with black bold text centred in it. IdentifyNumText
// shows the display's number, IdentifyText the PC's name and address on two lines.
#include <TlHResult.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <graphsmith/compositor/MultiVMR9.h>

namespace graphsmith {

// What both overlays share: window, device and layer, and the drawing of the box.
class IdentifyOverlay {
 public:
  // Texels of the box: white at alpha 136.
  static constexpr uint32_t kBoxArgb = 0x88FFFFFFu;
  static constexpr const char* kFontFamily = "Arial";

  virtual ~IdentifyOverlay();
  IdentifyOverlay(const IdentifyOverlay&) = delete;
  IdentifyOverlay& operator=(const IdentifyOverlay&) = delete;

  // A null device is taken here and refused by CreateMessage.
  HRESULT SetIdentLayer(std::shared_ptr<ICompositorWindow> hwnd, std::shared_ptr<IRenderDevice> device,
                        std::shared_ptr<IMultiVMR9IdentifyLayer> layer);
  bool SetRun(bool run);
  HRESULT SetPosition(float srcLeft, float srcTop, float srcRight, float srcBottom, float x, float y, float width,
                      float height);
  HRESULT CreateMessage(int width, int height);
  // The point size of the last CreateMessage (0 before).
  int GetFontSize() const { return m_nFontPoints; }

 protected:
  explicit IdentifyOverlay(const char* className) : m_szClass(className) {}
  // The text of the box and its font size in points for a window of the given width.
  virtual std::string MessageText() = 0;
  virtual int FontPoints(int width, const std::string& text) = 0;

  std::shared_ptr<IMultiVMR9IdentifyLayer> m_pIdentLayer;
  std::shared_ptr<IRenderDevice> m_pDevice;
  std::shared_ptr<ICompositorWindow> m_hWnd;
  std::mutex m_csIdent;
  const char* m_szClass;
  int m_nFontPoints = 0;
};

class IdentifyNumText : public IdentifyOverlay {
 public:
  IdentifyNumText() : IdentifyOverlay("IdentifyNumText") {}
  bool SetMessageData(int number, DWORD showTimeMs);

 protected:
  std::string MessageText() override;
  int FontPoints(int width, const std::string& text) override;

 private:
  int m_nNumber = 0;
  DWORD m_dwShowTime = 0;
};

class IdentifyText : public IdentifyOverlay {
 public:
  static constexpr size_t kMaxNameUnits = 259;
  static constexpr size_t kMaxAddressUnits = 15;
  static constexpr size_t kMaxTextUnits = 4095;

  IdentifyText() : IdentifyOverlay("IdentifyText") {}
  // False, keeping the data held, when the name or the address is empty.
  bool SetMessageData(DWORD showTimeMs, std::string_view name, std::string_view address);
  HRESULT SetText(std::string_view text);
  HRESULT CreateColorBackground(int width) { return S_OK; }
  // The base point size for a window 1920 pixels wide, by the length of the text.
  static int BaseFontPoints(size_t textUnits);

 protected:
  std::string MessageText() override;
  int FontPoints(int width, const std::string& text) override;

 private:
  std::string m_szText;
  std::string m_szAddress;
  std::string m_szName;
  DWORD m_dwShowTime = 0;
};

}  // namespace graphsmith
