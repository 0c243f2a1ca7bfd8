#pragma once
// The overlay layers as the compositor keeps them: state set by the overlays' threads,
// read by the render thread at each output frame.
#include "MultiVMR9.h"

#include <mutex>

namespace graphsmith {

struct LayerRect {
  _NORMALIZEDRECT src;                  // of the texture
  _NORMALIZEDRECT dst{0.f, 0.f, 1.f, 1.f};  // of the output
};

class TMLayer final : public IMultiVMR9TMLayer {
 public:
  HRESULT SetMsgTexture(std::shared_ptr<Texture> texture) override;
  HRESULT SetMsgBitmap(int width, int height, std::vector<uint8_t> pixels) override;
  HRESULT SetBkTexture(std::shared_ptr<Texture> texture) override;
  HRESULT SetRun(bool run) override;
  HRESULT SetBkTransparent(bool transparent) override;
  HRESULT SetBkTransparency(uint16_t transparency) override;
  HRESULT SetMsgPosition(float srcLeft, float srcTop, float srcRight, float srcBottom, float x, float y, float width,
                         float height, int reserved, int screenWidth, int screenHeight) override;
  HRESULT SetBkPosition(float srcLeft, float srcTop, float srcRight, float srcBottom, float x, float y, float width,
                        float height, int reserved, int screenWidth, int screenHeight) override;
  HRESULT Move(float dx, float dy) override;
  HRESULT MovePixels(int a, int b, int c, int d, int e, int f) override;

  // What the render thread draws.
  struct View {
    bool run = false;
    std::shared_ptr<Texture> msg;
    bool fromBitmap = false;  // the message pixels are a window onto the bitmap
    uint64_t bitmapVersion = 0;
    std::shared_ptr<Texture> bk;
    float bkOpacity = 1.f;
    LayerRect msgPos, bkPos;
    float offsetX = 0.f, offsetY = 0.f;  // of the message, in message lengths
  };
  View Snapshot() const;
  // The bitmap window the message shows (texture-sized, A8R8G8B8) into out.
  void FillWindow(int width, int height, std::vector<uint8_t>* out) const;

 private:
  mutable std::mutex m_;
  bool run_ = false;
  std::shared_ptr<Texture> msg_, bk_;
  int bmpW_ = 0, bmpH_ = 0;
  std::vector<uint8_t> bmp_;
  uint64_t bmpVersion_ = 0;
  int winX_ = 0, winY_ = 0, winW_ = -1, winH_ = -1;  // -1: the texture's size
  bool bkTransparent_ = false;
  uint16_t bkTransparency_ = 0;
  LayerRect msgPos_, bkPos_;
  float offX_ = 0.f, offY_ = 0.f;
};

class IdentifyLayer final : public IMultiVMR9IdentifyLayer {
 public:
  HRESULT SetIdentifyData(DWORD displayMs, std::string_view name, std::string_view address) override;
  HRESULT SetRun(bool run) override;
  HRESULT SetPosition(float srcLeft, float srcTop, float srcRight, float srcBottom, float x, float y, float width,
                      float height) override;
  HRESULT SetTexture(std::shared_ptr<Texture> texture) override;

  struct View {
    bool run = false;
    std::shared_ptr<Texture> texture;
    LayerRect pos;
  };
  View Snapshot() const;

 private:
  mutable std::mutex m_;
  bool run_ = false;
  std::shared_ptr<Texture> texture_;
  LayerRect pos_;
  DWORD displayMs_ = 0;
  std::string name_, address_;
};

// Checks a rectangle: finite, and left < right, top < bottom.
bool ValidRect(const _NORMALIZEDRECT& r);

}  // namespace graphsmith
