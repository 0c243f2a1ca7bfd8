#include "Camera.h"

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <ldutil/LdLogWriter.h>
#include <ldutil/LoUtil.h>

namespace cg {

#define CAM_LOG(level) LdLogWriter(".\\Camera", __LINE__, level)

bool ToNV12(uint8_t* dst, const uint8_t* bgr, int width, int height) {
  if (dst == nullptr || bgr == nullptr) return false;
  uint8_t* y = dst;
  uint8_t* uv = dst + static_cast<size_t>(width) * height;
  for (int r = 0; r < height; ++r) {
    const uint8_t* row = bgr + static_cast<size_t>(r) * width * 3;
    for (int c = 0; c < width; ++c) {
      const int B = row[c * 3], G = row[c * 3 + 1], R = row[c * 3 + 2];
      *y++ = static_cast<uint8_t>(((66 * R + 129 * G + 25 * B + 128) >> 8) + 16);
      if ((r & 1) == 0 && (c & 1) == 0) {
        *uv++ = static_cast<uint8_t>(((-38 * R - 74 * G + 112 * B + 128) >> 8) + 128);
        *uv++ = static_cast<uint8_t>(((112 * R - 94 * G - 18 * B + 128) >> 8) + 128);
      }
    }
  }
  return true;
}

std::string CameraFile() {
  const char* f = std::getenv("TILORA_AMS_CAMERA_FILE");
  return f != nullptr ? f : "";
}

namespace {

unsigned HexSetting(const char* name) {
  auto v = LoCConfig::GetInstance(0)->Store().Get(name);
  if (!v || v->empty()) return 0;
  return static_cast<unsigned>(std::strtoul(v->c_str(), nullptr, 16));
}

std::string ReadWord(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  in >> s;
  return s;
}

}  // namespace

bool CameraCheck::DevicePresent(unsigned vendor, unsigned product) const {
  if (vendor == 0) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(usbTree_, ec)) {
    const std::string v = ReadWord(e.path() / "idVendor");
    const std::string p = ReadWord(e.path() / "idProduct");
    if (v.empty() || p.empty()) continue;
    if (std::strtoul(v.c_str(), nullptr, 16) == vendor && std::strtoul(p.c_str(), nullptr, 16) == product) return true;
  }
  return false;
}

bool CameraCheck::Check() {
  const bool thinned = calls_.fetch_add(1) % 30 == 0;
  const std::string file = CameraFile();
  if (!file.empty()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) {
      CAM_LOG(LDLOG_LEVEL_INFO)("CAM : check camera successfully.");
      return true;
    }
    if (thinned) CAM_LOG(LDLOG_LEVEL_TRACE)("CAM : #### No device!!!");
    if (thinned) CAM_LOG(LDLOG_LEVEL_INFO)("CAM : check camera fail");
    return false;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(usbTree_, ec)) {
    if (thinned) CAM_LOG(LDLOG_LEVEL_INFO)("CAM : Can not find a F/W usb lib");
    return false;
  }
  // The camera's identity is a setting: hexadecimal vendor id and loader-mode product id.
  const unsigned vendor = HexSetting("AMSCamVendorId");
  const unsigned loader = HexSetting("AMSCamLoaderProductId");
  if (DevicePresent(vendor, loader)) {
    CAM_LOG(LDLOG_LEVEL_TRACE)("CAM : # Find a F/W device");
    // The firmware loader is not available on this platform: the device cannot be opened.
    if (thinned) CAM_LOG(LDLOG_LEVEL_TRACE)("CAM : handle is NULL.");
  } else {
    if (thinned) CAM_LOG(LDLOG_LEVEL_TRACE)("CAM : Can not find a F/W device");
    if (DevicePresent(vendor, loader + 1)) {
      CAM_LOG(LDLOG_LEVEL_TRACE)("CAM : Find a camera device");
      CAM_LOG(LDLOG_LEVEL_INFO)("CAM : check camera successfully.");
      return true;
    }
    if (thinned) CAM_LOG(LDLOG_LEVEL_TRACE)("CAM : #### No device!!!");
  }
  if (thinned) CAM_LOG(LDLOG_LEVEL_INFO)("CAM : check camera fail");
  return false;
}

bool FrameSource::Open() {
  Release();
  const std::string file = CameraFile();
  file_ = !file.empty();
  try {
    if (file_) {
      cap_.open(file);
    } else {
      cap_.open(0, cv::CAP_ANY, {cv::CAP_PROP_OPEN_TIMEOUT_MSEC, 1000, cv::CAP_PROP_READ_TIMEOUT_MSEC, 1000});
    }
    if (!cap_.isOpened()) return false;
    cap_.set(cv::CAP_PROP_FRAME_WIDTH, 864);
    cap_.set(cv::CAP_PROP_FRAME_HEIGHT, 486);
    double fps = file_ ? cap_.get(cv::CAP_PROP_FPS) : 0.0;
    if (file_ && !(fps > 0.5 && fps < 240.0)) fps = 25.0;
    period_ = file_ ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(1.0 / fps))
                    : std::chrono::steady_clock::duration{};
    next_ = std::chrono::steady_clock::now();
  } catch (const std::exception&) {
    return false;
  }
  return cap_.isOpened();
}

bool FrameSource::Read(cv::Mat& picture) {
  if (file_) {
    std::this_thread::sleep_until(next_);
    next_ = std::max(next_ + period_, std::chrono::steady_clock::now());
  }
  return cap_.read(picture) && !picture.empty();
}

void FrameSource::Release() {
  try {
    cap_.release();
  } catch (const std::exception&) {
  }
}

}  // namespace cg
