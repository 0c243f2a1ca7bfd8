// The camera: the presence check (the camera stand-in looks for the USB camera in the
// sysfs USB tree; a video file named in TILORA_AMS_CAMERA_FILE stands in for the
// camera in tests and demos), the picture source and the NV12 conversion the engine takes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace cg {

constexpr size_t kNv12Bytes = 864u * 486u * 3u / 2u;  // 629,856

// BGR rows of width x height (both even) into NV12; false for a null pointer.
bool ToNV12(uint8_t* dst, const uint8_t* bgr, int width = 864, int height = 486);

// The video file standing in for the camera; empty for the USB camera (device 0).
std::string CameraFile();

class CameraCheck {
 public:
  explicit CameraCheck(std::filesystem::path usbTree = "/sys/bus/usb/devices") : usbTree_(std::move(usbTree)) {}
  // True when a working camera is present.
  bool Check();
  uint64_t Calls() const { return calls_.load(); }

 private:
  bool DevicePresent(unsigned vendor, unsigned product) const;
  std::filesystem::path usbTree_;
  std::atomic<uint64_t> calls_{0};
};

// Device 0 or the video file (or a pipe standing in for the camera); a file is read at its
// own frame rate. The capture is worked by a thread of its own, so no read takes more than
// about a second whatever the back end does: a read or an open that hangs is left to that
// thread, which releases the capture whenever the call comes back.
class FrameSource {
 public:
  static constexpr int kReadLimitMs = 1000;
  static constexpr int kOpenLimitMs = 5000;

  ~FrameSource() { Release(); }
  // wanted: polled while the open takes its time; the open is given up once it says no.
  bool Open(const std::function<bool()>& wanted = nullptr);
  bool IsOpen() const { return feed_ != nullptr; }
  bool Read(cv::Mat& picture);
  // Returns at once when a call on the capture hangs.
  void Release();

  struct Feed;

 private:
  std::shared_ptr<Feed> feed_;
  bool file_ = false;
  std::chrono::steady_clock::duration period_{};
  std::chrono::steady_clock::time_point next_{};
};

}  // namespace cg
