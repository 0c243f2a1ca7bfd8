// picsender --port N [--camera] [--jpeg] [--interface ADDR] [--fps F] [--frames N]
//           [--width W] [--height H] [--quality Q]
// Streams a generated desktop (a window moving over it) to the group of the stream port:
// ZAVO frames (an intra picture every second, fragments of at most 8192 bytes) or JPEG
// frames. As the live-casting program does, the screen is sent bottom row first; an IP
// camera (--camera) sends its JPEG pictures top row first.
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../Client/TlClient/TlCommon/imgunpack/tests/ScreenEncoder.h"
#include <imgunpack/ColorConvert.h>
#include "PicSender.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: picsender --port N [--camera] [--jpeg] [--interface ADDR] [--fps F] [--frames N] "
               "[--width W] [--height H] [--quality Q]\n");
  return 2;
}

// Turns the picture upside down by reading row height - 1 - y for row y in each of the three
// planes; left and right stay as they are.
zavo::test::Picture Flipped(const zavo::test::Picture& p) {
  zavo::test::Picture f(p.width, p.height);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) f.at(c, x, y) = p.at(c, x, p.height - 1 - y);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, fps = 25, frames = 250, width = 1280, height = 720, quality = 85;
  bool camera = false, jpeg = false;
  std::string iface;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i past the value it returns. An option at the very end gets a null pointer, fails the
    // condition below and leads to the usage text.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--camera") camera = true;
    else if (a == "--jpeg") jpeg = true;
    else if ((a == "--port" || a == "--fps" || a == "--frames" || a == "--width" || a == "--height" ||
              a == "--quality" || a == "--interface") && (v = next()) != nullptr) {
      if (a == "--interface") iface = v;
      else {
        // atoi gives 0 for text that is no number, which the range check below refuses for port,
        // fps, width and height. For frames, 0 means that nothing is sent.
        int n = std::atoi(v);
        (a == "--port" ? port : a == "--fps" ? fps : a == "--frames" ? frames : a == "--width" ? width
                                               : a == "--height" ? height : quality) = n;
      }
    } else {
      return Usage();
    }
  }
  // The later code relies on these limits: fps is a divisor, width and height must fit the 16-bit
  // header fields, and the window needs room to move.
  if (port <= 0 || port > 65535 || fps <= 0 || width < 16 || height < 16 || width > 8192 || height > 8192)
    return Usage();
  if (camera) jpeg = true;  // the stream repeater relays JPEG pictures
  const std::string group = picsender::GroupOf(static_cast<unsigned>(port), camera);
  picsender::Sender send(group, port, iface);
  if (!send.ok()) {
    std::fprintf(stderr, "picsender: cannot send to %s:%d\n", group.c_str(), port);
    return 1;
  }
  std::fprintf(stderr, "picsender: %s frames %dx%d to %s:%d at %d fps\n", jpeg ? "JPEG" : "ZAVO", width, height,
               group.c_str(), port, fps);
  zavo::test::ScreenEncoderConfig cfg;
  cfg.width = width;
  cfg.height = height;
  zavo::test::ScreenEncoder enc(cfg);
  const zavo::test::Picture base = zavo::test::MakeDesktop(width, height, 0);
  // Source of the moving window, drawn with a different last argument than the background.
  const zavo::test::Picture other = zavo::test::MakeDesktop(width, height, 3);
  tjhandle tj = tjInitCompress();
  std::vector<uint8_t> bgr(zavo::Bgr24Stride(width) * height);
  uint16_t intra = 0, pred = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < frames; ++k) {
    // Starting from a fresh copy each time keeps the window from leaving a trail.
    zavo::test::Picture p = base;
    // At 1280x720 the window is 426x240 and x0 runs from 0 to 853: frame 106 puts it at 848, frame
    // 107 at 856 % 854 = 2. The remainder keeps the window inside the picture.
    const int ww = width / 3, wh = height / 3, x0 = (k * 8) % (width - ww), y0 = (k * 4) % (height - wh);
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < wh; ++y)
        for (int x = 0; x < ww; ++x) p.at(c, x0 + x, y0 + y) = other.at(c, x, y);
    // Done after the window is painted, so that background and window are turned over together.
    if (!camera) p = Flipped(p);
    picsender::Datagrams ds;
    if (jpeg) {
      zavo::yuv444_to_bgr24_scalar(bgr.data(), p.planes.data(), width, height);
      // A null buffer lets TurboJPEG allocate one of the right size, which tjFree must release for
      // each frame.
      unsigned char* out = nullptr;
      unsigned long len = 0;
      // If compression fails, ds stays empty: this frame is left out and the stream goes on at its
      // usual pace.
      if (tjCompress2(tj, bgr.data(), width, static_cast<int>(zavo::Bgr24Stride(width)), height, TJPF_BGR, &out, &len,
                      TJSAMP_420, quality, 0) == 0)
        ds = picsender::JpegDatagrams(std::vector<uint8_t>(out, out + len), width, height);
      tjFree(out);
    } else {
      // Frame 0 is an intra picture, so a decoder has a start that needs no earlier frame; at 25
      // fps the next ones are frames 25 and 50.
      const bool isIntra = k % fps == 0;
      picsender::ZavoFrameInfo info;
      info.type = isIntra ? 257 : 258;
      info.width = static_cast<uint16_t>(width);
      info.height = static_cast<uint16_t>(height);
      // Each count includes the frame that carries it. At 25 fps frame 0 has intra 1 and predicted
      // 0, frame 1 has 1 and 1, frame 24 has 1 and 24, and frame 25 has 2 and 24.
      info.intraCount = isIntra ? static_cast<uint16_t>(++intra % 10000) : intra;
      info.predictedCount = isIntra ? pred : static_cast<uint16_t>(++pred % 10000);
      info.frameId = static_cast<uint16_t>(k % 10000);
      // The same id goes into the frame header and the fragment headers, which ties the fragments
      // to their frame.
      ds = picsender::ZavoDatagrams(picsender::ZavoFrame(enc.Encode(p, isIntra), info), info.frameId, 8192);
    }
    send.Send(ds);
    // Waits for a point counted from start, not for a fixed time, so encoding time does not add up
    // as drift. At 25 fps frame 0 waits until 40 ms and frame 1 until 80 ms; after a slow frame
    // the wait is shorter or none. The long long factor keeps the product from overflowing int.
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * (k + 1) / fps));
  }
  tjDestroy(tj);
  return 0;
}
