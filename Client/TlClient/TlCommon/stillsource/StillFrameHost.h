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
    std::lock_guard<std::mutex> writer(state_->writerLock);
    std::shared_ptr<Buffer> back;
    {
      std::lock_guard<std::mutex> lock(state_->lock);
      // The back buffer is reused only when no reader holds it any more; the count is
      // kept under the lock, so the readers' last reads come before this write.
      if (state_->back && state_->back->readers == 0) back = std::move(state_->back);
      state_->back.reset();
    }
    if (!back) back = std::make_shared<Buffer>();
    StillFrame& f = back->frame;
    f.width = width;
    f.height = height;
    f.is32 = is32;
    f.stride = row;
    f.pixels.resize(row * static_cast<size_t>(rows));
    for (int y = 0; y < rows; ++y) {
      std::memcpy(f.pixels.data() + row * static_cast<size_t>(y), pixels + stride * static_cast<size_t>(y), row);
    }
    std::lock_guard<std::mutex> lock(state_->lock);
    state_->back = std::move(state_->front);
    state_->front = std::move(back);
    return S_OK;
  }

  // Outside 1 to 10000000 gives E_INVALIDARG and keeps the earlier length.
  HRESULT SetFrameLength(int64_t length) {
    if (length < kMinFrameLength || length > kMaxFrameLength) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(state_->lock);
    state_->frameLength = length;
    return S_OK;
  }

  int64_t FrameLength() const {
    std::lock_guard<std::mutex> lock(state_->lock);
    return state_->frameLength;
  }

  // The picture to send now; null before the first SetBitmapInfo. The host does not
  // write it again until the last copy of the returned pointer is gone.
  std::shared_ptr<const StillFrame> Frame() const {
    std::lock_guard<std::mutex> lock(state_->lock);
    std::shared_ptr<Buffer> buffer = state_->front;
    if (!buffer) return nullptr;
    ++buffer->readers;
    std::shared_ptr<State> state = state_;
    return std::shared_ptr<const StillFrame>(&buffer->frame, [state, buffer](const StillFrame*) {
      std::lock_guard<std::mutex> release(state->lock);
      --buffer->readers;
    });
  }

 private:
  struct Buffer {
    StillFrame frame;
    int readers = 0;  // under State::lock
  };
  struct State {
    std::mutex lock;
    std::mutex writerLock;
    std::shared_ptr<Buffer> front;
    std::shared_ptr<Buffer> back;
    int64_t frameLength = kDefaultFrameLength;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};
