// The player screen saved as a 640 x 480 JPEG thumbnail, taken from the composed frame of
// the player's own output (so it works in a window and headless alike) at an instant of
// wall time that every PC of the wall asked together picks alike.
#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "graphsmith/GsDiag.h"
#include "graphsmith/MediaBuilder.h"
#include "platform/FileWrite.h"
#include "platform/Time.h"

namespace graphsmith {
namespace {

constexpr int kThumbWidth = 640;
constexpr int kThumbHeight = 480;
constexpr int kJpegQuality = 80;

// Captures of the PCs of a wall show one instant of the wall's time. A PC asked for a
// capture takes the output frame of the first whole 250 ms of wall time that is at least
// 250 ms away: PCs asked within the same 250 ms (a round of requests sent together just
// after a whole 250 ms reaches every PC well within it) pick the same instant, and every
// one of them is still waiting for it when it comes.
constexpr int64_t kCaptureGridNs = 250'000'000;
constexpr int64_t kCaptureLeadNs = 250'000'000;

int64_t CaptureInstant(int64_t nowNs) {
  const int64_t earliest = nowNs + kCaptureLeadNs;
  return (earliest + kCaptureGridNs - 1) / kCaptureGridNs * kCaptureGridNs;
}

// Sleeps until wall time atNs (at once when it has passed or is further than a capture
// ever waits).
void SleepUntilWall(int64_t atNs) {
  if (atNs - plat::WallNs() > kCaptureGridNs + kCaptureLeadNs) return;
  // Wall time is not the calendar clock: the wait runs on the monotonic clock, again until
  // the wall time has come (it may be steered meanwhile).
  for (int64_t left; (left = atNs - plat::WallNs()) > 0;) {
    const int64_t until = plat::MonoNs() + left;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(until / 1000000000);
    ts.tv_nsec = static_cast<long>(until % 1000000000);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
}

// The output frame of wall time atNs: the compositor waits for the instant, and gives the
// frame presented for the output slot at it (or composes one then where the output has no
// slots). Without a compositor that can say, the frame composed at that time.
HRESULT FrameAt(IMultiVMR9Wizard& wizard, int64_t atNs, int* W, int* H, std::vector<uint8_t>* frame) {
  int64_t shown = 0;
  HRESULT hr = wizard.ReadFrameAt(atNs, W, H, frame, &shown);
  if (SUCCEEDED(hr)) {
    diag::Debug("MediaBuilder::CapturePlayerScreen: wall instant %lld ms, output frame of %+lld ms, read %+lld ms after",
                static_cast<long long>(atNs / 1000000), static_cast<long long>((shown - atNs) / 1000000),
                static_cast<long long>((plat::WallNs() - atNs) / 1000000));
    return hr;
  }
  if (hr != E_NOTIMPL)
    diag::Debug("MediaBuilder::CapturePlayerScreen: no output frame at the wall instant (0x%x)",
                static_cast<unsigned>(hr));
  SleepUntilWall(atNs);
  return wizard.ReadFrame(W, H, frame);
}

struct Rect {
  int left, top, width, height;
};

// Where the frame goes in a canvas of its own size so that the canvas, squeezed to
// 640 x 480, shows it undistorted. ry is single precision: 1600 x 1200 loses a row.
Rect FitRect(int W, int H) {
  double rx = static_cast<double>(kThumbWidth) / W;
  float ry = static_cast<float>(static_cast<double>(kThumbHeight) / H);
  if (ry < rx) {
    int w = static_cast<int>(static_cast<double>(W) / rx * ry);
    return {(W - w) / 2, 0, w, H};
  }
  int h = static_cast<int>(static_cast<double>(H) / ry * rx);
  return {0, (H - h) / 2, W, h};
}

// Area resampling along one axis: out[i] averages the source span it covers.
struct Tap {
  int first;
  std::vector<float> weights;
};
std::vector<Tap> Taps(int srcLen, int dstLen) {
  std::vector<Tap> taps(dstLen);
  const double scale = static_cast<double>(srcLen) / dstLen;
  for (int i = 0; i < dstLen; ++i) {
    double s0 = i * scale, s1 = (i + 1) * scale;
    int a = static_cast<int>(std::floor(s0)), b = std::min(srcLen, static_cast<int>(std::ceil(s1)));
    taps[i].first = a;
    for (int k = a; k < b; ++k) {
      double cover = std::min<double>(k + 1, s1) - std::max<double>(k, s0);
      taps[i].weights.push_back(static_cast<float>(cover / scale));
    }
  }
  return taps;
}

// BGRx src (sw x sh) into the rectangle r of dst (dw wide).
void Resample(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, Rect r) {
  std::vector<Tap> tx = Taps(sw, r.width), ty = Taps(sh, r.height);
  std::vector<float> rows(static_cast<size_t>(sh) * r.width * 3);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < r.width; ++x) {
      float acc[3] = {0, 0, 0};
      const Tap& t = tx[x];
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const uint8_t* p = src + (static_cast<size_t>(y) * sw + t.first + k) * 4;
        for (int c = 0; c < 3; ++c) acc[c] += p[c] * t.weights[k];
      }
      std::memcpy(&rows[(static_cast<size_t>(y) * r.width + x) * 3], acc, sizeof acc);
    }
  for (int y = 0; y < r.height; ++y) {
    const Tap& t = ty[y];
    uint8_t* out = dst + (static_cast<size_t>(r.top + y) * dw + r.left) * 4;
    for (int x = 0; x < r.width; ++x, out += 4) {
      float acc[3] = {0, 0, 0};
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const float* p = &rows[((t.first + k) * r.width + x) * 3];
        for (int c = 0; c < 3; ++c) acc[c] += p[c] * t.weights[k];
      }
      for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(std::clamp(std::lround(acc[c]), 0l, 255l));
      out[3] = 255;
    }
  }
}

using Encoder = bool (*)(const std::vector<uint8_t>& bgrx, int width, int height, std::vector<uint8_t>* out);

bool EncodeJpeg(const std::vector<uint8_t>& bgrx, int width, int height, std::vector<uint8_t>* out) {
  tjhandle h = tjInitCompress();
  if (!h) return false;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(h, bgrx.data(), width, width * 4, height, TJPF_BGRX, &buf, &size, TJSAMP_420, kJpegQuality,
                       TJFLAG_ACCURATEDCT);
  if (rc == 0) out->assign(buf, buf + size);
  else diag::Debug("MediaBuilder::CapturePlayerScreen: %s", tjGetErrorStr2(h));
  tjFree(buf);
  tjDestroy(h);
  return rc == 0;
}

// The encoder for a MIME type; null when there is none.
Encoder GetEncoderCLSID(const std::string& mimeType) { return mimeType == "image/jpeg" ? EncodeJpeg : nullptr; }

// Written whole beside the target and renamed over it.
bool WriteFileWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  bool ok = plat::WriteAll(fd, bytes.data(), bytes.size()) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && std::rename(tmpl.c_str(), path.c_str()) == 0) {
    plat::SyncFolder(std::filesystem::path(path).parent_path());
    return true;
  }
  ::unlink(tmpl.c_str());
  return false;
}

}  // namespace

int MediaBuilder::CapturePlayerScreen(std::string_view path) {
  if (path.empty()) return 0;
  std::shared_ptr<IMultiVMR9Wizard> wizard = GetWizard();
  if (!wizard) return 0;
  int W = 0, H = 0;
  std::vector<uint8_t> frame;
  if (FAILED(FrameAt(*wizard, CaptureInstant(plat::WallNs()), &W, &H, &frame)) || W < 1 || H < 1 ||
      frame.size() < static_cast<size_t>(W) * H * 4) {
    diag::Debug("MediaBuilder::CapturePlayerScreen: no composed frame to capture");
    return 0;
  }
  // The bars beside the picture stay black.
  std::vector<uint8_t> canvas(static_cast<size_t>(W) * H * 4, 0);
  Resample(frame.data(), W, H, canvas.data(), W, FitRect(W, H));
  std::vector<uint8_t> thumb(static_cast<size_t>(kThumbWidth) * kThumbHeight * 4, 0);
  Resample(canvas.data(), W, H, thumb.data(), kThumbWidth, Rect{0, 0, kThumbWidth, kThumbHeight});

  char mime[32];
  std::snprintf(mime, sizeof mime, "image/%s", "jpeg");
  Encoder encode = GetEncoderCLSID(mime);
  std::vector<uint8_t> jpeg;
  if (!encode || !encode(thumb, kThumbWidth, kThumbHeight, &jpeg)) return 0;
  if (!WriteFileWhole(std::string(path), jpeg)) {
    diag::Debug("MediaBuilder::CapturePlayerScreen: can't write %.*s", static_cast<int>(path.size()), path.data());
    return 0;
  }
  return 1;
}

}  // namespace graphsmith
