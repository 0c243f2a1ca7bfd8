/*
 * Joins two network devices through a pair of raw packet sockets, sending on one what arrives on
 * the other. The constructor opens the sockets and starts one worker thread. Run then keeps the
 * waiting frames in a heap of its own until the destructor signals the eventfd, joins the thread
 * and closes the descriptors. Frames outside the port filter pass at once; the others are dropped
 * at random or held until due.
 */
#include "LinkShaper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace wallsim {
namespace {

constexpr size_t kMaxFrame = 65536 + 64;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Returns -1 with err set on failure. Index 0 is refused because bind would take it as every
// interface. Promiscuous mode admits frames addressed to other stations, and outgoing frames are
// ignored so that only arrivals are carried across.
int OpenTap(const std::string& dev, std::string* err) {
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (fd < 0) {
    *err = "packet socket: " + std::string(std::strerror(errno));
    return -1;
  }
  sockaddr_ll a{};
  a.sll_family = AF_PACKET;
  a.sll_protocol = htons(ETH_P_ALL);
  a.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
  int one = 1;
  packet_mreq mr{};
  mr.mr_ifindex = a.sll_ifindex;
  mr.mr_type = PACKET_MR_PROMISC;
  if (a.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
    *err = "cannot tap " + dev + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Frame {
  int64_t due;
  uint64_t seq;
  int out;
  std::vector<uint8_t> bytes;
};
// A min-heap on the due time; frames due together keep their order.
bool Later(const Frame& a, const Frame& b) { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }

// The UDP destination port of an Ethernet frame carrying an unfragmented IPv4 UDP
// datagram (or the first fragment of one); 0 for any other frame.
uint16_t UdpPortOf(const uint8_t* f, size_t n) {
  constexpr size_t kEth = 14;
  if (n < kEth + 20 || f[12] != 0x08 || f[13] != 0x00) return 0;
  const uint8_t* ip = f + kEth;
  const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
  // The mask drops the flag bits and leaves the offset, so a first fragment passes: it still holds
  // the UDP header.
  const bool firstFragment = ((ip[6] & 0x1F) | ip[7]) == 0;
  if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 17 || !firstFragment || n < kEth + ihl + 8) return 0;
  // Network byte order: 0x4E then 0x22 gives port 20002.
  return static_cast<uint16_t>(ip[ihl + 2] << 8 | ip[ihl + 3]);
}

}  // namespace

LinkShaper::LinkShaper(const std::string& netns, const std::string& devA, const std::string& devB,
                       LinkShape shape, uint32_t seed)
    : shape_(shape), seed_(seed) {
  // The taps are made inside the hub; once made they stay there whatever thread uses them.
  std::thread t([&] {
    // setns moves only the calling thread, so the constructor's caller stays in its own namespace.
    int nfd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nfd < 0 || ::setns(nfd, CLONE_NEWNET) != 0) {
      error_ = "cannot enter " + netns;
      if (nfd >= 0) ::close(nfd);
      return;
    }
    ::close(nfd);
    fd_[0] = OpenTap(devA, &error_);
    if (fd_[0] >= 0) fd_[1] = OpenTap(devB, &error_);
  });
  t.join();
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (error_.empty() && stopFd_ < 0) error_ = "eventfd failed";
  // Started last, when the descriptors and error_ have their final values; after an error there is
  // no worker.
  if (error_.empty()) thread_ = std::thread([this] { Run(); });
}

LinkShaper::~LinkShaper() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    // The join comes before the closing, so Run never polls a closed descriptor.
    thread_.join();
  }
  for (int fd : {fd_[0], fd_[1], stopFd_})
    if (fd >= 0) ::close(fd);
}

void LinkShaper::Run() {
  std::mt19937 rng(seed_);
  // Microsecond counts become nanoseconds: 5000 gives 5000000, which is 5 ms.
  const int64_t delay = shape_.delay.count() * 1000;
  const int64_t jitter = shape_.jitter.count() * 1000;
  std::uniform_int_distribution<int64_t> jit(-jitter, jitter);
  std::uniform_real_distribution<double> chance(0.0, 100.0);
  std::vector<Frame> heap;
  uint64_t seq = 0;
  std::vector<uint8_t> buf(kMaxFrame);
  for (;;) {
    const int64_t now = NowNs();
    while (!heap.empty() && heap.front().due <= now) {
      std::pop_heap(heap.begin(), heap.end(), Later);
      Frame& f = heap.back();
      if (::send(fd_[f.out], f.bytes.data(), f.bytes.size(), 0) > 0) ++forwarded_;
      heap.pop_back();
    }
    pollfd p[3] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}, {stopFd_, POLLIN, 0}};
    timespec wait{};
    timespec* waitp = nullptr;
    if (!heap.empty()) {
      // The due time may have passed since the loop above looked, so the wait is held at zero or
      // more. With an empty heap the null timeout waits for a frame or the stop signal.
      const int64_t left = std::max<int64_t>(0, heap.front().due - NowNs());
      wait.tv_sec = left / 1000000000;
      wait.tv_nsec = left % 1000000000;
      waitp = &wait;
    }
    if (::ppoll(p, 3, waitp, nullptr) < 0 && errno != EINTR) return;
    // Frames still in the heap are discarded on stop.
    if (p[2].revents != 0) return;
    for (int in = 0; in < 2; ++in) {
      if ((p[in].revents & POLLIN) == 0) continue;
      for (;;) {
        const ssize_t n = ::recv(fd_[in], buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        if (!shape_.udpPorts.empty()) {
          const uint16_t port = UdpPortOf(buf.data(), static_cast<size_t>(n));
          // UdpPortOf gives 0 for anything but UDP, so such traffic skips both loss and delay
          // unless 0 is listed.
          if (std::find(shape_.udpPorts.begin(), shape_.udpPorts.end(), port) == shape_.udpPorts.end()) {
            if (::send(fd_[1 - in], buf.data(), static_cast<size_t>(n), 0) > 0) ++forwarded_;
            continue;
          }
        }
        // The draw lies in [0, 100): 25 loses about a quarter, 100 loses everything.
        if (shape_.lossPercent > 0 && chance(rng) < shape_.lossPercent) {
          ++lost_;
          continue;
        }
        // With 5 ms delay and 2 ms jitter a frame waits 3 to 7 ms, so a later frame may overtake
        // an earlier one.
        const int64_t due = NowNs() + std::max<int64_t>(0, delay + (jitter > 0 ? jit(rng) : 0));
        heap.push_back(Frame{due, seq++, 1 - in, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
        std::push_heap(heap.begin(), heap.end(), Later);
      }
    }
  }
}

}  // namespace wallsim
