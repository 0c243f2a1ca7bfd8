#pragma once
// What the host of a still-picture source hands it: an uncompressed RGB picture that the
// host may replace while the source runs. The picture is double-buffered and reference
// counted: the host fills the back buffer and swaps it in under the lock; the source keeps
// the front buffer alive while it copies from it, so it never reads memory being rewritten.
//
// The source element "tlstillsource" takes the host through its write-only property
// "frame-host", a pointer to a std::shared_ptr<StillFrameHost> that it copies:
//   auto host = std::make_shared<StillFrameHost>();
//   g_object_set(element, "frame-host", &host, nullptr);
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "TlHResult.h"

struct StillFrame {
  int width = 0;
  int height = 0;     // rows as the picture has them: positive bottom-up, negative top-down
  bool is32 = false;  // 32 bits a pixel (B, G, R, unused), else 24 (B, G, R)
  size_t stride = 0;  // bytes from one row to the next in `pixels`
  std::vector<uint8_t> pixels;

  int BytesPerPixel() const { return is32 ? 4 : 3; }
  int Rows() const { return height < 0 ? -height : height; }
};

class StillFrameHost {
 public:
  static constexpr int64_t kDefaultFrameLength = 500000;  // 100 ns units: 20 frames a second
  static constexpr int64_t kMinFrameLength = 1;
  static constexpr int64_t kMaxFrameLength = 10000000;  // at least one frame a second
  static constexpr int kMaxSide = 16384;

  // pixels: `height` rows of `stride` bytes (0: rows packed without gap, width x 3 or 4
  // bytes). E_POINTER for null pixels and E_INVALIDARG for an impossible size; either keeps
  // the earlier picture.
  HRESULT SetBitmapInfo(int width, int height, const uint8_t* pixels, bool is32, size_t stride = 0) {
    if (pixels == nullptr) return E_POINTER;
    int rows = height < 0 ? -height : height;
    if (width <= 0 || rows <= 0 || width > kMaxSide || rows > kMaxSide) return E_INVALIDARG;
    size_t row = static_cast<size_t>(width) * (is32 ? 4 : 3);
    if (stride == 0) stride = row;
    if (stride < row) return E_INVALIDARG;
    std::lock_guard<std::mutex> writer(writerLock_);
    std::shared_ptr<StillFrame> back;
    {
      std::lock_guard<std::mutex> lock(lock_);
      // The back buffer is reused only when no reader holds it any more.
      if (back_ && back_.use_count() == 1) back = std::move(back_);
      back_.reset();
    }
    if (!back) back = std::make_shared<StillFrame>();
    back->width = width;
    back->height = height;
    back->is32 = is32;
    back->stride = row;
    back->pixels.resize(row * static_cast<size_t>(rows));
    for (int y = 0; y < rows; ++y) {
      std::memcpy(back->pixels.data() + row * static_cast<size_t>(y), pixels + stride * static_cast<size_t>(y), row);
    }
    std::lock_guard<std::mutex> lock(lock_);
    back_ = std::move(front_);
    front_ = std::move(back);
    return S_OK;
  }

  // Outside 1 to 10000000 gives E_INVALIDARG and keeps the earlier length.
  HRESULT SetFrameLength(int64_t length) {
    if (length < kMinFrameLength || length > kMaxFrameLength) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(lock_);
    frameLength_ = length;
    return S_OK;
  }

  int64_t FrameLength() const {
    std::lock_guard<std::mutex> lock(lock_);
    return frameLength_;
  }

  // The picture to send now; null before the first SetBitmapInfo.
  std::shared_ptr<const StillFrame> Frame() const {
    std::lock_guard<std::mutex> lock(lock_);
    return front_;
  }

 private:
  mutable std::mutex lock_;
  std::mutex writerLock_;
  std::shared_ptr<StillFrame> front_;
  std::shared_ptr<StillFrame> back_;
  int64_t frameLength_ = kDefaultFrameLength;
};
