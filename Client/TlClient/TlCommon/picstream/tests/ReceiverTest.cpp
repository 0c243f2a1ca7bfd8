// The receiver fed datagram by datagram on the test's thread: the stream-kind rules,
// decoding into the display buffer (exact for ZAVO, within quality for JPEG), row order,
// size changes, hostile frames, the debug profile and the manager.
#include <gtest/gtest.h>
#include <imgunpack/ColorConvert.h>
#include <picstream/JpegLib.h>
#include <picstream/PicStreamDiag.h>
#include <picstream/StreamReceiver.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <fstream>
#include <thread>

#include "../../imgunpack/tests/ScreenEncoder.h"
#include "PicSender.h"

namespace picstream {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("picstream-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    ::setenv("TILORA_BUS_PREFIX", ("picstream-" + std::to_string(::getpid())).c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// Pictures in the stream's own row order; the expected display rows for them.
struct ZavoStream {
  int w, h;
  zavo::test::ScreenEncoder enc;
  uint16_t id = 0, intra = 0, pred = 0;
  ZavoStream(int width, int height) : w(width), h(height), enc(Config(width, height)) {}
  static zavo::test::ScreenEncoderConfig Config(int w, int h) {
    zavo::test::ScreenEncoderConfig c;
    c.width = w;
    c.height = h;
    return c;
  }
  picsender::Datagrams Frame(const zavo::test::Picture& p, bool isIntra, uint16_t* frameId = nullptr) {
    picsender::ZavoFrameInfo info;
    info.type = isIntra ? 257 : 258;
    info.width = static_cast<uint16_t>(w);
    info.height = static_cast<uint16_t>(h);
    info.intraCount = isIntra ? ++intra : intra;
    info.predictedCount = isIntra ? pred : ++pred;
    info.frameId = id;
    if (frameId) *frameId = id;
    id = static_cast<uint16_t>((id + 1) % 10000);
    return picsender::ZavoDatagrams(picsender::ZavoFrame(enc.Encode(p, isIntra), info), info.frameId, 1400);
  }
};

Bytes ExpectedBgr(const zavo::test::Picture& p) {
  Bytes bgr(DisplayStride(p.width) * p.height, 0);
  zavo::yuv444_to_bgr24_scalar(bgr.data(), p.planes.data(), p.width, p.height);
  return bgr;
}

Bytes Display(StreamReceiver& r) { return r.SnapshotDisplay(); }

void Feed(StreamReceiver& r, const picsender::Datagrams& ds) {
  for (auto& d : ds) r.HandleDatagram(d);
  r.DrainForTest();
}

TEST_F(ReceiverTest, ZavoPicturesExactlyAndPredictedWaitsForIntra) {
  const int w = 72, h = 40;  // rows of 216 bytes; 40 rows
  ZavoStream s(w, h);
  StreamReceiver r;
  r.SetMultiThread(false);
  auto p0 = zavo::test::MakeDesktop(w, h, 0);
  auto p1 = zavo::test::MakeDesktop(w, h, 1);
  // A stream that starts with a predicted picture shows nothing until its intra picture.
  ZavoStream warm(w, h);
  warm.Frame(p0, true);
  Feed(r, warm.Frame(p1, false));
  EXPECT_EQ(r.GetDisplayBuffer(), nullptr);
  EXPECT_EQ(r.StreamType(), 0u);
  Feed(r, s.Frame(p0, true));
  ASSERT_NE(r.GetDisplayBuffer(), nullptr);
  EXPECT_EQ(r.ShownWidth(), w);
  EXPECT_EQ(Display(r), ExpectedBgr(p0));
  Feed(r, s.Frame(p1, false));
  EXPECT_EQ(Display(r), ExpectedBgr(p1));
  EXPECT_EQ(r.DecodedPictures(), 2u);
}

TEST_F(ReceiverTest, OddWidthPicturesKeepTheirRows) {
  const int w = 38, h = 18;  // 114 bytes a row: padded to 116 in the decoder and the display
  ZavoStream s(w, h);
  StreamReceiver r;
  r.SetMultiThread(false);
  auto p = zavo::test::MakeDesktop(w, h, 3);
  Feed(r, s.Frame(p, true));
  EXPECT_EQ(Display(r), ExpectedBgr(p));
}

TEST_F(ReceiverTest, OtherKindSixTimesRaisesChangedAndCrcFailuresAreCounted) {
  ZavoStream s(32, 32);
  StreamReceiver r;
  r.SetMultiThread(false);
  auto p = zavo::test::MakeDesktop(32, 32, 0);
  Feed(r, s.Frame(p, true));
  ASSERT_EQ(r.StreamType(), 2u);
  Bytes jpegFirst(kJpegChunk, 0);
  std::memcpy(jpegFirst.data(), "KVRP", 4);
  for (int i = 0; i < 5; ++i) r.HandleDatagram(jpegFirst);
  EXPECT_FALSE(r.IsChanged());
  // An accepted first datagram of the own kind starts the count again.
  Feed(r, s.Frame(p, true));
  for (int i = 0; i < 5; ++i) r.HandleDatagram(jpegFirst);
  EXPECT_FALSE(r.IsChanged());
  r.HandleDatagram(jpegFirst);
  EXPECT_TRUE(r.IsChanged());

  StreamReceiver c;
  c.SetMultiThread(false);
  ZavoStream t(32, 32);
  for (int i = 0; i < 3; ++i) {
    picsender::Datagrams ds = t.Frame(p, true);
    ds.back().back() ^= 0x01;
    Feed(c, ds);
  }
  EXPECT_EQ(c.FrameCheckFailures(), 3);
  EXPECT_EQ(c.GetDisplayBuffer(), nullptr);
}

TEST_F(ReceiverTest, ZavoOfAnotherSizeRaisesChangedAndKeepsThePicture) {
  ZavoStream s(32, 32), big(48, 32);
  StreamReceiver r;
  r.SetMultiThread(false);
  auto p = zavo::test::MakeDesktop(32, 32, 0);
  Feed(r, s.Frame(p, true));
  const Bytes before = Display(r);
  Feed(r, big.Frame(zavo::test::MakeDesktop(48, 32, 0), true));
  EXPECT_TRUE(r.IsChanged());
  EXPECT_EQ(r.ShownWidth(), 32);
  EXPECT_EQ(Display(r), before);
}

Bytes Jpeg(int w, int h, uint8_t topBlue, uint8_t bottomBlue) {
  Bytes bgr(static_cast<size_t>(w) * h * 3, 60);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bgr[(static_cast<size_t>(y) * w + x) * 3] = y < h / 2 ? topBlue : bottomBlue;
  // Noise makes the picture longer than one datagram.
  uint32_t seed = 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bgr[(static_cast<size_t>(y) * w + x) * 3 + 1] = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  tjCompress2(tj, bgr.data(), w, 0, h, TJPF_BGR, &out, &len, TJSAMP_444, 95, 0);
  Bytes j(out, out + len);
  tjFree(out);
  tjDestroy(tj);
  return j;
}

TEST_F(ReceiverTest, JpegRowsOddWidthAndFlip) {
  const int w = 101, h = 60;
  Bytes j = Jpeg(w, h, 250, 10);
  ASSERT_GT(j.size(), kJpegChunk);
  for (bool flip : {false, true}) {
    StreamReceiver r;
    r.SetMultiThread(false);
    r.SetFlipRows(flip);
    for (auto& d : picsender::JpegDatagrams(j, w, h)) r.HandleDatagram(d);
    ASSERT_NE(r.GetDisplayBuffer(), nullptr);
    Bytes d = Display(r);
    const size_t stride = DisplayStride(w);
    EXPECT_EQ(stride, 304u);
    // Blue of the top and bottom rows, at both ends of the row (no skew).
    const int top = flip ? 10 : 250, bottom = flip ? 250 : 10;
    for (int x : {0, w - 1}) {
      EXPECT_NEAR(d[x * 3], top, 12) << flip;
      EXPECT_NEAR(d[stride * (h - 1) + x * 3], bottom, 12) << flip;
    }
  }
}

TEST_F(ReceiverTest, HostileDatagramsAreRefused) {
  StreamReceiver r;
  r.SetMultiThread(false);
  auto jpegHeader = [](uint32_t len) {
    Bytes d(kJpegChunk, 0xFF);
    std::memcpy(d.data(), "KVRP", 4);
    for (int i = 0; i < 4; ++i) d[16 + i] = static_cast<uint8_t>(len >> (8 * i));
    return d;
  };
  for (uint32_t len : {100u, 0xFFFFFFF0u, 0xFFFFFFECu}) {
    r.HandleDatagram(jpegHeader(len));
    r.HandleDatagram(Bytes(kJpegChunk, 0));
    r.HandleDatagram(Bytes(17, 0));
  }
  EXPECT_EQ(r.GetDisplayBuffer(), nullptr);
  EXPECT_GE(r.RefusedFrames(), 3u);
  // A JPEG frame of junk bytes fails to decode and is counted.
  for (auto& d : picsender::JpegDatagrams(Bytes(20000, 0x33), 64, 64)) r.HandleDatagram(d);
  EXPECT_EQ(r.JpegFailures(), 1);

  StreamReceiver z;
  z.SetMultiThread(false);
  picsender::ZavoFrameInfo info;
  info.width = 65535;
  info.height = 16;
  Feed(z, picsender::ZavoDatagrams(picsender::ZavoFrame(Bytes(100, 1), info), 0));
  // Bitstream longer than the frame, with a right check.
  info.width = 16;
  Bytes f = picsender::ZavoFrame(Bytes(100, 1), info);
  f[21] = 0x7F;
  const uint32_t crc = picsender::FrameCheck(f.data(), f.size() - 4);
  for (int i = 0; i < 4; ++i) f[f.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  Feed(z, picsender::ZavoDatagrams(f, 0));
  // A frame whose bitstream is not a picture fails in the decoder.
  Feed(z, picsender::ZavoDatagrams(picsender::ZavoFrame(Bytes(100, 0xAB), info), 0));
  Feed(z, picsender::ZavoDatagrams(picsender::ZavoFrame(Bytes(100, 0xAB), info), 0));
  Feed(z, picsender::ZavoDatagrams(picsender::ZavoFrame(Bytes(100, 0xAB), info), 0));
  EXPECT_EQ(z.RefusedFrames(), 2u);
  EXPECT_EQ(z.GetDisplayBuffer(), nullptr);
  // Short and odd datagrams of every length below the headers.
  for (size_t n = 0; n < 30; ++n) z.HandleDatagram(Bytes(n, 0x4B));
}

TEST_F(ReceiverTest, StartRefusesBadArgumentsAndManagerKeys) {
  StreamReceiver r;
  EXPECT_FALSE(r.Start(0, "235.6.57.10", false));
  EXPECT_FALSE(r.Start(5001, "0.0.0.0", false));
  EXPECT_FALSE(r.Start(5001, "1.2.3", false));
  StreamReceiverManager m;
  EXPECT_EQ(m.AddReceiver(nullptr), -1);
  auto a = std::make_unique<StreamReceiver>();
  a->key = 7;
  EXPECT_EQ(m.AddReceiver(std::move(a)), 1);
  EXPECT_FALSE(m.DeleteReceiver(0));
  EXPECT_EQ(m.FindReceiver(8), nullptr);
  EXPECT_EQ(m.FindReceiver(0), nullptr);
  EXPECT_NE(m.FindReceiver(7), nullptr);
  EXPECT_TRUE(m.DeleteReceiver(7));
  EXPECT_FALSE(m.DeleteReceiver(7));
  EXPECT_EQ(m.Count(), 0u);
}

TEST_F(ReceiverTest, DebugProfileBelowTheDataRoot) {
  const fs::path ini = root_ / "c" / "tl.ini";
  EXPECT_EQ(ProfilePath(), ini);
  fs::create_directories(ini.parent_path());
  { std::ofstream(ini) << "[TL]\r\nPROFILE=1\r\n[ZAVO_DECODE]\r\n"; }
  {
    StreamReceiver r;
    r.Start(0, "", false);  // reads the profile, then refuses the port
  }
  DebugProfile p = ReadDebugProfile(ini);
  EXPECT_EQ(p.profile, 1);
  std::ifstream in(ini);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("tag_MT_0_1=1"), std::string::npos) << all;
  EXPECT_NE(all.find("tag_SAVE_BMP_0_1=0"), std::string::npos) << all;
  EXPECT_NE(all.find("tag_SHOW_0_1=0"), std::string::npos) << all;
  { std::ofstream(ini) << "[ZAVO_DECODE]\nMT_0_1=0\n"; }
  StreamReceiver r;
  r.Start(0, "", false);
  EXPECT_FALSE(r.MultiThread());
}

TEST(PicStreamDiag, StatisticsLineAndDump) {
  WindowCounts w;
  std::string idle = StatisticsLine(w, 1, 2, 3);
  EXPECT_EQ(idle,
            "ZAVO, 01:02:03, RCV 0.0(=i0.0 +p0.0)/0.0, (-0.0, -0.0), 0.0 kB, 0.0ms, (Push 0.0, Er 0.0 +0.0, 0.0ms), DEC "
            "0.0, 0.0ms, (Pop 0.0, 0.0ms), COV 0.0, 0.0ms, Cpy 0.0ms \n");
  EXPECT_EQ(CountGrowth(9999, 3), 4u);
  EXPECT_EQ(CountGrowth(10, 25), 15u);
  const fs::path dir = fs::temp_directory_path() / ("picstream-dump-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  Bytes px(DisplayStride(101) * 5, 9);
  plat::SystemTime t;
  t.wHour = 4;
  ASSERT_TRUE(SaveBitmapDump(dir, t, 101, 5, px.data(), DisplayStride(101)));
  bool bmp = false;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".bmp") {
      bmp = true;
      EXPECT_EQ(fs::file_size(e.path()), 54u + 304u * 5u);
      EXPECT_NE(e.path().filename().string().find(".Decode..bmp"), std::string::npos);
    }
  EXPECT_TRUE(bmp);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace picstream

namespace picstream {
namespace {

// The threads of a started receiver: datagrams sent to its port on loopback go through
// the receive thread, the decode queue and the conversion thread.
TEST_F(ReceiverTest, StartedReceiverDecodesOnItsThreads) {
  const int w = 64, h = 48;
  const int port = 20000 + ::getpid() % 20000;
  StreamReceiver r;
  r.SetWindowMs(200);
  if (!r.Start(port, "235.6.57.10", false)) GTEST_SKIP() << "no multicast route here to join a group";
  EXPECT_FALSE(r.Start(port, "235.6.57.10", false)) << "started twice";
  ASSERT_TRUE(r.MultiThread());
  picsender::Sender send("127.0.0.1", port);
  ASSERT_TRUE(send.ok());
  ZavoStream s(w, h);
  std::vector<zavo::test::Picture> pics;
  for (int i = 0; i < 6; ++i) pics.push_back(zavo::test::MakeDesktop(w, h, i));
  for (int i = 0; i < 6; ++i) {
    send.Send(s.Frame(pics[i], i % 3 == 0));
    // One frame at a time: a predicted frame arriving while the queue is busy is dropped.
    for (int k = 0; k < 500 && r.DecodedPictures() < static_cast<uint32_t>(i + 1); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Bytes last = ExpectedBgr(pics[5]);
  bool same = false;
  for (int i = 0; i < 300 && !same; ++i) {
    same = Display(r) == last;
    if (!same) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(same);
  // A window closes with pictures decoded: the mean decode time is no longer -1.
  for (int i = 0; i < 300 && r.MeanDecodeTime() < 0; ++i) {
    send.Send(s.Frame(pics[i % 6], true));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(r.MeanDecodeTime(), 0);
  r.Stop();
  EXPECT_EQ(r.GetDisplayBuffer(), nullptr);
}

}  // namespace
}  // namespace picstream

// The largest array allocation while a test watches: the codec and the display buffer take
// their pixels as arrays.
namespace {
std::atomic<bool> g_watchArrays{false};
std::atomic<size_t> g_largestArray{0};
void* AllocArray(size_t n) {
  if (g_watchArrays.load(std::memory_order_relaxed)) {
    size_t seen = g_largestArray.load(std::memory_order_relaxed);
    while (n > seen && !g_largestArray.compare_exchange_weak(seen, n)) {
    }
  }
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

void* operator new[](size_t n) {
  void* p = AllocArray(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return AllocArray(n); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace picstream {
namespace {

// The JPEG padded to size bytes by a comment segment after its start marker.
Bytes PadJpeg(Bytes j, size_t size) {
  EXPECT_LE(j.size() + 4, size);
  const size_t pad = size - j.size();
  Bytes com = {0xFF, 0xFE, static_cast<uint8_t>((pad - 2) >> 8), static_cast<uint8_t>(pad - 2)};
  com.resize(pad, 'x');
  j.insert(j.begin() + 2, com.begin(), com.end());
  return j;
}

// A small JPEG whose frame header is rewritten to claim other sides; longer than one chunk,
// as a shown frame must be.
Bytes JpegClaiming(int w, int h) {
  Bytes j = PadJpeg(Jpeg(16, 16, 200, 20), 12000);
  for (size_t i = 2; i + 9 < j.size(); ++i) {
    if (j[i] == 0xFF && (j[i + 1] == 0xC0 || j[i + 1] == 0xC2)) {
      j[i + 5] = static_cast<uint8_t>(h >> 8);
      j[i + 6] = static_cast<uint8_t>(h);
      j[i + 7] = static_cast<uint8_t>(w >> 8);
      j[i + 8] = static_cast<uint8_t>(w);
      return j;
    }
  }
  ADD_FAILURE() << "no frame header";
  return j;
}

// A frame of a few kilobytes that claims a huge picture costs no more than its own bytes;
// pictures within the picture stream's bound still decode.
TEST_F(ReceiverTest, JpegClaimingAHugePictureIsRefusedWithoutItsMemory) {
  struct Case {
    int w, h;
    bool shown;
  };
  const Case cases[] = {{16384, 16384, false}, {kMaxSide + 1, 16, false}, {16, kMaxSide + 1, false}, {16, 16, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Bytes j = JpegClaiming(c.w, c.h);
    ASSERT_LT(j.size(), 16384u);
    StreamReceiver r;
    r.SetMultiThread(false);
    g_largestArray = 0;
    g_watchArrays = true;
    for (auto& d : picsender::JpegDatagrams(j, c.w, c.h)) r.HandleDatagram(d);
    g_watchArrays = false;
    EXPECT_EQ(r.GetDisplayBuffer() != nullptr, c.shown);
    EXPECT_EQ(r.JpegFailures(), c.shown ? 0 : 1);
    EXPECT_LT(g_largestArray.load(), size_t{1} << 20) << "the claimed picture was allocated";
  }
}

// A JPEG frame whose size is a whole number of chunks ends with an empty datagram: the
// started receiver takes it off the socket like any other and shows the picture.
TEST_F(ReceiverTest, StartedReceiverShowsJpegOfWholeChunks) {
  const int w = 64, h = 48;
  Bytes j = PadJpeg(Jpeg(w, h, 240, 16), 2 * kJpegChunk - 20);
  ASSERT_EQ((j.size() + 20) % kJpegChunk, 0u);
  picsender::Datagrams ds = picsender::JpegDatagrams(j, w, h);
  ASSERT_EQ(ds.size(), 3u);
  ASSERT_TRUE(ds.back().empty());

  const int port = 20000 + (::getpid() + 7) % 20000;
  StreamReceiver r;
  if (!r.Start(port, "235.6.57.11", false)) GTEST_SKIP() << "no multicast route here to join a group";
  picsender::Sender send("127.0.0.1", port);
  ASSERT_TRUE(send.ok());
  for (int i = 0; i < 3 && r.GetDisplayBuffer() == nullptr; ++i) {
    ASSERT_TRUE(send.Send(ds));
    for (int k = 0; k < 100 && r.GetDisplayBuffer() == nullptr; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(r.GetDisplayBuffer(), nullptr) << "the frame never completed";
  EXPECT_EQ(r.ShownWidth(), w);
  EXPECT_EQ(r.ShownHeight(), h);
  Bytes d = Display(r);
  EXPECT_NEAR(d[0], 240, 12);
  EXPECT_NEAR(d[DisplayStride(w) * (h - 1)], 16, 12);
  r.Stop();
}

}  // namespace
}  // namespace picstream
