/*
 * Tests both receivers through three routes: real datagrams sent over loopback, direct calls to
 * the intake, and a writer thread racing a reader. Most tests use a fixture that starts a listener
 * on a free port and gives the receiver a clock set by hand, so gaps and hold-back times are exact
 * without real waiting. Datagrams pass from the test's socket to the listener's thread and into
 * the ring, and the test takes them out with Read. The write index is how a test learns that the
 * listener has stored something, so sending helpers wait on it before the test goes on. Log lines
 * are captured to check why a datagram was refused.
 */
#include "packetintake/StreamReceiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DebugOut.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Collects the debug lines written while it lives.
class DebugLines {
 public:
  DebugLines() {
    // The sink may be called from the listener's thread while the test counts, hence the lock here
    // and in Count.
    plat::SetDebugSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds a pointer to this object, so it is replaced before the members are destroyed.
  ~DebugLines() { plat::SetDebugSink({}); }
  int Count(std::string_view part) {
    std::lock_guard<std::mutex> lock(m_);
    int n = 0;
    // Counts lines that contain the text; a line holding it twice still adds 1.
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// A receiver listening on loopback with a clock the test sets.
template <typename Receiver>
class Fixture {
 public:
  Fixture() : r([this] { return now.load(); }) {
    // Port 0 lets the system pick a free one, so the real port is asked for only after the
    // listener has been made ready.
    EXPECT_EQ(r.SetAddress("127.0.0.1", 0), S_OK);
    EXPECT_EQ(r.Ready(0), S_OK);
    r.Enable();
    EXPECT_EQ(r.Start(), S_OK);
    sock_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(r.GetLocalPort()));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Fixture() { ::close(sock_); }

  // Sends and waits until the receiver has looked at the datagram; true when it was stored.
  // A stored marker after a refused datagram shows the refused one was handled.
  bool Send(const Bytes& d, const Bytes& marker) {
    // The marker must be one the receiver accepts. The index then moves by 2 when both are stored
    // and by 1 when only the marker is.
    uint32_t before = r.WriteIndex();
    ::sendto(sock_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    ::sendto(sock_, marker.data(), marker.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    uint32_t after = WaitMoved(before);
    // Adding the ring size keeps the difference right across the wrap: from 14999 to 1 gives (1 +
    // 15000 - 14999) % 15000 = 2.
    return (after + Receiver::kRingSlots - before) % Receiver::kRingSlots == 2;
  }
  // Meant for a datagram that will be stored. A refused one moves no index and uses up the whole
  // wait, so a test expecting refusal passes a short one.
  void SendOnly(const Bytes& d, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    uint32_t before = r.WriteIndex();
    ::sendto(sock_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    WaitMoved(before, wait);
  }
  uint32_t WaitMoved(uint32_t before, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + wait;
    // Ends at the first move of the index or at the time limit; the caller sees a timeout only as
    // an unchanged index.
    while (r.WriteIndex() == before && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Whatever else is on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return r.WriteIndex();
  }

  // Declared before r because r's clock reads it: it is built first and destroyed last. Atomic,
  // since the test sets it while the listener's thread may read it.
  std::atomic<uint32_t> now{1000};
  Receiver r;

 private:
  int sock_ = -1;
  sockaddr_in to_{};
};

// The fill byte tells datagrams apart, and byte 1 is the first that carries it because byte 0 is
// the sync byte.
Bytes TsDatagram(int packets, uint8_t fill) {
  Bytes d(static_cast<size_t>(packets) * 188, fill);
  for (int i = 0; i < packets; ++i) d[static_cast<size_t>(i) * 188] = 0x47;
  return d;
}

// The defaults make a header the intake accepts, so each case below changes just the field it is
// about.
struct RtpFields {
  uint32_t version = 2, padding = 0, extension = 0, csrc = 0, pt = 33;
  uint16_t seq = 0;
  uint32_t ts = 0, ssrc = 0x1234;
};

Bytes Rtp(const RtpFields& f, const Bytes& payload) {
  Bytes d(12);
  // With the defaults this gives 0x80210000: version 2 in the top two bits, payload type 33 from
  // bit 16, the sequence number in the low 16 bits.
  uint32_t w = (f.version << 30) | (f.padding << 29) | (f.extension << 28) | (f.csrc << 24) | (f.pt << 16) | f.seq;
  uint32_t words[3] = {htonl(w), htonl(f.ts), htonl(f.ssrc)};
  std::memcpy(d.data(), words, 12);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

struct ReadResult {
  HRESULT hr;
  Bytes data;
};

// Empty data means that Read handed out nothing, whatever its result code; a gap code can come
// with or without data.
template <typename Receiver>
ReadResult ReadOne(Receiver& r) {
  Bytes buf(1500);
  int len = 0;
  int64_t ts = 0;
  HRESULT hr = r.Read(buf.data(), static_cast<int>(buf.size()), &len, &ts);
  buf.resize(static_cast<size_t>(len));
  return {hr, buf};
}

TEST(MPEGTSReceiverTest, IntakeStoresWholeTransportDatagramsOnly) {
  DebugLines lines;
  Fixture<MPEGTSReceiver> f;
  Bytes marker = TsDatagram(1, 0xEE);
  Bytes fifthBad = TsDatagram(7, 0x11);
  // Byte 752 is the sync byte of the fifth packet. The first four stay valid, so a check of the
  // first byte alone would let this through.
  fifthBad[4 * 188] = 0x00;
  Bytes odd = TsDatagram(7, 0x22);
  // The extra byte is itself a sync byte, so it is the length, 1317 and no multiple of 188, that
  // has to refuse it.
  odd.push_back(0x47);
  struct Case {
    const char* name;
    Bytes datagram;
    bool stored;
  } cases[] = {
      {"seven packets", TsDatagram(7, 0x33), true},
      {"one packet", TsDatagram(1, 0x44), true},
      {"fifth packet without sync byte", fifthBad, false},
      {"1317 bytes", odd, false},
      {"1504 bytes: eight packets do not fit a slot", TsDatagram(8, 0x55), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool stored = f.Send(c.datagram, marker);
    EXPECT_EQ(stored, c.stored);
    ReadResult first = ReadOne(f.r);
    EXPECT_EQ(first.hr, S_OK);
    if (c.stored) {
      EXPECT_EQ(first.data, c.datagram);
      EXPECT_EQ(ReadOne(f.r).data, marker);
    } else {
      EXPECT_EQ(first.data, marker);
    }
    // Leaves the ring empty, so that the next case reads its own datagram first.
    EXPECT_TRUE(ReadOne(f.r).data.empty());
  }
  // Only the case with the bad fifth packet writes this line; the two refused for their length do
  // not.
  EXPECT_EQ(lines.Count("INVALID MPEG TS FIRST BYTE IS NOT 71"), 1);
}

TEST(MPEGTSReceiverTest, GapOfMoreThanTwoSecondsBetweenReadPacketsIsReported) {
  Fixture<MPEGTSReceiver> f;
  struct Step {
    uint32_t arrival;
    // 3000 - 1000 is exactly 2000 and no gap, while 5001 - 3000 = 2001 is one. The last step is
    // measured from 5001, so a reported gap does not repeat.
    HRESULT expect;
  } steps[] = {{1000, S_OK}, {3000, S_OK}, {5001, kReadGapTimeout}, {5002, S_OK}};
  for (const Step& s : steps) {
    f.now = s.arrival;
    f.SendOnly(TsDatagram(1, 0));
    ReadResult rr = ReadOne(f.r);
    EXPECT_EQ(rr.hr, s.expect) << "arrival " << s.arrival;
    // The packet after a gap is delivered together with the gap code, not dropped.
    EXPECT_EQ(rr.data.size(), 188u);
  }
}

// A sender that stops: nothing arrives that could show the gap, so the quiet itself is
// reported, once per silence, never before the first packet and never for time spent stopped.
TEST(MPEGTSReceiverTest, SilenceOfMoreThanTwoSecondsAfterAPacketIsReportedOnce) {
  Fixture<MPEGTSReceiver> f;
  auto emptyReadAt = [&](uint32_t now) {
    f.now = now;
    ReadResult rr = ReadOne(f.r);
    EXPECT_TRUE(rr.data.empty());
    return rr.hr;
  };
  EXPECT_EQ(emptyReadAt(9000), S_OK) << "no packet yet: nothing stopped";
  f.now = 10000;
  f.SendOnly(TsDatagram(1, 1));
  EXPECT_EQ(ReadOne(f.r).hr, S_OK);
  EXPECT_EQ(emptyReadAt(12000), S_OK);
  EXPECT_EQ(emptyReadAt(12001), kReadGapTimeout);
  EXPECT_EQ(emptyReadAt(12002), S_OK) << "reported once";
  f.now = 20000;
  f.SendOnly(TsDatagram(1, 2));
  // Arrivals are 10 s apart, but reporting the silence cleared the last arrival, so there is
  // nothing to measure from.
  EXPECT_EQ(ReadOne(f.r).hr, S_OK) << "the sender's return is no second gap";

  // Stopped at 20000, run again at 30000: packets kept from before the run measure no gap
  // and arm no silence; the first new one does not count the time stopped.
  f.now = 30000;
  // The clock must be moved first, because Flush notes the time of the run. The flush also steps
  // the read index back, so the packet already read at 20000 comes out again.
  f.r.Flush();
  EXPECT_EQ(ReadOne(f.r).data, TsDatagram(1, 2)) << "kept from before the run";
  EXPECT_EQ(emptyReadAt(35000), S_OK) << "no sender since the run: nothing stopped";
  f.SendOnly(TsDatagram(1, 3));
  // It arrived at 35000, 5 s after the flush and 15 s after the last packet, and still counts as
  // no gap. Silence is measured from it: 37000 is the limit, 37001 is over.
  EXPECT_EQ(ReadOne(f.r).hr, S_OK);
  EXPECT_EQ(emptyReadAt(37000), S_OK);
  EXPECT_EQ(emptyReadAt(37001), kReadGapTimeout);
}

TEST(MPEGTSReceiverTest, FlushMovesReadNextToWriteAndDisableDrops) {
  Fixture<MPEGTSReceiver> f;
  for (uint8_t i = 1; i <= 5; ++i) f.SendOnly(TsDatagram(1, i));
  ASSERT_EQ(f.r.WriteIndex(), 5u);
  // Nothing has been read yet, so this skips the packets in slots 0 to 3 and leaves only the
  // newest.
  f.r.Flush();
  EXPECT_EQ(ReadOne(f.r).data[1], 5);  // slot 4
  EXPECT_TRUE(ReadOne(f.r).data.empty());

  Fixture<MPEGTSReceiver> g;
  g.SendOnly(TsDatagram(1, 9));
  g.r.Flush();
  // With the write index at 1, the read index goes back across the wrap to 14998, so the stored
  // packet in slot 0 comes out on the second read.
  EXPECT_EQ(g.r.ReadIndex(), 14998u);
  EXPECT_TRUE(ReadOne(g.r).data.empty());  // slot 14999, never written
  EXPECT_EQ(ReadOne(g.r).data, TsDatagram(1, 9));
  g.r.Disable();
  // The index is expected to stay, so the wait is cut from 5 s to 200 ms.
  g.SendOnly(TsDatagram(1, 1), std::chrono::milliseconds(200));
  EXPECT_EQ(g.r.WriteIndex(), 1u);
}

TEST(MPEGTSReceiverTest, FullRingRefusesNewDatagramsInsteadOfOverwritingTheReader) {
  // No listener is started: the test plays the writer itself by calling the intake directly.
  MPEGTSReceiver r;
  r.Enable();
  Bytes d = TsDatagram(1, 0);
  int stored = 0;
  // The read index starts at 14999, so writing stops when the write index gets there: slots 0 to
  // 14998 are filled and the other 11 of 15010 tries are refused.
  for (uint32_t i = 0; i < MPEGTSReceiver::kRingSlots + 10; ++i) {
    d[1] = static_cast<uint8_t>(i);
    stored += r.ServiceHandler(d.data(), static_cast<int>(d.size()), false);
  }
  // The writer stops short of the slot the reader read last, and the oldest is kept.
  EXPECT_EQ(stored, static_cast<int>(MPEGTSReceiver::kRingSlots - 1));
  EXPECT_EQ(ReadOne(r).data[1], 0);
  // The read above moved the read index to 0, which frees slot 14999 for one more datagram.
  EXPECT_TRUE(r.ServiceHandler(d.data(), static_cast<int>(d.size()), false));
}

TEST(RTPReceiverTest, IntakeChecksSizeAndHeader) {
  DebugLines lines;
  Fixture<RTPReceiver> f;
  Bytes marker = Rtp({}, Bytes(4, 0xEE));
  struct Case {
    const char* name;
    Bytes datagram;
    bool stored;
  } cases[] = {
      {"11 bytes", Bytes(11, 0x80), false},
      {"1501 bytes", Rtp({}, Bytes(1489, 1)), false},
      {"1500 bytes", Rtp({}, Bytes(1488, 1)), true},
      {"12 bytes, no payload", Rtp({}, {}), true},
      {"payload type 96", Rtp({.pt = 96}, Bytes(188, 1)), false},
      {"extension bit", Rtp({.extension = 1}, Bytes(188, 1)), false},
      {"one CSRC", Rtp({.csrc = 1}, Bytes(188, 1)), false},
      {"version 1", Rtp({.version = 1}, Bytes(188, 1)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is read here, so only the intake's own checks count; repeated sequence number 0 does
    // not matter to it.
    EXPECT_EQ(f.Send(c.datagram, marker), c.stored);
  }
  EXPECT_EQ(lines.Count("Unexpected Packet Size. Packet Size 11 , Max size 1500"), 1);
  EXPECT_EQ(lines.Count("Unexpected Packet Size. Packet Size 1501 , Max size 1500"), 1);
  // One line each for the payload type, extension, CSRC and version cases. Wrong sizes are logged
  // by the other message.
  EXPECT_EQ(lines.Count("Invalid Packet (Version-"), 4);
}

TEST(RTPReceiverTest, PacketsAreHeldBackUntilLaterTimeStampsOrATimeLimit) {
  Fixture<RTPReceiver> f;
  // The clock stays at 1000 throughout this part, so only later time stamps can release a packet.
  // Packet 1 is 99 ticks behind at 1099 and still held, and 100 behind at 1100.
  f.SendOnly(Rtp({.seq = 1, .ts = 1000}, Bytes(188, 1)));
  EXPECT_TRUE(ReadOne(f.r).data.empty());
  f.SendOnly(Rtp({.seq = 2, .ts = 1099}, Bytes(188, 2)));
  EXPECT_TRUE(ReadOne(f.r).data.empty());
  f.SendOnly(Rtp({.seq = 3, .ts = 1100}, Bytes(188, 3)));
  EXPECT_EQ(ReadOne(f.r).data, Bytes(188, 1));
  // Packet 2, at 1099, is only 1 tick behind the newest.
  EXPECT_TRUE(ReadOne(f.r).data.empty());
  int last = 0;
  EXPECT_EQ(f.r.GetLastTimestamp(&last), S_OK);
  EXPECT_EQ(last, 1100);

  // Time stamps of 0, or ones that never move, do not hold the stream for ever.
  Fixture<RTPReceiver> g;
  for (uint16_t s = 1; s <= 3; ++s) g.SendOnly(Rtp({.seq = s, .ts = 0}, Bytes(188, static_cast<uint8_t>(s))));
  EXPECT_TRUE(ReadOne(g.r).data.empty());
  // The packets arrived at 1000 and the clock now says 1050, so an age of exactly the limit is
  // enough.
  g.now += RTPReceiver::kHoldBackMaxMs;
  for (uint8_t s = 1; s <= 3; ++s) EXPECT_EQ(ReadOne(g.r).data, Bytes(188, s));
}

TEST(RTPReceiverTest, SequenceOrderTable) {
  struct Case {
    // Below the wrap zone, steps of 0 to 9 follow and 10 does not. From 65530 on to 3 is a step of
    // 9 across zero, but the same number again is refused there.
    uint16_t last, seq;
    bool normal;
  } cases[] = {{65530, 3, true},  {65530, 11, false}, {65530, 65531, true}, {65530, 65530, false},
               {100, 100, true},  {100, 109, true},   {100, 110, false},    {100, 99, false},
               {65524, 65533, true}, {65524, 2, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(RTPReceiver::SequenceFollows(c.last, c.seq), c.normal) << c.last << " -> " << c.seq;
  }
}

TEST(RTPReceiverTest, NewSourceIsTakenOverOnItsFourthPacketInOrder) {
  DebugLines lines;
  Fixture<RTPReceiver> f;
  f.now = 1000;
  for (uint16_t s = 7; s <= 10; ++s) f.SendOnly(Rtp({.seq = s, .ts = 10u * s, .ssrc = 0xABCD}, Bytes(188, 1)));
  // All four are now 1000 ms old, well past the 50 ms limit, so the hold-back plays no part in the
  // reads.
  f.now = 2000;  // every packet is readable
  for (uint16_t s = 7; s <= 10; ++s) {
    // The source is judged when a packet is read, not when it is stored, so it is still 0 although
    // all four are in the ring.
    EXPECT_EQ(f.r.Current().ssrc, 0u) << "before packet " << s;
    EXPECT_EQ(ReadOne(f.r).data.size(), 188u);  // delivered even while abnormal
  }
  EXPECT_EQ(f.r.Current().ssrc, 0xABCDu);
  EXPECT_EQ(f.r.Current().sequence, 10);
  EXPECT_EQ(lines.Count("Vaild SSRC has been changed"), 1);
  EXPECT_EQ(lines.Count("Abnormal Packet received 3 times in a row"), 1);

  // A second source with a gap in its numbers starts over.
  for (uint16_t s : {50, 51, 53, 54, 55}) f.SendOnly(Rtp({.seq = s, .ts = 1, .ssrc = 0x9}, Bytes(188, 1)));
  f.now = 3000;
  // 50, 51, 53 and 54 are four packets, as many as the first source needed, but the jump from 51
  // to 53 keeps the old source until 55 is read.
  for (int i = 0; i < 4; ++i) ReadOne(f.r);
  EXPECT_EQ(f.r.Current().ssrc, 0xABCDu);
  ReadOne(f.r);
  EXPECT_EQ(f.r.Current().ssrc, 0x9u);
}

TEST(RTPReceiverTest, PaddingIsCutAndImpossiblePaddingIsDropped) {
  DebugLines lines;
  Fixture<RTPReceiver> f;
  Bytes padded(188, 0x47);
  // The last byte of the payload is the padding count and includes itself: 192 bytes less 4 leaves
  // 188.
  padded.insert(padded.end(), {0, 0, 0, 4});
  Bytes tooMuch(8, 0x47);
  tooMuch.back() = 200;
  Bytes zeroCount(8, 0x47);
  zeroCount.back() = 0;
  struct Case {
    const char* name;
    Bytes payload;
    size_t delivered;
  } cases[] = {
      {"four bytes of padding", padded, 188},
      {"padding longer than the payload", tooMuch, 0},
      {"padding bit without payload", {}, 0},
      {"padding count of 0", zeroCount, 0},
  };
  uint16_t seq = 1;
  f.now = 1000;
  // The intake stores these whatever their padding is; it is Read that cuts or drops them.
  for (const Case& c : cases) f.SendOnly(Rtp({.padding = 1, .seq = seq++, .ts = 5}, c.payload));
  f.now = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A dropped packet shows as length 0, just as an empty ring does.
    EXPECT_EQ(ReadOne(f.r).data.size(), c.delivered);
  }
  EXPECT_EQ(lines.Count("Padding bit detected.!! Padding size (4)"), 1);
}

TEST(RTPReceiverTest, AddressesAreCheckedAndReadBack) {
  RTPReceiver r;
  MPEGTSReceiver t;
  EXPECT_EQ(r.SetAddress(nullptr, 5000), E_FAIL);
  EXPECT_EQ(r.SetAddress("", 5000), E_FAIL);
  EXPECT_EQ(t.SetAddress(nullptr, 5000), E_FAIL);
  // The MPEG-TS receiver takes an empty address, which the RTP receiver refuses above; null is
  // refused by both.
  EXPECT_EQ(t.SetAddress("", 5000), S_OK);
  // The 17 characters are accepted and cut to 15 without an error, so the caller sees the change
  // only by reading the address back.
  EXPECT_EQ(r.SetAddress("239.255.255.250.9", 5004), S_OK);
  std::string addr;
  int port = 0;
  EXPECT_EQ(r.GetAddress(&addr, nullptr), E_POINTER);
  EXPECT_EQ(r.GetAddress(nullptr, &port), E_POINTER);
  EXPECT_EQ(r.GetAddress(&addr, &port), S_OK);
  EXPECT_EQ(addr, "239.255.255.250");  // at most 15 characters
  EXPECT_EQ(port, 5004);
}

// One writer thread and one reader thread meet only at the ring: every datagram comes out
// whole and in order, none lost while the writer waits for room.
TEST(StreamReceiverThreadsTest, RingHandsEveryDatagramWholeAcrossThreads) {
  MPEGTSReceiver r;
  r.Enable();
  // Four times the ring's 15000 slots, so both indexes wrap several times.
  constexpr uint32_t kCount = 60000;
  std::thread writer([&r] {
    Bytes d(1316);
    for (uint32_t i = 0; i < kCount; ++i) {
      // Each byte depends on the datagram's number and its own position, so a slot mixed from two
      // neighbouring datagrams would show.
      for (size_t p = 0; p < d.size(); ++p) d[p] = p % 188 == 0 ? 0x47 : static_cast<uint8_t>(i + p);
      while (!r.ServiceHandler(d.data(), static_cast<int>(d.size()), false)) std::this_thread::yield();
    }
  });
  Bytes buf(1500);
  uint32_t next = 0;
  bool whole = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (next < kCount && std::chrono::steady_clock::now() < deadline) {
    int len = 0;
    // The MPEG-TS receiver is read without a place for the time stamp, which the interface allows
    // where none is written.
    r.Read(buf.data(), 1500, &len, nullptr);
    if (len == 0) {
      std::this_thread::yield();
      continue;
    }
    for (int p = 1; p < len && whole; ++p) {
      // next is the number of the datagram expected now, so the comparison checks order as well as
      // content. Sync bytes are left out because they do not follow the pattern.
      if (p % 188 != 0 && buf[static_cast<size_t>(p)] != static_cast<uint8_t>(next + static_cast<uint32_t>(p))) whole = false;
    }
    ++next;
  }
  writer.join();
  EXPECT_TRUE(whole);
  EXPECT_EQ(next, kCount);
}

}  // namespace
