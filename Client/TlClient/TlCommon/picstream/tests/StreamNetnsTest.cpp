// A sender in one network namespace streams to the group of a stream port; the receiver
// in another namespace shows the pictures through the media builder's in-memory picture
// source in a headless compositor. Also: frame-check failures reach a log sender, the
// kind-change rule, and the stream control broadcast to port 51010.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <graphsmith/MediaBuilder.h>
#include <graphsmith/gst/GstMedia.h>
#include <imgunpack/ColorConvert.h>
#include <picstream/PicStreamSource.h>
#include <platform/Text.h>
#include <platform/WindowBus.h>

#include "../../imgunpack/tests/ScreenEncoder.h"
#include "Netns.h"
#include "PicSender.h"

namespace picstream {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using graphsmith::DWORD;
using Clock = std::chrono::steady_clock;

constexpr int kW = 320, kH = 176;

bool WaitFor(const std::function<bool()>& cond, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Player {
  graphsmith::MediaBuilder b;
  StreamReceiverManager receivers;
  Player() {
    graphsmith::OutputSettings s;
    s.kind = graphsmith::OutputSettings::Kind::Memory;
    s.width = kW;
    s.height = kH;
    s.frameRate = 0;
    b.SetGraphFactory(graphsmith::CreateGstGraphFactory());
    EXPECT_EQ(b.Initialize(graphsmith::CreateCompositorWindow(s)), S_OK);
  }
  ~Player() {
    b.DeleteAllSource();
    b.Terminate();
  }
  // The composed picture as B, G, R rows, top row first.
  Bytes Composed() {
    auto w = b.GetWizard();
    w->Redraw();
    int width = 0, height = 0;
    Bytes px;
    w->ReadFrame(&width, &height, &px);
    Bytes bgr;
    if (width != kW || height != kH) return bgr;
    bgr.reserve(static_cast<size_t>(kW) * kH * 3);
    for (size_t i = 0; i + 3 < px.size(); i += 4) bgr.insert(bgr.end(), px.begin() + i, px.begin() + i + 3);
    return bgr;
  }
};

// Packed B, G, R rows of a picture, in the given row order.
Bytes Packed(const Bytes& padded, int w, int h, bool reverse) {
  Bytes out;
  const size_t stride = DisplayStride(w);
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = padded.data() + stride * (reverse ? h - 1 - y : y);
    out.insert(out.end(), row, row + w * 3);
  }
  return out;
}

Bytes BgrOf(const zavo::test::Picture& p) {
  Bytes bgr(DisplayStride(p.width) * p.height, 0);
  zavo::yuv444_to_bgr24_scalar(bgr.data(), p.planes.data(), p.width, p.height);
  return bgr;
}

class StreamNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = test::NetnsPair::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    net_ = std::make_unique<test::NetnsPair>();
    if (!net_->Error().empty()) GTEST_SKIP() << net_->Error();
    root_ = fs::temp_directory_path() / ("picstream-netns-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    ::setenv("TILORA_BUS_PREFIX", ("picstream-netns-" + std::to_string(::getpid())).c_str(), 1);
    ASSERT_TRUE(graphsmith::InitMedia(TL_PLUGIN_DIR));
  }
  void TearDown() override {
    StopSending();
    net_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }
  // Sends frames() every 40 ms from namespace A until StopSending.
  void StartSending(const std::string& group, int port, std::function<picsender::Datagrams()> frames) {
    net_->InA([&] { sender_ = std::make_unique<picsender::Sender>(group, port, test::NetnsPair::kAddrA); });
    ASSERT_TRUE(sender_->ok());
    sending_ = true;
    thread_ = std::thread([this, frames] {
      while (sending_) {
        picsender::Datagrams ds;
        {
          std::lock_guard<std::mutex> g(lock_);
          ds = frames();
        }
        for (auto& d : ds) {
          sender_->Send(d);
          // The veth pair takes bursts; a short pause every few datagrams keeps the
          // receive buffer from overflowing on a loaded machine.
          if ((&d - &ds[0]) % 16 == 15) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
  }
  void StopSending() {
    sending_ = false;
    if (thread_.joinable()) thread_.join();
  }
  HRESULT StartStream(Player& p, const PictureStreamSettings& s, DWORD& id) {
    HRESULT hr = E_FAIL;
    net_->InB([&] { hr = StartPictureStream(p.b, p.receivers, s, id); });
    return hr;
  }

  // Stops the sender before the test's locals that it reads go away.
  struct StopGuard {
    StreamNetns* t;
    ~StopGuard() { t->StopSending(); }
  };

  std::unique_ptr<test::NetnsPair> net_;
  fs::path root_;
  std::unique_ptr<picsender::Sender> sender_;
  std::atomic<bool> sending_{false};
  std::thread thread_;
  std::mutex lock_;
};

TEST_F(StreamNetns, ZavoStreamComposedExactlyCrcReportedAndKindChange) {
  const int port = 5001;
  const std::string group = picsender::GroupOf(port, false);
  ASSERT_EQ(group, "235.6.57.10");
  zavo::test::ScreenEncoderConfig cfg;
  cfg.width = kW;
  cfg.height = kH;
  cfg.sequenceWithIntra = true;  // the receiver may join after the first picture went out
  zavo::test::ScreenEncoder enc(cfg);
  // The live-casting program sends its screen bottom row first; the bottom-up display
  // shows it upright.
  zavo::test::Picture shown = zavo::test::MakeDesktop(kW, kH, 0);
  uint16_t frameId = 0, intra = 0, pred = 0;
  bool first = true, corrupt = false, jpegFirsts = false;
  auto frames = [&]() -> picsender::Datagrams {
    if (jpegFirsts) {
      Bytes d(kJpegChunk, 0);
      std::memcpy(d.data(), "KVRP", 4);
      return picsender::Datagrams(1, d);
    }
    // An intra picture every 10 frames, as a sender does, so a lost frame only costs a moment.
    if (frameId % 10 == 0) first = true;
    picsender::ZavoFrameInfo info;
    info.type = first ? 257 : 258;
    info.width = kW;
    info.height = kH;
    info.intraCount = first ? ++intra : intra;
    info.predictedCount = first ? pred : ++pred;
    info.frameId = frameId;
    Bytes f = picsender::ZavoFrame(enc.Encode(shown, first), info);
    first = false;
    if (corrupt) {
      f[f.size() / 2] ^= 0x10;
      first = true;  // the receiver's picture no longer follows: start again with an intra picture
    }
    auto ds = picsender::ZavoDatagrams(f, frameId, 1400);
    frameId = static_cast<uint16_t>((frameId + 1) % 10000);
    return ds;
  };

  // A log sender of this PC (namespace B) collects what the receiver reports.
  std::mutex logLock;
  std::vector<std::string> logs;
  std::unique_ptr<plat::BusWindow> logSender;
  net_->InB([&] {
    logSender = plat::BusWindow::Create(std::string(test::NetnsPair::kAddrB) + "\\Lumetra Tilora Log Sender RL",
                                        [&](const plat::WindowMessage& m) {
                                          std::lock_guard<std::mutex> g(logLock);
                                          if (m.size >= 16) logs.push_back(plat::Utf16LeToUtf8(m.data + 16, m.size - 16));
                                          return int64_t{1};
                                        });
  });
  ASSERT_TRUE(logSender);

  Player p;
  StartSending(group, port, frames);
  StopGuard guard{this};
  PictureStreamSettings s;
  s.port = port;
  const auto t0 = Clock::now();
  DWORD id = 0;
  // The player waits for the receiver's first picture for its 20 polls 100 ms apart and
  // gives up without one: the stream starts only when a picture came within that wait.
  ASSERT_EQ(StartStream(p, s, id), S_OK) << "no picture within the player's wait for the first";
  const double startMs = MsSince(t0);
  ASSERT_EQ(p.b.Play(id), S_OK);
  const Bytes want = Packed(BgrOf(shown), kW, kH, true);
  ASSERT_TRUE(WaitFor([&] { return p.Composed() == want; }, 4000)) << "the sent picture is not composed";
  std::printf("first picture in the receiver after %.0f ms, composed after %.0f ms\n", startMs, MsSince(t0));

  // The next picture comes as predicted pictures and replaces it exactly.
  {
    std::lock_guard<std::mutex> g(lock_);
    shown = zavo::test::MakeDesktop(kW, kH, 5);
  }
  const Bytes want2 = Packed(BgrOf(shown), kW, kH, true);
  EXPECT_TRUE(WaitFor([&] { return p.Composed() == want2; }, 4000));

  StreamReceiver* r = p.receivers.FindReceiver(id);
  ASSERT_NE(r, nullptr);
  {
    std::lock_guard<std::mutex> g(lock_);
    corrupt = true;
  }
  EXPECT_TRUE(WaitFor([&] { return r->FrameCheckFailures() >= 2; }, 4000));
  EXPECT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> g(logLock);
        for (auto& l : logs)
          if (l.find("CRC Error, WHOLE_CRC = ") != std::string::npos && l.find("!= 0, Total ") != std::string::npos)
            return true;
        return false;
      },
      4000))
      << "no frame-check failure reached the log sender";
  EXPECT_FALSE(r->IsChanged());
  {
    std::lock_guard<std::mutex> g(lock_);
    jpegFirsts = true;
  }
  EXPECT_TRUE(WaitFor([&] { return r->IsChanged(); }, 4000)) << "six JPEG first datagrams in a row";
  StopSending();
  EXPECT_EQ(StopPictureStream(p.b, p.receivers, id), S_OK);
  EXPECT_EQ(p.receivers.Count(), 0u);
}

Bytes JpegOf(const Bytes& packedBgr, int w, int h) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  tjCompress2(tj, packedBgr.data(), w, 0, h, TJPF_BGR, &out, &len, TJSAMP_444, 97, 0);
  Bytes j(out, out + len);
  tjFree(out);
  tjDestroy(tj);
  return j;
}

TEST_F(StreamNetns, IpCameraJpegStreamAndStreamControl) {
  const int port = 60010;
  const std::string group = picsender::GroupOf(port, true);
  ASSERT_EQ(group, "235.19.7.19");
  // The picture, top row first as a camera sends it.
  zavo::test::Picture desk = zavo::test::MakeDesktop(kW, kH, 2);
  Bytes picture = Packed(BgrOf(desk), kW, kH, false);
  // Fine grain makes the picture a frame of several datagrams.
  uint32_t seed = 7;
  for (uint8_t& v : picture) {
    seed = seed * 1103515245u + 12345u;
    v = static_cast<uint8_t>(std::clamp(int(v) + int((seed >> 24) % 13) - 6, 0, 255));
  }
  const Bytes jpeg = JpegOf(picture, kW, kH);
  ASSERT_GT(jpeg.size(), kJpegChunk);

  // The live-casting side listens on port 51010 of its own namespace.
  int ctrl = -1;
  net_->InA([&] {
    ctrl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(ctrl, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kStreamCtrlPort);
    ASSERT_EQ(::bind(ctrl, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  });
  ASSERT_GE(ctrl, 0);

  Player p;
  StartSending(group, port, [&] { return picsender::JpegDatagrams(jpeg, kW, kH); });
  StopGuard guard{this};
  PictureStreamSettings s;
  s.port = port;
  s.ipCamera = true;
  s.vmid = "VMID_T<1>";
  s.controlAddress = test::NetnsPair::kAddrB;
  s.windowMs = 1000;  // the 10-second window, shortened for the test
  const auto t0 = Clock::now();
  DWORD id = 0;
  ASSERT_EQ(StartStream(p, s, id), S_OK) << "no picture within the player's wait for the first";
  const double startMs = MsSince(t0);
  ASSERT_EQ(p.b.Play(id), S_OK);
  // Within JPEG quality 97: no sample off by more than 40 levels, the mean within 3.
  auto close = [&](const Bytes& got) {
    if (got.size() != picture.size()) return false;
    long sum = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      int d = std::abs(int(got[i]) - int(picture[i]));
      if (d > 40) return false;
      sum += d;
    }
    return sum / static_cast<double>(got.size()) < 3.0;
  };
  ASSERT_TRUE(WaitFor([&] { return close(p.Composed()); }, 4000)) << "the camera picture is not composed upright";
  std::printf("first picture in the receiver after %.0f ms, composed after %.0f ms\n", startMs, MsSince(t0));

  // One stream-control message, broadcast on B's subnet to port 51010.
  pollfd pf{ctrl, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 8000), 1) << "no stream control within 8 s";
  Bytes m(4096);
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = ::recvfrom(ctrl, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ::close(ctrl);
  ASSERT_GE(n, 26);
  m.resize(static_cast<size_t>(n));
  char fromText[32];
  ::inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
  EXPECT_STREQ(fromText, test::NetnsPair::kAddrB);
  EXPECT_EQ(std::memcmp(m.data(), "QRTA", 4), 0);
  EXPECT_EQ(m[12] | (m[13] << 8), 0x7007);
  EXPECT_EQ(size_t(m[14] | (m[15] << 8)) + 24, m.size());
  const std::string body = plat::Utf16LeToUtf8(m.data() + 24, m.size() - 26);
  EXPECT_NE(body.find("<attribute type=\"string\" name=\"vmid\">VMID_T&lt;1&gt;</attribute>"), std::string::npos) << body;
  EXPECT_NE(body.find("<attribute type=\"integer\" name=\"streamport\">60010</attribute>"), std::string::npos) << body;
  const size_t at = body.find("name=\"delayfactor\">");
  ASSERT_NE(at, std::string::npos) << body;
  EXPECT_GE(std::atoi(body.c_str() + at + 19), -1);
  StopSending();
  EXPECT_EQ(StopPictureStream(p.b, p.receivers, id), S_OK);
}

}  // namespace
}  // namespace picstream
