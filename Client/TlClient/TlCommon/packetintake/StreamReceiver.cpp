/*
 * Receives a network stream into a ring and hands it out one packet per Read. The listener thread
 * calls ServiceHandler, which checks a datagram, fills the slot at write_ and then advances it;
 * the reading thread advances read_, the slot read last, so the ring is empty when the slot after
 * read_ is write_. With one writer and one reader, a release store paired with an acquire load is
 * enough to publish a slot. The UDP receiver passes datagrams on at once and reports gaps, while
 * the RTP one holds packets back briefly and follows their sequence. SetAddress comes before
 * Ready, and Ready before Start.
 */
#include "packetintake/StreamReceiver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/DebugOut.h"
#include "platform/Time.h"

namespace {

bool IsMulticastText(const std::string& addr) {
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
  return IN_MULTICAST(ntohl(a.s_addr));
}

// Works at any alignment and on any host byte order. Each byte is widened first, because shifting
// a promoted int by 24 could reach its sign bit.
uint32_t ReadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

// Finds the IPv4 address of an adapter that is up and not loopback. If there is none, the result
// is false and the output keeps its old value.
bool UtilFunc::LoadAdapterInfo(std::string* out) {
  if (out == nullptr) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    plat::DebugOut("[ERROR] to get Adapter Info\n");
    return false;
  }
  bool found = false;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may be listed without an address, so the null test must come first.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    *out = text;  // the last adapter's address remains
    found = true;
  }
  freeifaddrs(list);
  if (!found) plat::DebugOut("[ERROR] to get Adapter Info\n");
  return found;
}

StreamReceiverBase::StreamReceiverBase(ArrivalClock clock) : clock_(std::move(clock)) {
  // Tests the member, since the parameter has been moved from. A caller may pass its own clock;
  // without one the system tick count is used.
  if (!clock_) clock_ = [] { return plat::TickCount(); };
}

// Takes effect at the next Ready. The text is cut to kAddressChars, and the callers have already
// ruled out null.
HRESULT StreamReceiverBase::StoreAddress(const char* groupAddr, int port) {
  std::string addr(groupAddr);
  if (addr.size() > kAddressChars) addr.resize(kAddressChars);
  groupAddr_ = addr;
  port_ = port;
  return S_OK;
}

// The timeout is not used. A multicast group is joined on the adapter found at construction.
HRESULT StreamReceiverBase::Ready(int) {
  bool ok;
  if (IsMulticastText(groupAddr_)) {
    ok = server_.Ready(localAddr_, port_, true, groupAddr_);
  } else {
    // A unicast address: the stream is sent to this PC itself, so listen on that address.
    ok = server_.Ready(groupAddr_, port_, false, "");
  }
  return ok ? S_OK : E_FAIL;
}

HRESULT StreamReceiverBase::Start() {
  if (server_.IsRunning()) return S_OK;
  // The handler is set before the start, because the listener may deliver as soon as it runs.
  server_.SetServiceHandler(this);
  if (server_.Start()) return S_OK;
  if (!server_.GaveUp()) return E_FAIL;
  // Made ready long before this run (a stream kept paused): the listener gave its port
  // back, so bind it again.
  plat::DebugOut("stream listener gave up waiting for its start; binding again\n");
  if (FAILED(Ready(0))) return E_FAIL;
  return server_.Start() ? S_OK : E_FAIL;
}

HRESULT StreamReceiverBase::Stop() {
  if (server_.Stop()) return S_OK;
  plat::DebugOut("Failed to Stop RTP Listener\n");
  return E_FAIL;
}

HRESULT StreamReceiverBase::GetAddress(std::string* groupAddr, int* port) {
  if (groupAddr == nullptr || port == nullptr) return E_POINTER;
  *groupAddr = groupAddr_;
  *port = port_;
  return S_OK;
}

// Skips the backlog but keeps the newest packet: with w = 10 the read index becomes 8, so slot 9
// is read next. It stores read_, so it must not run at the same time as Read.
void StreamReceiverBase::MoveReadForFlush() {
  uint32_t w = write_.load(std::memory_order_acquire);
  uint32_t r = read_.load(std::memory_order_relaxed);
  if (w == 0 && r == kRingSlots - 1) return;  // nothing written yet
  read_.store(w >= 2 ? w - 2 : w + (kRingSlots - 3), std::memory_order_release);
}

// ---------------------------------------------------------------------------------------

MPEGTSReceiver::MPEGTSReceiver(ArrivalClock clock)
    : StreamReceiverBase(std::move(clock)), ring_(new Slot[kRingSlots]()) {
  if (!UtilFunc::LoadAdapterInfo(&localAddr_)) plat::DebugOut("Can't load network Address\n");
}

// Stopping cannot be left to the base class: by then the ring and this class's ServiceHandler
// would be gone while the listener might still call it.
MPEGTSReceiver::~MPEGTSReceiver() { Stop(); }

HRESULT MPEGTSReceiver::SetAddress(const char* groupAddr, int port) {
  if (groupAddr == nullptr) return E_FAIL;
  return StoreAddress(groupAddr, port);
}

// Runs on the listener thread; false means the datagram was not stored. The length must be whole
// packets: 1316 = 7 x 188 passes, 1300 does not.
bool MPEGTSReceiver::ServiceHandler(unsigned char* data, int len, bool timedOut) {
  if (!accepting_.load() || timedOut || data == nullptr || len <= 0 || len % kTsPacket != 0) return false;
  if (len > kMaxDatagram) {
    // Eight or more packets do not fit a slot.
    plat::DebugPrintf("MPEGTSReceiver::ServiceHandler - drop datagram of %d bytes: over %d\n", len, kMaxDatagram);
    return false;
  }
  // One wrong sync byte rejects the whole datagram, so a stored slot holds only packets that start
  // correctly.
  for (int off = 0; off < len; off += kTsPacket) {
    if (data[off] != kSyncByte) {
      plat::DebugPrintf("%s - INVALID MPEG TS FIRST BYTE IS NOT %d\n", "MPEGTSReceiver::IsValid", kSyncByte);
      return false;
    }
  }
  uint32_t w = write_.load(std::memory_order_relaxed);
  if (RingFull(w)) {
    // fetch_add returns the count before this drop, so drops 1, 1001, 2001 and so on are logged,
    // not every one.
    if (fullDrops_.fetch_add(1) % 1000 == 0) plat::DebugOut("MPEGTSReceiver::ServiceHandler - ring full, drop\n");
    return false;
  }
  Slot& s = ring_[w];
  std::memcpy(s.data.data(), data, static_cast<size_t>(len));
  s.length = static_cast<uint32_t>(len);
  s.arrival = clock_();
  // Must come last: the release store makes the slot's contents visible to the reader together
  // with the new index.
  write_.store(Next(w), std::memory_order_release);
  return true;
}

// The length is written only when a packet is handed out, so the caller sets it to 0 first and
// takes 0 as nothing to use.
HRESULT MPEGTSReceiver::Read(uint8_t* dst, int dstSize, int* length, int64_t*) {
  if (dst == nullptr || length == nullptr) return E_POINTER;
  uint32_t next = Next(read_.load(std::memory_order_relaxed));
  if (next == write_.load(std::memory_order_acquire)) {
    // A sender that stopped sends nothing that could show the gap: once nothing has come
    // for longer than a gap since the packet read last, report it, once.
    if (lastArrival_ == 0 || clock_() - lastArrival_ <= kGapMs) return S_OK;
    // Clearing the mark stops the next call from reporting the same silence, and the next packet
    // starts a new measurement.
    lastArrival_ = 0;
    return kReadGapTimeout;
  }
  read_.store(next, std::memory_order_release);
  const Slot& s = ring_[next];
  // The read index has already moved, so a packet too large for the caller's buffer is dropped,
  // not offered again.
  if (dstSize < 0 || static_cast<uint32_t>(dstSize) < s.length) return S_OK;
  std::memcpy(dst, s.data.data(), s.length);
  *length = static_cast<int>(s.length);
  // A packet kept from before the last run is handed on but measures no gap: the time
  // the stream was stopped is no silence of its sender.
  if (flushedAt_ != 0 && static_cast<int32_t>(s.arrival - flushedAt_) < 0) return S_OK;
  // Catches a gap that ended before an empty ring was seen. The packet is still copied out with
  // the gap code. A mark of 0 means there is nothing to measure from, as after a flush.
  bool gap = lastArrival_ != 0 && s.arrival - lastArrival_ > kGapMs;
  lastArrival_ = s.arrival;
  return gap ? kReadGapTimeout : S_OK;
}

// Called between reads (the element holds its state lock for both).
HRESULT MPEGTSReceiver::Flush() {
  MoveReadForFlush();
  flushedAt_ = clock_();
  // 0 stands for never flushed, so a clock that reads exactly 0 is stored as 1.
  if (flushedAt_ == 0) flushedAt_ = 1;
  // Otherwise the first packet after a pause would count the pause as a gap.
  lastArrival_ = 0;
  return S_OK;
}

// ---------------------------------------------------------------------------------------

namespace {

struct RtpWord0 {
  unsigned version, padding, extension, csrcCount, payloadType, sequence;
};

// Takes the first header word apart: 0x80210005 gives version 2, no padding, no extension, no
// CSRC, payload type 33 and sequence 5. The marker bit above the payload type is masked out.
RtpWord0 Split(uint32_t w) {
  return {w >> 30, (w >> 29) & 1, (w >> 28) & 1, (w >> 24) & 0xF, (w >> 16) & 0x7F, w & 0xFFFF};
}

// Shared by every receiver of the process; a stale or torn mark only moves a diagnostic line.
std::atomic<uint32_t> g_reportMark{0};

}  // namespace

RTPReceiver::RTPReceiver(ArrivalClock clock) : StreamReceiverBase(std::move(clock)), ring_(new Slot[kRingSlots]()) {
  if (!UtilFunc::LoadAdapterInfo(&localAddr_)) {
    plat::DebugPrintf("[ERROR] UtilFunc::LoadAdapterInfo %s\n", "RTPReceiver::RTPReceiver");
  }
}

RTPReceiver::~RTPReceiver() { Stop(); }

// Stricter than the UDP receiver: an empty address is refused as well as null.
HRESULT RTPReceiver::SetAddress(const char* groupAddr, int port) {
  if (groupAddr == nullptr || groupAddr[0] == '\0') return E_FAIL;
  return StoreAddress(groupAddr, port);
}

// Extensions and CSRC entries are refused because the payload is copied from a fixed offset, and
// either would shift it. Padding is allowed here; Read removes it.
bool RTPReceiver::HeaderValid(uint32_t word0, int payloadLength, bool log) const {
  RtpWord0 h = Split(word0);
  if (h.version == 2 && h.extension == 0 && h.csrcCount == 0 && h.payloadType == payloadType_) return true;
  if (log) {
    plat::DebugPrintf(
        "Invalid Packet (Version-%u; Extension-%u; CSRC Count-%u; Payload Type-%u; Sequence Number-%u; payload Size - "
        "%d )\n",
        h.version, h.extension, h.csrcCount, h.payloadType, h.sequence, payloadLength);
  }
  return false;
}

bool RTPReceiver::ServiceHandler(unsigned char* data, int len, bool) {
  if (!accepting_.load()) return false;
  if (data == nullptr || len < kHeaderSize || len > kMaxDatagram) {
    plat::DebugPrintf("Unexpected Packet Size. Packet Size %d , Max size %d\n", len, kMaxDatagram);
    return false;
  }
  uint32_t word0 = ReadBe32(data);
  if (!HeaderValid(word0, len - kHeaderSize, true)) return false;
  uint32_t w = write_.load(std::memory_order_relaxed);
  if (RingFull(w)) {
    if (fullDrops_.fetch_add(1) % 1000 == 0) plat::DebugOut("RTPReceiver::ServiceHandler - ring full, drop\n");
    return false;
  }
  Slot& s = ring_[w];
  s.word0 = word0;
  s.timeStamp = ReadBe32(data + 4);
  s.ssrc = ReadBe32(data + 8);
  s.payloadLength = static_cast<uint32_t>(len - kHeaderSize);
  std::memcpy(s.payload.data(), data + kHeaderSize, s.payloadLength);
  s.arrival = clock_();
  // The time of the packet that arrived last, not the highest one. Read compares against it to
  // decide how long to hold a packet back.
  newestTimeStamp_.store(s.timeStamp, std::memory_order_relaxed);
  write_.store(Next(w), std::memory_order_release);
  return true;
}

// Below kWrapFrom the step may be 0 to 9: after 100, both 100 and 109 follow, 110 does not, and 99
// fails because the unsigned difference becomes huge. From kWrapFrom on, any higher number
// follows, and so do small ones up to last - kWrapFrom, which covers the wrap past 65535.
bool RTPReceiver::SequenceFollows(uint16_t last, uint16_t seq) {
  if (last < kWrapFrom) return static_cast<uint32_t>(seq) - last < 10;
  return seq > last || seq <= last - kWrapFrom;
}

// A new source must prove itself with consecutive numbers before it replaces the current one. Its
// first packet only names the candidate. Once one out of step, say 50, has set the number and a
// count of 2, 51 lowers the count to 1 and 52 makes the switch. A packet from yet another source
// starts this over.
void RTPReceiver::SourceChange(uint32_t ssrc, uint16_t seq) {
  if (candidate_.ssrc != ssrc) {
    candidate_ = Source{};
    candidate_.ssrc = ssrc;
    return;
  }
  ++candidate_.sequence;
  if (candidate_.sequence == seq) {
    if (candidate_.count == 1) {
      current_ = candidate_;
      plat::DebugPrintf("Vaild SSRC has been changed ssrc = %u \n", ssrc);
    } else {
      --candidate_.count;
    }
  } else {
    candidate_.sequence = seq;
    candidate_.count = 2;
  }
}

// A packet from another source is false even when it completes the switch; only the ones after it
// are judged by sequence.
bool RTPReceiver::SequenceCheck(uint32_t ssrc, uint16_t seq) {
  if (ssrc != current_.ssrc) {
    SourceChange(ssrc, seq);
    return false;
  }
  return SequenceFollows(current_.sequence, seq);
}

HRESULT RTPReceiver::Read(uint8_t* dst, int dstSize, int* length, int64_t* timeStamp) {
  if (length == nullptr) return E_POINTER;
  *length = 0;
  uint32_t now = clock_();
  uint32_t mark = g_reportMark.load(std::memory_order_relaxed);
  // 0 means no report is timed yet, so a clock reading of 0 is stored as 1.
  if (mark == 0) {
    g_reportMark.store(now == 0 ? 1 : now, std::memory_order_relaxed);
  } else if (now - mark > kReportMs) {
    uint32_t w = write_.load(std::memory_order_acquire), r = read_.load(std::memory_order_relaxed);
    // The fill count adds kRingSlots before subtracting to stay non-negative: w = 10 and r = 8
    // give 1 waiting packet, and a fresh ring gives 0.
    plat::DebugPrintf("[BUFFER INFO - %zu] Filled Buffer size - [%d] Cur Read index - %u Write index - %u\n",
                      std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0xFFFF,
                      static_cast<int>((w + kRingSlots - r - 1) % kRingSlots), r, w);
    g_reportMark.store(now, std::memory_order_relaxed);
  }

  uint32_t next = Next(read_.load(std::memory_order_relaxed));
  if (next == write_.load(std::memory_order_acquire)) return S_OK;
  const Slot& s = ring_[next];
  // Held back until later packets show it is not out of order, but never for long.
  bool settled = newestTimeStamp_.load(std::memory_order_relaxed) - s.timeStamp >= kHoldBackTicks ||
                 now - s.arrival >= kHoldBackMaxMs;
  // The packet stays in its slot and is looked at again on the next call. The unsigned differences
  // stay right when the RTP time or the clock wraps. Packets leave in the order they arrived;
  // nothing is sorted.
  if (!settled) return S_OK;
  // From here on the packet is used up, so each early return below drops it with length 0.
  read_.store(next, std::memory_order_release);

  // A slot that was never filled is all zero, which means version 0, and is passed over here
  // without a log line.
  if (!HeaderValid(s.word0, static_cast<int>(s.payloadLength), false)) return S_OK;
  RtpWord0 h = Split(s.word0);
  uint16_t seq = static_cast<uint16_t>(h.sequence);
  // An abnormal packet is only logged; its payload is still handed on.
  if (SequenceCheck(s.ssrc, seq)) {
    abnormalRun_ = 0;
  } else {
    plat::DebugPrintf("Abnormal Packet Detected Last Sequence - %u Packet Sequence Number - %u - ssrc - %x ts - %u\n",
                      current_.sequence, seq, s.ssrc, s.timeStamp);
    // The count is compared before it grows, so the third abnormal packet in a row gives this
    // message and starts the count again.
    if (abnormalRun_++ >= 2) {
      plat::DebugPrintf("Abnormal Packet received %d times in a row. reset sequence number from %u to %u\n", 3,
                        current_.sequence, seq);
      abnormalRun_ = 0;
    }
  }
  uint32_t payloadLength = s.payloadLength;
  if (h.padding != 0) {
    // The padding count is the payload's last byte; it may not claim more than the payload.
    uint32_t pad = payloadLength > 0 ? s.payload[payloadLength - 1] : 0;
    // Padding counts its own last byte, so 0 is invalid. An empty payload gives 0 and is dropped
    // too. A valid case: 1320 bytes ending in 4 leave 1316.
    if (pad == 0 || pad > payloadLength) {
      plat::DebugPrintf("RTPReceiver::Read - drop packet %u: padding %u of a %u-byte payload\n", seq, pad,
                        payloadLength);
      // A dropped packet still moves the sequence on, so the next one is not compared with an
      // older number.
      current_.sequence = seq;
      return S_OK;
    }
    payloadLength -= pad;
    plat::DebugPrintf("Padding bit detected.!! Padding size (%u)\n", pad);
  }
  current_.sequence = seq;
  if (dst == nullptr || dstSize < 0 || payloadLength > static_cast<uint32_t>(dstSize)) {
    plat::DebugPrintf("RTPReceiver::Read - drop payload of %u bytes: no room\n", payloadLength);
    return S_OK;
  }
  std::memcpy(dst, s.payload.data(), payloadLength);
  *length = static_cast<int>(payloadLength);
  if (timeStamp != nullptr) *timeStamp = static_cast<int64_t>(s.timeStamp);
  return S_OK;
}

// The sequence state is kept, so the first packet after a pause may be logged as abnormal but is
// still delivered.
HRESULT RTPReceiver::Flush() {
  uint32_t w = write_.load(std::memory_order_acquire), r = read_.load(std::memory_order_relaxed);
  plat::DebugPrintf("[!!!!!!!!FLUSH!!!!!!!!] Diff - (%d) | Cur Read Index - (%u) | Cur Write Index - (%u)\n",
                    static_cast<int>((w + kRingSlots - r - 1) % kRingSlots), r, w);
  MoveReadForFlush();
  return S_OK;
}

// The time is unsigned 32-bit, so values from 2^31 up come out negative.
HRESULT RTPReceiver::GetLastTimestamp(int* out) {
  if (out == nullptr) return E_POINTER;
  *out = static_cast<int>(newestTimeStamp_.load(std::memory_order_relaxed));
  return S_OK;
}
