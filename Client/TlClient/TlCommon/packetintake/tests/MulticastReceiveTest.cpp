// The receivers on a multicast group, in a network namespace of the test's own so that the
// group's traffic stays inside it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "packetintake/StreamReceiver.h"

namespace {

// Loopback up with multicast, and the multicast range routed to it.
bool LoopbackForMulticast() {
  // The ioctl calls below need some socket to act through. It carries no data.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  // The flags are read first and written back with two added, so whatever else was set on the
  // interface stays.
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
  // After a failed step the ones behind it are skipped, and the socket is still closed below.
  ok = ok && ::ioctl(s, SIOCADDRT, &route) == 0;
  ::close(s);
  return ok;
}

// Runs in the child: 0 when every datagram sent to the group came out of the receiver.
int ReceiveFromGroup(bool rtp) {
  // From here each return value names the stage that failed: 2 network, 3 address or listener, 4
  // start, 5 wrong packet, 6 too few in time.
  if (::unshare(CLONE_NEWNET) != 0 || !LoopbackForMulticast()) return 2;
  std::unique_ptr<StreamReceiverBase> r;
  if (rtp) {
    r = std::make_unique<RTPReceiver>();
  } else {
    r = std::make_unique<MPEGTSReceiver>();
  }
  constexpr int kPort = 5004;
  if (r->SetAddress("239.1.2.3", kPort) != S_OK || r->Ready(0) != S_OK) return 3;
  // Intake starts switched off (accepting_ is false), so this must come before the first datagram
  // is sent.
  r->Enable();
  if (r->Start() != S_OK) return 4;
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  in_addr lo{htonl(INADDR_LOOPBACK)};
  ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  to.sin_addr.s_addr = inet_addr("239.1.2.3");
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) {
    std::vector<uint8_t> d(rtp ? 12 : 0);
    if (rtp) {
      // Time stamps run 1000, 2000, up to 20000. Each step exceeds the 100 ticks of hold-back, so
      // a packet releases the one before it, while the last has no successor.
      uint32_t words[3] = {htonl((2u << 30) | (33u << 16) | static_cast<uint32_t>(i)), htonl(1000u * (i + 1)), htonl(7)};
      std::memcpy(d.data(), words, 12);
    }
    std::vector<uint8_t> ts(1316, static_cast<uint8_t>(i));
    for (size_t p = 0; p < ts.size(); p += 188) ts[p] = 0x47;
    d.insert(d.end(), ts.begin(), ts.end());
    ::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(s);
  int got = 0;
  std::vector<uint8_t> buf(1500);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // RTP holds back the newest packets until they are old enough.
  while (got < (rtp ? kCount - 1 : kCount) && std::chrono::steady_clock::now() < end) {
    int len = 0;
    r->Read(buf.data(), 1500, &len, nullptr);
    // got is both the count and the fill byte expected next, so a lost or reordered datagram ends
    // in code 5.
    if (len == 1316 && buf[1] == static_cast<uint8_t>(got)) {
      ++got;
    } else if (len == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
      return 5;
    }
  }
  r->Stop();
  return got >= (rtp ? kCount - 1 : kCount) ? 0 : 6;
}

TEST(MulticastReceiveTest, GroupDatagramsReachBothReceivers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  for (bool rtp : {false, true}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The network namespace is changed only in the child. _exit leaves without running the exit
    // handlers and test cleanup copied from the parent.
    if (pid == 0) ::_exit(ReceiveFromGroup(rtp));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << (rtp ? "RTP" : "MPEG-TS");
  }
}

}  // namespace
