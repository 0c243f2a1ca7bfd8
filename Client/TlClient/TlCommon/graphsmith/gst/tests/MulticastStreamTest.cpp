// Network streams from a multicast group through the media builder into the headless
// compositor, in a network namespace of the test's own so that the group's traffic stays
// inside it. The stream is MPEG-2 video with a key frame every second and MPEG audio in a
// transport stream, sent plain or wrapped in RTP by the receiver's test sender.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "graphsmith/gst/tests/CodedMedia.h"

namespace graphsmith {
namespace {

using namespace testmedia;

constexpr const char* kGroup = "239.7.7.7";
constexpr int kPort = 5004;

// Loopback up with multicast, and the multicast range routed to it.
bool LoopbackForMulticast() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  rtentry route{};
  auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  dst->sin_family = mask->sin_family = AF_INET;
  dst->sin_addr.s_addr = htonl(0xE0000000);
  mask->sin_addr.s_addr = htonl(0xF0000000);
  reinterpret_cast<sockaddr_in*>(&route.rt_gateway)->sin_family = AF_INET;
  route.rt_flags = RTF_UP;
  char dev[] = "lo";
  route.rt_dev = dev;
  ok = ok && ::ioctl(s, SIOCADDRT, &route) == 0;
  ::close(s);
  return ok;
}

// Moves the whole process into a namespace of its own before any thread exists, so that
// every thread and the sender processes started later live in it.
class Namespace : public ::testing::Environment {
 public:
  static inline std::optional<std::string> skip;
  static inline fs::path dir;
  void SetUp() override {
    if (::geteuid() != 0) {
      skip = "needs root for a network namespace";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0 || !LoopbackForMulticast()) {
      skip = "no network namespace here";
      return;
    }
    ASSERT_TRUE(InitMedia(TL_PLUGIN_DIR));
    dir = fs::temp_directory_path() / ("gst_multicast_test_" + std::to_string(getpid()));
    fs::create_directories(dir);
    // A key frame (and sequence header) every 25 frames: a receiver joining at any point
    // shows a picture within a second.
    ASSERT_TRUE(MakeCodedVideo("mpeg2enc format=3 bitrate=3000 min-gop-size=25 max-gop-size=25 "
                               "sequence-header-every-gop=true ! mpegvideoparse ! mpegtsmux name=m ! "
                               "filesink location=" + (dir / "stream.ts").string() +
                               " audiotestsrc num-buffers=517 ! audioconvert ! avenc_mp2 ! mpegaudioparse ! m."));
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Namespace);

class MulticastPlay : public ::testing::TestWithParam<const char*> {};

// Composed once the wall joined the stream between two key frames (within a second or two on
// a quiet machine; how soon has no bound beside other work). A stopped MPEG-TS sender raises the tables-changed
// flag, so the wall is asked to restart the stream (once), and the restart on the wall-clock
// ticks shows the stream again. RTP streams are left alone: their silence asks for nothing and
// the picture goes on when the sender does.
TEST_P(MulticastPlay, ComposedAfterJoiningAndAStoppedSenderAsksForARestart) {
  if (Namespace::skip) GTEST_SKIP() << *Namespace::skip;
  bool rtp = std::string(GetParam()) == "RTP";
  fs::path ts = Namespace::dir / "stream.ts";
  Player p;
  DWORD id = 0;
  std::vector<std::string> addresses;
  std::vector<int> ports;
  {
    // The wall joins a stream already under way, between two key frames.
    Sender s(ts, kPort, rtp, kGroup);
    ASSERT_GT(s.pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    double t0 = Seconds();
    ASSERT_EQ(p.b.AddSource(std::string_view(kGroup), kPort, GetParam(), id, 0), S_OK);
    ASSERT_TRUE(SUCCEEDED(p.b.Play(id)));
    ASSERT_TRUE(WaitFor([&] { return p.Code() >= 0; }, 15)) << "no picture of the stream";
    std::printf("%s: first picture composed %.2f s after the play\n", GetParam(), Seconds() - t0);
    // A second of it plays without asking for anything.
    EXPECT_TRUE(WaitFor([&] { return Seconds() - t0 > 2.0; }, 5));
    EXPECT_FALSE(p.b.GetReservedRTPSyncInfo(addresses, ports));
  }
  double stoppedAt = Seconds();
  if (rtp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_FALSE(p.b.GetReservedRTPSyncInfo(addresses, ports)) << "an RTP stream's silence asks for nothing";
    int stopped = p.Code();
    Sender again(ts, kPort, rtp, kGroup);
    int later = -1;
    EXPECT_TRUE(WaitFor([&] { return (later = p.Code()) >= 0 && later != stopped; }, 15));
    return;
  }
  ASSERT_TRUE(WaitFor([&] { return p.b.GetReservedRTPSyncInfo(addresses, ports); }, 15))
      << "a stopped sender raised no restart request";
  EXPECT_GT(Seconds() - stoppedAt, 1.5) << "asked for before the stream had been quiet for 2 s";
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0], kGroup);
  EXPECT_EQ(ports[0], kPort);
  EXPECT_FALSE(p.b.GetReservedRTPSyncInfo(addresses, ports)) << "one silence, one request";

  Sender again(ts, kPort, rtp, kGroup);
  int before = p.Code();
  p.b.NotifyRTPSync(kGroup, kPort);
  for (LONGLONG tick = 1; tick <= 3; ++tick) {
    p.b.NotifyClock(tick);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(WaitFor([&] { return p.b.IsRunning(id); }, 30));
  int after = -1;
  EXPECT_TRUE(WaitFor([&] { return (after = p.Code()) >= 0 && after != before; }, 15))
      << "no new picture after the restart";
  EXPECT_FALSE(p.b.GetReservedRTPSyncInfo(addresses, ports)) << "the restart itself asks for another";
}

INSTANTIATE_TEST_SUITE_P(UdpAndRtp, MulticastPlay, ::testing::Values("UDP", "RTP"));

}  // namespace
}  // namespace graphsmith
