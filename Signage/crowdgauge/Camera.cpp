/*
 * Checks for the camera, reads pictures from it and turns them into NV12 bytes. CameraFile picks
 * the source for both sides: with a file named, the check looks for that file and the capture
 * opens it, otherwise the check searches the USB tree and the capture opens device 0. FrameSource
 * does not call the capture itself; Pump does so on a second thread, and the two trade requests
 * and results through a shared Feed under its lock. Open must succeed before Read.
 */
#include "Camera.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <thread>
#include <vector>

#include <ldutil/LdLogWriter.h>
#include <ldutil/LoUtil.h>

namespace cg {

#define CAM_LOG(level) LdLogWriter(".\\Camera", __LINE__, level)

// Works in whole numbers scaled by 256, with 128 added to round: white gives 56228 >> 8 = 219,
// plus 16 = 235, and black gives 16. The source rows must be packed without padding, and dst must
// hold width * height * 3 / 2 bytes.
bool ToNV12(uint8_t* dst, const uint8_t* bgr, int width, int height) {
  if (dst == nullptr || bgr == nullptr) return false;
  uint8_t* y = dst;
  uint8_t* uv = dst + static_cast<size_t>(width) * height;
  for (int r = 0; r < height; ++r) {
    const uint8_t* row = bgr + static_cast<size_t>(r) * width * 3;
    for (int c = 0; c < width; ++c) {
      const int B = row[c * 3], G = row[c * 3 + 1], R = row[c * 3 + 2];
      *y++ = static_cast<uint8_t>(((66 * R + 129 * G + 25 * B + 128) >> 8) + 16);
      // One U, V pair per 2 x 2 block, taken from its top left pixel and not averaged. Odd sizes
      // would write more pairs than the buffer has room for.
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
    // Entries without both id files, such as USB interfaces, are skipped. The ids are compared as
    // numbers, so leading zeros and letter case do not matter.
    if (v.empty() || p.empty()) continue;
    if (std::strtoul(v.c_str(), nullptr, 16) == vendor && std::strtoul(p.c_str(), nullptr, 16) == product) return true;
  }
  return false;
}

bool CameraCheck::Check() {
  // True on the 1st, 31st, 61st call and so on, so that a retry loop without a camera does not
  // fill the log.
  const bool thinned = calls_.fetch_add(1) % 30 == 0;
  const std::string file = CameraFile();
  if (!file.empty()) {
    std::error_code ec;
    // A pipe stands in for a camera whose pictures come as they are made.
    if (std::filesystem::is_regular_file(file, ec) || std::filesystem::is_fifo(file, ec)) {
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
    // A camera is expected under the product id one above the loader's: with the setting 10
    // (hexadecimal) this looks for 11. A device found under the loader id itself fails the check.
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

// Shared by the owner and Pump through shared_ptr, so it outlives whichever lets go first. Only
// Pump touches cap; the flags, fps and picture are guarded by lock.
struct FrameSource::Feed {
  std::mutex lock;
  std::condition_variable cv;
  cv::VideoCapture cap;
  std::thread thread;
  bool openDone = false;
  bool opened = false;
  double fps = 0.0;
  bool readAsked = false;
  bool quit = false;
  bool busy = false;  // inside a call on the capture
  bool hasResult = false;
  bool resultOk = false;
  cv::Mat picture;
  bool finished = false;
};

namespace {

// The capture's own thread: opens the source, then reads one picture per request until
// told to quit; it ends by releasing the capture.
void Pump(std::shared_ptr<FrameSource::Feed> f, std::string file) {
  bool ok = false;
  double fps = 0.0;
  try {
    // Device 0 through whichever back end takes it; a hang is bounded by the waits of
    // FrameSource, not by back-end options.
    if (!file.empty()) f->cap.open(file);
    else f->cap.open(0);
    if (f->cap.isOpened()) {
      f->cap.set(cv::CAP_PROP_FRAME_WIDTH, 864);
      f->cap.set(cv::CAP_PROP_FRAME_HEIGHT, 486);
      if (!file.empty()) fps = f->cap.get(cv::CAP_PROP_FPS);
      ok = true;
    }
  } catch (const std::exception&) {
    ok = false;
  }
  {
    std::lock_guard<std::mutex> g(f->lock);
    f->opened = ok;
    f->fps = fps;
    f->openDone = true;
  }
  f->cv.notify_all();
  while (ok) {
    {
      std::unique_lock<std::mutex> g(f->lock);
      f->cv.wait(g, [&] { return f->readAsked || f->quit; });
      if (f->quit) break;
      f->readAsked = false;
      // Set in the same locked step that takes the request, so Release sees either an idle thread
      // it can join or a running call it must leave.
      f->busy = true;
    }
    // A fresh Mat per read, since the caller shares the pixels of the last one and must not see
    // them overwritten.
    cv::Mat pic;
    bool r = false;
    try {
      r = f->cap.read(pic) && !pic.empty();
    } catch (const std::exception&) {
      r = false;
    }
    {
      std::lock_guard<std::mutex> g(f->lock);
      f->busy = false;
      f->picture = pic;
      f->resultOk = r;
      f->hasResult = true;
    }
    f->cv.notify_all();
  }
  try {
    f->cap.release();
  } catch (const std::exception&) {
  }
  {
    std::lock_guard<std::mutex> g(f->lock);
    f->finished = true;
  }
  f->cv.notify_all();
}

}  // namespace

bool FrameSource::Open(const std::function<bool()>& wanted) {
  Release();
  const std::string file = CameraFile();
  file_ = !file.empty();
  auto f = std::make_shared<Feed>();
  try {
    f->thread = std::thread(Pump, f, file);
  } catch (const std::exception&) {
    return false;
  }
  feed_ = f;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenLimitMs);
  bool done = false, opened = false;
  double fps = 0.0;
  {
    std::unique_lock<std::mutex> g(f->lock);
    // Wakes at least every 50 ms to ask wanted again. It is called with the feed's lock held, so
    // it must be quick and must not use this source.
    while (!f->openDone && std::chrono::steady_clock::now() < deadline && (!wanted || wanted()))
      f->cv.wait_for(g, std::chrono::milliseconds(50));
    done = f->openDone;
    opened = f->opened;
    fps = f->fps;
  }
  if (!done) CAM_LOG(LDLOG_LEVEL_TRACE)("CAM : camera open still busy; left behind");
  if (!done || !opened) {
    Release();
    return false;
  }
  // Written as a negated range so that NaN also falls back to 25, which gives a 40 ms period.
  if (file_ && !(fps > 0.5 && fps < 240.0)) fps = 25.0;
  period_ = file_ ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / fps))
                  : std::chrono::steady_clock::duration{};
  next_ = std::chrono::steady_clock::now();
  return true;
}

bool FrameSource::Read(cv::Mat& picture) {
  if (!feed_) return false;
  if (file_) {
    std::this_thread::sleep_until(next_);
    // A late reader does not catch up in a burst: with 40 ms pictures, a read due at 140 ms but
    // made at 200 sets the next one to 200, not 180.
    next_ = std::max(next_ + period_, std::chrono::steady_clock::now());
  }
  Feed& f = *feed_;
  std::unique_lock<std::mutex> g(f.lock);
  f.hasResult = false;
  f.readAsked = true;
  f.cv.notify_all();
  if (!f.cv.wait_for(g, std::chrono::milliseconds(kReadLimitMs), [&] { return f.hasResult; })) {
    CAM_LOG(LDLOG_LEVEL_TRACE)("CAM : no picture within %d ms", kReadLimitMs);
    return false;
  }
  f.hasResult = false;
  picture = f.picture;
  f.picture.release();
  return f.resultOk;
}

void FrameSource::Release() {
  if (!feed_) return;
  std::shared_ptr<Feed> f = std::move(feed_);
  bool idle;
  {
    std::lock_guard<std::mutex> g(f->lock);
    f->quit = true;
    // A call that hangs keeps its thread: it releases the capture itself when it comes back.
    idle = f->openDone && !f->busy;
  }
  f->cv.notify_all();
  if (idle) {
    f->thread.join();
  } else {
    f->thread.detach();
  }
}

}  // namespace cg
