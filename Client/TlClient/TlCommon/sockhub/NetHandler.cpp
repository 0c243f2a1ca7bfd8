/*
 * Wraps one IPv4 TCP or UDP socket in calls that create, bind, connect, send and receive, retrying
 * reads and sends that a signal interrupts. The descriptor in sock_ is -1 when there is none.
 * Bind, Connect and the Open calls all write the same addr_, which SendTo uses as its destination,
 * so the latest of them decides where datagrams go. The bind calls also remember the local
 * address, which JoinGroup and LeaveGroup use to pick the adapter. Failed system calls leave their
 * code in lastError_, and most calls then return -1.
 */
#include "sockhub/NetHandler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/DebugOut.h"
#include "platform/LastError.h"

namespace {

// The longest dotted IPv4 text has 15 characters, so a valid address is never shortened here.
std::string CutAddr(std::string_view s) { return std::string(s.substr(0, NetHandler::kAddrTextMax)); }

bool IsMulticast(const in_addr& a) { return (ntohl(a.s_addr) & 0xF0000000u) == 0xE0000000u; }

// Name of the adapter that holds the address, empty when no adapter does.
std::string AdapterOf(const in_addr& a, bool* loopback = nullptr) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string name;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs also lists adapters without an address, with a null ifa_addr, and one entry per
    // address family.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if (reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == a.s_addr) {
      // The name is copied because freeifaddrs releases the list it points into. The loopback flag
      // is written on a match only, so the caller must set it beforehand.
      name = i->ifa_name;
      if (loopback != nullptr) *loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
      break;
    }
  }
  freeifaddrs(list);
  return name;
}

// Gives 0 when the time is up and a negative value with errno set on failure. A positive result
// can also mean an error or a hang-up on the socket, so the caller still has to ask the socket for
// the outcome.
int Poll(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

NetHandler::~NetHandler() {
  if (sock_ >= 0) ::close(sock_);
}

// The member initializers have already set sock_ to -1, so the assignment finds no socket to
// close.
NetHandler::NetHandler(NetHandler&& o) noexcept { *this = std::move(o); }

NetHandler& NetHandler::operator=(NetHandler&& o) noexcept {
  if (this == &o) return *this;
  if (sock_ >= 0) ::close(sock_);
  // The source is left with -1; otherwise its destructor would close the descriptor that now
  // belongs to this object.
  sock_ = std::exchange(o.sock_, -1);
  family_ = o.family_;
  type_ = o.type_;
  protocol_ = o.protocol_;
  bindAddr_ = std::move(o.bindAddr_);
  groupAddr_ = std::move(o.groupAddr_);
  // An atomic can't be moved, so its value is loaded and stored.
  lastError_.store(o.lastError_.load());
  addr_ = o.addr_;
  addrLen_ = o.addrLen_;
  timeout_ = o.timeout_;
  return *this;
}

// Callers pass errno straight after the failing call, before another call can overwrite it.
void NetHandler::StoreError(int err) { lastError_ = plat::SetLastErrorFromErrno(err); }

bool NetHandler::ParseAddress(std::string_view text, in_addr& out) {
  std::string s(text.substr(0, 64));
  if (s == "localhost") {
    out.s_addr = htonl(INADDR_LOOPBACK);
    return true;
  }
  return inet_pton(AF_INET, s.c_str(), &out) == 1;
}

std::string NetHandler::AddressText(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

void NetHandler::SetAddr(std::string_view address, int port) {
  std::memset(&addr_, 0, sizeof addr_);
  addr_.sin_family = AF_INET;
  addr_.sin_port = htons(static_cast<uint16_t>(port));
  in_addr a{};
  // A text that is no address gives the all-ones address, which nothing answers.
  if (address.empty()) a.s_addr = htonl(INADDR_ANY);
  else if (!ParseAddress(CutAddr(address), a)) a.s_addr = htonl(INADDR_NONE);
  addr_.sin_addr = a;
}

int NetHandler::CreateSocket(int type, int protocol) {
  ClearError();
  family_ = AF_INET;
  type_ = type;
  protocol_ = protocol;
  if (sock_ >= 0) CloseSocket();
  // Any type other than kTypeStream gives a datagram socket. SOCK_CLOEXEC below keeps the
  // descriptor out of programs this process starts with exec.
  int st = type == kTypeStream ? SOCK_STREAM : SOCK_DGRAM;
  sock_ = ::socket(AF_INET, st | SOCK_CLOEXEC, protocol);
  if (sock_ < 0) {
    StoreError(errno);
    return -1;
  }
  return 0;
}

int NetHandler::CloseSocket() {
  if (sock_ < 0) return 0;
  int r = ::close(sock_);
  // Cleared even when close reports an error: Linux has released the descriptor by then, and a
  // second close could hit another file that took the same number.
  sock_ = -1;
  if (r != 0) {
    StoreError(errno);
    plat::DebugPrintf("===== ERROR from close : [%u]\n", lastError_.load());
    return -1;
  }
  return 0;
}

int NetHandler::Bind(std::string_view address, int port) {
  ClearError();
  bindAddr_.clear();
  if (!address.empty()) bindAddr_ = CutAddr(address);
  SetAddr(bindAddr_, port);
  if (sock_ < 0) {
    lastError_ = plat::kWsaEnotsock;
    plat::SetLastError(lastError_);
    return -1;
  }
  sockaddr_in local = addr_;
  if (type_ == kTypeDatagram && !bindAddr_.empty() && !IsMulticast(addr_.sin_addr)) {
    // Bind to any address on the adapter: a socket bound to the adapter's own address
    // never sees the subnet's broadcasts. The loopback interface carries none, so there
    // the address itself is bound and instances on several loopback addresses keep apart.
    bool loopback = false;
    std::string dev = AdapterOf(addr_.sin_addr, &loopback);
    if (!loopback && !dev.empty() &&
        ::setsockopt(sock_, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), static_cast<socklen_t>(dev.size())) == 0) {
      local.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (!dev.empty()) {
      // Without the right to select the adapter the socket keeps to its address.
      plat::DebugPrintf("NetHandler::Bind()-#%d: adapter %s not selectable (%s); broadcasts will not arrive\n",
                        __LINE__, dev.c_str(), std::strerror(errno));
    }
  }
  if (type_ == kTypeDatagram) {
    // Only the groups this socket joined, not every group of the host.
    int off = 0;
    ::setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  }
  if (::bind(sock_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    StoreError(errno);
    return -1;
  }
  return 0;
}

int NetHandler::BindGroup(std::string_view interfaceAddr, std::string_view group, int port) {
  ClearError();
  in_addr g{};
  // Checked before anything is stored, so a bad group leaves the remembered addresses as they
  // were.
  if (!ParseAddress(CutAddr(group), g) || !IsMulticast(g)) {
    lastError_ = plat::kWsaEinval;
    plat::SetLastError(lastError_);
    return -1;
  }
  if (sock_ < 0) {
    lastError_ = plat::kWsaEnotsock;
    plat::SetLastError(lastError_);
    return -1;
  }
  bindAddr_ = CutAddr(interfaceAddr);
  // A socket bound to the group's address gets only datagrams sent to that group, not unicast ones
  // on the same port. Membership is a separate step: JoinGroup must still follow.
  SetAddr(CutAddr(group), port);
  int off = 0;
  ::setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  if (::bind(sock_, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
    StoreError(errno);
    return -1;
  }
  return 0;
}

// Asks the kernel instead of trusting sock_ alone: the SO_TYPE query fails when the number is
// closed or no longer belongs to a socket.
bool NetHandler::IsValidSocket() {
  if (sock_ < 0) {
    lastError_ = plat::kWsaEnotsock;
    return false;
  }
  int v = 0;
  socklen_t l = sizeof v;
  if (type_ == kTypeStream) {
    if (::getsockopt(sock_, SOL_SOCKET, SO_ACCEPTCONN, &v, &l) == 0 && v != 0) return true;
  }
  // getsockopt writes the result's size back into l, so it is set again before the second query.
  l = sizeof v;
  if (::getsockopt(sock_, SOL_SOCKET, SO_TYPE, &v, &l) != 0) {
    StoreError(errno);
    return false;
  }
  return true;
}

int NetHandler::Connect(std::string_view address, int port, int timeoutMs) {
  SetAddr(address, port);
  if (sock_ < 0) {
    lastError_ = plat::kWsaEnotsock;
    plat::SetLastError(lastError_);
    return -1;
  }
  int r;
  // A blocking connect can't be given a limit directly, so the socket is non-blocking for the
  // connect alone and gets its old flags back afterwards.
  if (timeoutMs > 0) {
    int fl = ::fcntl(sock_, F_GETFL);
    ::fcntl(sock_, F_SETFL, fl | O_NONBLOCK);
    r = ::connect(sock_, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    int err = r == 0 ? 0 : errno;
    if (r != 0 && err == EINPROGRESS) {
      int p = Poll(sock_, POLLOUT, timeoutMs);
      if (p == 0) {
        err = ETIMEDOUT;
      } else if (p < 0) {
        err = errno;
      } else {
        // Writable means only that the attempt has ended, so a refused connection gets here too.
        // SO_ERROR tells which it was, with 0 for connected.
        socklen_t l = sizeof err;
        if (::getsockopt(sock_, SOL_SOCKET, SO_ERROR, &err, &l) != 0) err = errno;
      }
    }
    ::fcntl(sock_, F_SETFL, fl);
    r = err == 0 ? 0 : -1;
    // The failure path below reads errno, which the getsockopt and fcntl calls may have changed.
    if (err != 0) errno = err;
    if (r == 0 && !SetTimeOut(timeoutMs)) r = -1;
    if (r == 0) timeout_ = static_cast<uint32_t>(timeoutMs);
  } else {
    do {
      r = ::connect(sock_, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    } while (r != 0 && errno == EINTR);
  }
  if (r != 0) {
    // Stored before the close, which may change errno. CloseSocket touches lastError_ only if
    // close itself fails, so the connect error normally survives.
    StoreError(errno);
    plat::DebugOut("=== SOCKET_ERROR returned from connect ===\n");
    CloseSocket();
    return -1;
  }
  return 0;
}

// Success is 1 here, not 0 as in Connect. A failed attempt leaves its socket in sock_ until
// CloseSocket, the next attempt or the destructor closes it.
int NetHandler::NonBlockConnect(int timeoutMs, std::string_view address, int port) {
  timeout_ = static_cast<uint32_t>(timeoutMs < 0 ? 0 : timeoutMs);
  // A socket of an earlier attempt is closed, not forgotten.
  if (sock_ >= 0) CloseSocket();
  SetAddr(address, port);
  ClearError();
  family_ = AF_INET;
  type_ = kTypeStream;
  protocol_ = kProtoTcp;
  sock_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (sock_ < 0) {
    StoreError(errno);
    plat::DebugOut("::NonBlockConnect [ERROR] to create socket\n");
    return -1;
  }
  int r = ::connect(sock_, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
  int err = r == 0 ? 0 : errno;
  if (err == EINPROGRESS || err == EINTR) {
    // The connect goes on in the kernel; wait for it up to the rounds of the time-out.
    err = ETIMEDOUT;
    // err starts as a time-out and is replaced once poll reports something. With 500 ms there are
    // up to four waits of 500 ms, 2 seconds in all; with 0 the polls return at once.
    for (int round = 0; round < kConnectTries; ++round) {
      int p = Poll(sock_, POLLOUT, static_cast<int>(timeout_));
      if (p < 0) {
        err = errno;
        break;
      }
      if (p > 0) {
        socklen_t l = sizeof err;
        if (::getsockopt(sock_, SOL_SOCKET, SO_ERROR, &err, &l) != 0) err = errno;
        break;
      }
    }
    if (err == ETIMEDOUT) {
      StoreError(err);
      plat::DebugOut("[ERROR] 1. connection - NetHandler::NonBlockConnect \n");
      return -1;
    }
  }
  if (err != 0 && err != EISCONN) {
    StoreError(err);
    plat::DebugOut("[ERROR] 2. connection - NetHandler::NonBlockConnect \n");
    return -1;
  }
  // Back to blocking mode, since the send and receive time-outs set below limit blocking calls
  // only.
  int fl = ::fcntl(sock_, F_GETFL);
  if (fl < 0 || ::fcntl(sock_, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    StoreError(errno);
    return -1;
  }
  return SetTimeOut(static_cast<int>(timeout_)) ? 1 : -1;
}

// A value of 0 or less leaves tv at zero, which means waiting without limit. 1500 ms becomes 1
// second and 500000 microseconds.
bool NetHandler::SetTimeOut(int ms) {
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  if (::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    StoreError(errno);
    plat::DebugOut("[ERROR] NetHandler SetTimeOut(recv) \n");
    return false;
  }
  if (::setsockopt(sock_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    StoreError(errno);
    plat::DebugOut("[ERROR] NetHandler SetTimeOut(send) \n");
    return false;
  }
  return true;
}

// send may take only part of the data, so the loop goes on until all is handed over. After -1 some
// bytes may already be on their way, so sending the same message again on this connection would
// break the framing.
int NetHandler::Send(const void* data, int len) {
  if (data == nullptr || len <= 0 || sock_ < 0) return -1;
  const char* p = static_cast<const char*>(data);
  int left = len;
  while (left > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed raises SIGPIPE, which ends
    // the process by default.
    ssize_t n = ::send(sock_, p, static_cast<size_t>(left), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      StoreError(n < 0 ? errno : EPIPE);
      return -1;
    }
    p += n;
    left -= static_cast<int>(n);
  }
  return len;
}

int NetHandler::ReceiveMessage(std::vector<uint8_t>& data) { return ReceiveMessage(data, 0); }

int NetHandler::ReceiveMessage(std::vector<uint8_t>& data, int timeoutMs) {
  data.clear();
  if (sock_ < 0) return -1;
  // The steady clock keeps the deadline right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  size_t expected = 0;  // known once the length field has arrived
  bool first = true;
  uint8_t chunk[kChunk];
  while (expected == 0 || data.size() < expected) {
    if (!first) plat::DebugPrintf("RECV TRY AGAIN - [%zu : %zu]\n", data.size(), expected);
    first = false;
    size_t want = kChunk;
    // Once the length is known, a read asks for no more than what is missing: with 1024 of 2024
    // bytes in, the next asks for 1000.
    if (expected != 0) want = std::min<size_t>(want, expected - data.size());
    if (timeoutMs > 0) {
      // The remaining time is worked out anew for each read, so a peer that sends a few bytes at a
      // time can't stretch the limit. When none is left it counts as a time-out without polling.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int p = left.count() > 0 ? Poll(sock_, POLLIN, static_cast<int>(left.count())) : 0;
      if (p <= 0) {
        StoreError(p == 0 ? ETIMEDOUT : errno);
        data.clear();
        return -1;
      }
    }
    ssize_t n;
    do {
      n = ::recv(sock_, chunk, want, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // An error, a time-out or a peer that closed: the frame is incomplete.
      StoreError(n < 0 ? errno : ECONNRESET);
      data.clear();
      return -1;
    }
    data.insert(data.end(), chunk, chunk + n);
    // The length can be read once 16 bytes are in, and its low byte comes first: 0x10 0x02 is 528,
    // so the frame is 24 + 528 = 552 bytes. expected is then at least 24, so 0 safely stands for
    // "not known yet".
    if (expected == 0 && data.size() >= kEnvelopeLenOffset + 2) {
      uint16_t bodyLen = static_cast<uint16_t>(data[kEnvelopeLenOffset] | (data[kEnvelopeLenOffset + 1] << 8));
      expected = kEnvelopeSize + static_cast<size_t>(bodyLen);
    }
  }
  return static_cast<int>(data.size());
}

// The bytes get no terminating zero. One call may return less than was sent, so callers repeat it
// until 0 or until they have enough.
int NetHandler::Receive(char* data, int* len, int maxLen) {
  if (sock_ < 0 || data == nullptr) return -1;
  if (len != nullptr) *len = 0;
  int want = std::min(maxLen, kChunk);
  if (want <= 0) return -1;
  ssize_t n;
  do {
    n = ::recv(sock_, data, static_cast<size_t>(want), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    StoreError(errno);
    plat::DebugPrintf("==============>>>>>>>>>>>> [ERROR] recv failed : [%u]", lastError_.load());
    return -1;
  }
  if (len != nullptr) *len = static_cast<int>(n);
  return static_cast<int>(n);
}

int NetHandler::OpenUnicast(std::string_view address, int port) {
  // An open datagram socket is reused with its binding and options, and only the destination
  // changes. A stream socket is closed and replaced.
  if (!IsValidSocket() || type_ != kTypeDatagram) {
    if (CreateSocket(kTypeDatagram, 0) != 0) return -1;
  }
  SetAddr(address, port);
  return 0;
}

int NetHandler::OpenBroadcast(std::string_view address, int port, std::string_view mask) {
  if (!IsValidSocket() || type_ != kTypeDatagram) {
    if (CreateSocket(kTypeDatagram, 0) != 0) return -1;
  }
  SetAddr(address, port);
  in_addr m{};
  // A mask that can't be read counts as 0, which makes every bit a host bit and the destination
  // 255.255.255.255.
  if (!ParseAddress(CutAddr(mask), m)) m.s_addr = 0;
  uint32_t hostMask = ntohl(m.s_addr);
  uint32_t host = ntohl(addr_.sin_addr.s_addr);
  // Every bit below the mask's lowest set bit is a host bit.
  uint32_t hostBits = hostMask == 0 ? 0xFFFFFFFFu : ((hostMask & (~hostMask + 1)) - 1);
  addr_.sin_addr.s_addr = htonl(host | hostBits);
  int on = 1;
  // Linux refuses to send to a broadcast address with EACCES unless this option is set.
  if (::setsockopt(sock_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    StoreError(errno);
    return -1;
  }
  return 0;
}

// Sets up sending only; receiving the group needs JoinGroup. An empty interfaceAddr leaves the
// choice of adapter to the system.
int NetHandler::OpenMulticast(std::string_view group, std::string_view interfaceAddr, int port, bool loopback,
                              int ttl) {
  if (!IsValidSocket() || type_ != kTypeDatagram) {
    if (CreateSocket(kTypeDatagram, 0) != 0) return -1;
  }
  SetAddr(group, port);
  in_addr iface{};
  if (interfaceAddr.empty()) iface.s_addr = htonl(INADDR_ANY);
  else if (!ParseAddress(CutAddr(interfaceAddr), iface)) {
    lastError_ = plat::kWsaEinval;
    return -1;
  }
  unsigned char loop = loopback ? 1 : 0;
  unsigned char t = static_cast<unsigned char>(ttl);
  if (::setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0 ||
      ::setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
      ::setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t) != 0) {
    StoreError(errno);
    return -1;
  }
  return 0;
}

int NetHandler::ReceiveFromWait(uint8_t* buffer, int bufferLen, std::string* sender, int* senderPort, int waitMs) {
  if (sock_ < 0 || buffer == nullptr || bufferLen <= 0) return -1;
  sockaddr_in from{};
  int count = 0;
  int p = Poll(sock_, POLLIN, waitMs);
  if (p < 0) {
    StoreError(errno);
    plat::DebugOut("[ERROR] Failed from select ()\n");
    return -1;
  }
  if (p > 0) {
    socklen_t fl = sizeof from;
    ssize_t n;
    do {
      // With MSG_TRUNC the call returns the datagram's real length even when the buffer is
      // smaller, which is how the check below notices a cut one.
      n = ::recvfrom(sock_, buffer, static_cast<size_t>(bufferLen), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fl);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      StoreError(errno);
      return -1;
    }
    if (n > bufferLen) {
      lastError_ = plat::kWsaEmsgsize;
      plat::SetLastError(lastError_);
      plat::DebugPrintf("NetHandler::ReceiveFromWait()-#%d: drop datagram of %zd bytes from %s: over %d\n", __LINE__, n,
                        AddressText(from.sin_addr).c_str(), bufferLen);
      return -1;
    }
    count = static_cast<int>(n);
  }
  // After a wait without data, from is still all zero. An empty datagram also returns 0, but with
  // its real sender, so the sender tells the two apart.
  if (sender != nullptr) *sender = AddressText(from.sin_addr);
  if (senderPort != nullptr) *senderPort = from.sin_port;
  return count;
}

int NetHandler::ReceiveFrom(uint8_t* buffer, int bufferLen) {
  if (sock_ < 0 || buffer == nullptr || bufferLen <= 0) return -1;
  ssize_t n;
  do {
    // MSG_DONTWAIT makes an empty queue an immediate error, so -1 is the normal answer when
    // polling. 0 is a datagram without content.
    n = ::recvfrom(sock_, buffer, static_cast<size_t>(bufferLen), MSG_TRUNC | MSG_DONTWAIT, nullptr, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    StoreError(errno);
    return -1;
  }
  if (n > bufferLen) {
    lastError_ = plat::kWsaEmsgsize;
    plat::DebugPrintf("NetHandler::ReceiveFrom()-#%d: drop datagram of %zd bytes: over %d\n", __LINE__, n, bufferLen);
    return -1;
  }
  return static_cast<int>(n);
}

int NetHandler::ReceiveFrom(std::string* sender, std::span<uint8_t> buffer, int* senderPort) {
  // Limited before the cast, so a huge span can't overflow int. An empty span gives length 0 and
  // therefore -1.
  int len = static_cast<int>(std::min<size_t>(buffer.size(), static_cast<size_t>(kPlayerDatagramMax)));
  return ReceiveFromWait(buffer.data(), len, sender, senderPort, kWaitMs);
}

int NetHandler::JoinGroup(std::string_view group) {
  ClearError();
  if (sock_ < 0 || group.empty()) {
    lastError_ = 0xFFFFFFFFu;
    return -1;
  }
  // Remembered for LeaveGroup, which therefore leaves the group named in the latest call.
  groupAddr_ = CutAddr(group);
  ip_mreq mreq{};
  if (!ParseAddress(groupAddr_, mreq.imr_multiaddr)) {
    lastError_ = plat::kWsaEinval;
    plat::SetLastError(lastError_);
    return -1;
  }
  // The group is joined on the adapter holding the bound address, so Bind or BindGroup must come
  // first. Without one, the system picks the adapter.
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  if (!bindAddr_.empty() && !ParseAddress(bindAddr_, mreq.imr_interface)) {
    lastError_ = plat::kWsaEinval;
    plat::SetLastError(lastError_);
    return -1;
  }
  if (::setsockopt(sock_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    StoreError(errno);
    return -1;
  }
  return 0;
}

int NetHandler::LeaveGroup() {
  if (sock_ < 0) {
    lastError_ = 0xFFFFFFFFu;
    return -1;
  }
  ip_mreq mreq{};
  if (!ParseAddress(groupAddr_, mreq.imr_multiaddr)) return -1;
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  // The drop must name the same adapter as the join, so the bound address must not change in
  // between.
  if (!bindAddr_.empty()) ParseAddress(bindAddr_, mreq.imr_interface);
  if (::setsockopt(sock_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    StoreError(errno);
    return -1;
  }
  return 0;
}

void NetHandler::Shutdown() {
  // The descriptor stays open, so a thread still waiting on it can't meet another file under the
  // same number. The result is ignored because an unconnected datagram socket reports ENOTCONN
  // even though Linux wakes its waiters.
  if (sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
}

// A datagram goes out as one unit, so there is no loop for the rest as in Send. A length of 0 is
// allowed and sends an empty datagram.
int NetHandler::SendTo(const void* data, int len) {
  if (sock_ < 0 || data == nullptr || len < 0) return -1;
  ssize_t n;
  do {
    n = ::sendto(sock_, data, static_cast<size_t>(len), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr_),
                 sizeof addr_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    StoreError(errno);
    return -1;
  }
  return static_cast<int>(n);
}

// Asks the kernel because after a bind to port 0 the system chose the port, while addr_ still
// holds 0.
int NetHandler::GetLocalPort() const {
  if (sock_ < 0) return 0;
  sockaddr_in a{};
  socklen_t l = sizeof a;
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &l) != 0) return 0;
  return ntohs(a.sin_port);
}

int NetHandler::Release() { return std::exchange(sock_, -1); }

// Versions 1.1 and 2.2 are granted; 0.9, 2.3 and 3.0 are not.
bool NetSockUtil::InitSocket(unsigned char major, unsigned char minor) {
  if (major == 0) return false;
  // The layer grants the version asked for up to 2.2, and 2.2 above it.
  bool above = major > 2 || (major == 2 && minor > 2);
  return !above;
}

void NetSockUtil::Cleanup() {}
