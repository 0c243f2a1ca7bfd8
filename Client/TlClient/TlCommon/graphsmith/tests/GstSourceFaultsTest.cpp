// Sources that go wrong, through the media builder into the headless compositor: a file
// that fails in play, a stream whose codec changes across a restart, a picture that
// declares more pixels than are decoded, a port out of range.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <graphsmith/MediaBuilder.h>
#include <graphsmith/gst/GstMedia.h>

#include "graphsmith/gst/tests/CodedMedia.h"
#include "platform/DebugOut.h"
#include "platform/Spawn.h"

namespace graphsmith {
namespace sourcefaults {

namespace fs = std::filesystem;
using namespace testmedia;

class FaultMedia : public ::testing::Environment {
 public:
  static inline fs::path dir;
  void SetUp() override {
    ASSERT_TRUE(InitMedia(TL_PLUGIN_DIR));
    dir = fs::temp_directory_path() / ("gst_faults_test_" + std::to_string(getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(MakeCodedVideo("x264enc speed-preset=ultrafast key-int-max=25 bframes=0 ! h264parse ! mp4mux ! "
                               "filesink location=" + (dir / "coded.mp4").string()));
    ASSERT_TRUE(MakeCodedVideo("mpeg2enc format=3 bitrate=3000 ! mpegvideoparse ! mpegtsmux ! filesink location=" +
                               (dir / "mpeg2.ts").string()));
    ASSERT_TRUE(MakeCodedVideo("x264enc speed-preset=ultrafast key-int-max=25 bframes=0 ! h264parse ! mpegtsmux ! "
                               "filesink location=" + (dir / "h264.ts").string()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new FaultMedia);

std::vector<uint8_t> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const fs::path& p, const std::vector<uint8_t>& d) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

// Lines of the debug output while it lives.
struct LogLines {
  std::mutex m;
  std::vector<std::string> lines;
  LogLines() {
    plat::SetDebugSink([this](std::string_view l) {
      std::lock_guard<std::mutex> lock(m);
      lines.emplace_back(l);
    });
  }
  ~LogLines() { plat::SetDebugSink({}); }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> lock(m);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// The second half of the file's samples declared larger than the file: the demuxer fails
// about 6 s into play.
TEST(GstSourceFaults, FileThatFailsInPlayCompletesWithItsErrorLogged) {
  std::vector<uint8_t> d = ReadAll(FaultMedia::dir / "coded.mp4");
  const uint8_t tag[] = {'s', 't', 's', 'z'};
  auto it = std::search(d.begin(), d.end(), std::begin(tag), std::end(tag));
  ASSERT_NE(it, d.end());
  size_t at = static_cast<size_t>(it - d.begin());
  ASSERT_LE(at + 16, d.size());
  uint32_t count = (d[at + 12] << 24) | (d[at + 13] << 16) | (d[at + 14] << 8) | d[at + 15];
  ASSERT_EQ(count, static_cast<uint32_t>(kFrames));
  for (uint32_t k = count / 2; k < count; ++k) {
    size_t e = at + 16 + 4 * k;
    ASSERT_LE(e + 4, d.size());
    d[e] = 0x10, d[e + 1] = 0, d[e + 2] = static_cast<uint8_t>(k >> 8), d[e + 3] = static_cast<uint8_t>(k);
  }
  fs::path bad = FaultMedia::dir / "fails-in-play.mp4";
  WriteAll(bad, d);

  LogLines log;
  Player p;
  DWORD id = 0;
  ASSERT_EQ(p.b.AddSource(bad.string(), id, 0, false, 100), S_OK);
  ASSERT_TRUE(SUCCEEDED(p.b.Play(id)));
  ASSERT_TRUE(WaitFor([&] { return p.Code() >= 2; })) << "the file's first half plays";
  // It is complete when it fails, not only when its clock reaches its end 6 s later.
  int last = p.Code();
  auto lastChange = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor(
      [&] {
        int c = p.Code();
        if (c != last) last = c, lastChange = std::chrono::steady_clock::now();
        return p.b.IsComplete(id);
      },
      30))
      << "never complete";
  double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - lastChange).count();
  EXPECT_LT(after, 3.0) << "complete only " << after << " s after its last picture";
  EXPECT_TRUE(log.Has("qtdemux")) << "the error is logged with its element";
  EXPECT_GT(last, kFrames / 2 - 2 * kFps) << "it played up to the failure";
  EXPECT_LT(last, kFrames / 2 + kFps);
}

int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A stream that stops, and comes back as H.264 where it was MPEG-2 video: the restart
// shows the new pictures.
TEST(GstSourceFaults, StreamWhoseCodecChangesAcrossARestartShowsTheNewPicture) {
  Player p;
  int port = FreeUdpPort();
  ASSERT_GT(port, 0);
  DWORD id = 0;
  ASSERT_EQ(p.b.AddSource(std::string_view("127.0.0.1"), port, "UDP", id, 0), S_OK);
  ASSERT_TRUE(SUCCEEDED(p.b.Play(id)));
  {
    Sender s(FaultMedia::dir / "mpeg2.ts", port, false);
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(WaitFor([&] { return p.Code() >= 0; }, 15)) << "no picture of the MPEG-2 stream";
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  Sender again(FaultMedia::dir / "h264.ts", port, false);
  std::vector<std::string> addresses;
  std::vector<int> ports;
  ASSERT_TRUE(WaitFor([&] { return p.b.GetReservedRTPSyncInfo(addresses, ports); }, 15))
      << "the gap raised no restart request";
  int before = p.Code();
  p.b.NotifyRTPSync(addresses[0], ports[0]);
  for (LONGLONG tick = 1; tick <= 3; ++tick) {
    p.b.NotifyClock(tick);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(WaitFor([&] { return p.b.IsRunning(id); }, 30));
  // Pictures that move: the H.264 stream's, not the last MPEG-2 picture held.
  int first = -1, later = -1;
  EXPECT_TRUE(WaitFor([&] { return (first = p.Code()) >= 0 && first != before; }, 15))
      << "no picture after the restart";
  EXPECT_TRUE(WaitFor([&] { return (later = p.Code()) >= 0 && later != first; }, 10)) << "the picture stands still";
}

// Ports the receiver cannot bind as asked are refused; the first and last port are not.
TEST(GstSourceFaults, PortOutsideOneTo65535IsRefused) {
  Player p;
  for (int port : {0, -1, 65536, 100000}) {
    DWORD id = 0;
    EXPECT_TRUE(FAILED(p.b.AddSource(std::string_view("127.0.0.1"), port, "UDP", id, 0))) << port;
  }
  for (int port : {1, 65535}) {
    DWORD id = 0;
    EXPECT_EQ(p.b.AddSource(std::string_view("239.1.2.3"), port, "UDP", id, 0), S_OK) << port;
  }
}

// Pictures whose headers declare more pixels than are decoded (9000 x 9000, a file of a
// few hundred kilobytes) are refused; a picture within the bound attaches.
TEST(GstSourceFaults, PictureDeclaringMoreThanTheBoundIsRefused) {
  fs::path big = FaultMedia::dir / "big.png";
  fs::path small = FaultMedia::dir / "small.png";
  // A grey PNG of zero rows, compressed as it is written.
  const char* script =
      "import struct,sys,zlib\n"
      "def png(path,w,h):\n"
      "  c=zlib.compressobj(9); row=b'\\0'*(w+1); data=b''.join(c.compress(row) for _ in range(h))+c.flush()\n"
      "  ch=lambda t,d: struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
      "  open(path,'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+ch(b'IHDR',struct.pack('>IIBBBBB',w,h,8,0,0,0,0))+"
      "ch(b'IDAT',data)+ch(b'IEND',b''))\n"
      "png(sys.argv[1],9000,9000); png(sys.argv[2],64,48)\n";
  plat::SpawnOptions o;
  o.searchPath = true;
  pid_t pid = plat::SpawnProcess("python3", {"python3", "-c", script, big.string(), small.string()}, o);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(plat::WaitProcess(pid, 60000).value_or(-1), 0);
  ASSERT_LT(fs::file_size(big), 1u << 20);
  Player p;
  DWORD id = 0;
  EXPECT_TRUE(FAILED(p.b.AddSource(big.string(), id, 0, false, 100)));
  EXPECT_EQ(p.b.AddSource(small.string(), id, 0, false, 100), S_OK);
}

}  // namespace sourcefaults
}  // namespace graphsmith
