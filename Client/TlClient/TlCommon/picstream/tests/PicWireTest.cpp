// The wire format: groups, the frame check, reassembly of both frame kinds (hostile
// headers and fragment orders included) and the stream-control message.
#include <gtest/gtest.h>
#include <picstream/PicWire.h>
#include <platform/Text.h>

#include <cstring>

#include "PicSender.h"

namespace picstream {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(PicWire, GroupOfPort) {
  struct Case {
    unsigned port;
    bool camera;
    const char* group;
  } cases[] = {{5001, false, "235.6.57.10"}, {5001, true, "235.13.57.10"}, {80, false, "235.6.7.89"},
               {60010, false, "235.12.7.19"}, {800, false, "235.6.15.9"},   {7, false, "235.6.7.16"},
               {1234567, false, "235.9.52.76"}};
  for (const Case& c : cases) {
    EXPECT_EQ(GroupAddress(c.port, c.camera), c.group) << c.port;
    EXPECT_EQ(picsender::GroupOf(c.port, c.camera), c.group) << c.port;
  }
}

TEST(PicWire, FrameCheckTableAndRegister) {
  EXPECT_EQ(CrcTableEntry(1), 0xCEA95325u);
  EXPECT_EQ(CrcTableEntry(2), 0x53FBF56Fu);
  EXPECT_EQ(CrcTableEntry(128), 0x952EEF09u);
  EXPECT_EQ(CrcTableEntry(255), 0x19CB4A0Eu);
  Bytes abc{'a', 'b', 'c'};
  EXPECT_EQ(Crc32(abc), 0xB24D6D5Fu);
  abc.insert(abc.end(), {0xB2, 0x4D, 0x6D, 0x5F});
  EXPECT_EQ(Crc32(abc), 0u);
  EXPECT_EQ(picsender::FrameCheck(abc.data(), 3), 0xB24D6D5Fu);
  // Eight bytes a step and the rest one by one: the same register as bit by bit, for
  // every length and start around the step and from a register already running.
  Bytes noise(64);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i * 167 + 13);
  for (size_t at = 0; at < 8; ++at)
    for (size_t n = 0; n + at <= noise.size(); ++n)
      for (uint32_t start : {0u, 0x89ABCDEFu})
        ASSERT_EQ(Crc32(std::span<const uint8_t>(noise).subspan(at, n), start),
                  picsender::FrameCheck(noise.data() + at, n, start))
            << "at " << at << " length " << n;
}

Bytes Bitstream(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

picsender::ZavoFrameInfo Info(uint16_t type = 257, uint16_t id = 5) {
  picsender::ZavoFrameInfo i;
  i.type = type;
  i.width = 64;
  i.height = 32;
  i.frameId = id;
  return i;
}

TEST(PicWire, ZavoFrameReassembles) {
  Bytes frame = picsender::ZavoFrame(Bitstream(20000), Info());
  auto ds = picsender::ZavoDatagrams(frame, 5, 3000);
  ASSERT_GT(ds.size(), 3u);
  ZavoFrameAssembly a;
  EXPECT_EQ(a.First(ds[0]), ZavoFrameAssembly::Result::Pending);
  for (size_t i = 1; i + 1 < ds.size(); ++i) EXPECT_EQ(a.Continue(ds[i]), ZavoFrameAssembly::Result::Pending);
  ASSERT_EQ(a.Continue(ds.back()), ZavoFrameAssembly::Result::Complete);
  ZavoFrame f = a.Take();
  EXPECT_EQ(f.bytes, frame);
  EXPECT_EQ(f.width, 64);
  EXPECT_EQ(f.height, 32);
  EXPECT_EQ(f.frameId, 5);
  EXPECT_EQ(f.bitstreamLength, 20000);
}

// Every bit flipped anywhere in a frame makes the check fail (sampled over the frame).
TEST(PicWire, FlippedBitFailsTheCheck) {
  Bytes frame = picsender::ZavoFrame(Bitstream(300), Info());
  for (size_t byte : {size_t{4}, size_t{12}, size_t{20}, size_t{100}, frame.size() - 1})
    for (int bit = 0; bit < 8; bit += 3) {
      Bytes bad = frame;
      bad[byte] ^= static_cast<uint8_t>(1 << bit);
      ZavoFrameAssembly a;
      auto r = a.First(bad);
      // A flip in the length field makes another frame size: never complete, or refused.
      if (byte >= 4 && byte < 8) {
        EXPECT_NE(r, ZavoFrameAssembly::Result::Complete);
        continue;
      }
      EXPECT_EQ(r, ZavoFrameAssembly::Result::CheckFailed) << byte << ":" << bit;
      EXPECT_NE(a.LastRegister(), 0u);
    }
}

TEST(PicWire, HostileZavoHeadersAreRefused) {
  auto header = [](uint32_t body, uint16_t w, uint16_t h, uint32_t bits) {
    Bytes d(64, 0);
    std::memcpy(d.data(), "KVRZ", 4);
    for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<uint8_t>(body >> (8 * i));
    d[8] = 0x01;
    d[9] = 0x01;
    d[10] = static_cast<uint8_t>(w);
    d[11] = static_cast<uint8_t>(w >> 8);
    d[12] = static_cast<uint8_t>(h);
    d[13] = static_cast<uint8_t>(h >> 8);
    for (int i = 0; i < 4; ++i) d[20 + i] = static_cast<uint8_t>(bits >> (8 * i));
    return d;
  };
  struct Case {
    const char* what;
    Bytes d;
  } cases[] = {
      {"body length wraps with the header", header(0xFFFFFFF0u, 64, 32, 10)},
      {"body length beyond the bound", header(static_cast<uint32_t>(kMaxFrameBytes), 64, 32, 10)},
      {"width 65535", header(1000, 65535, 32, 10)},
      {"height 0", header(1000, 64, 0, 10)},
      {"body shorter than its check", header(2, 64, 32, 0)},
  };
  for (auto& c : cases) {
    ZavoFrameAssembly a;
    EXPECT_EQ(a.First(c.d), ZavoFrameAssembly::Result::Refused) << c.what;
    EXPECT_EQ(a.Continue(Bytes{5, 0, 1, 0, 9, 9}), ZavoFrameAssembly::Result::Skipped) << c.what;
  }
  // A bitstream length past the frame, in a frame whose check is right.
  Bytes frame = picsender::ZavoFrame(Bitstream(100), Info());
  frame[20] = 0xF0;
  frame[21] = 0xFF;
  frame[22] = 0xFF;
  frame[23] = 0xFF;
  const uint32_t crc = picsender::FrameCheck(frame.data(), frame.size() - 4);
  for (int i = 0; i < 4; ++i) frame[frame.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  ZavoFrameAssembly a;
  EXPECT_EQ(a.First(frame), ZavoFrameAssembly::Result::BadLength);
}

TEST(PicWire, FragmentsOutOfOrderAreDropped) {
  Bytes frame = picsender::ZavoFrame(Bitstream(9000), Info(257, 77));
  auto ds = picsender::ZavoDatagrams(frame, 77, 2000);
  ASSERT_GE(ds.size(), 5u);
  struct Case {
    const char* what;
    std::vector<size_t> order;
    bool completes;  // a repeated fragment is dropped alone; a gap loses the frame
  } cases[] = {
      {"skips one", {0, 1, 3, 4}, false},
      {"swapped", {0, 2, 1, 3, 4}, false},
      {"repeated", {0, 1, 1, 2, 3, 4}, true},
  };
  for (auto& c : cases) {
    ZavoFrameAssembly a;
    a.First(ds[0]);
    bool complete = false;
    int outOfOrder = 0;
    for (size_t k = 1; k < c.order.size(); ++k) {
      auto r = a.Continue(ds[c.order[k]]);
      complete = complete || r == ZavoFrameAssembly::Result::Complete;
      outOfOrder += r == ZavoFrameAssembly::Result::OutOfOrder;
    }
    for (size_t k = 5; k < ds.size(); ++k) complete = complete || a.Continue(ds[k]) == ZavoFrameAssembly::Result::Complete;
    EXPECT_EQ(complete, c.completes) << c.what;
    EXPECT_GE(outOfOrder, 1) << c.what;
    // The next first datagram starts again and completes.
    a.First(ds[0]);
    ZavoFrameAssembly::Result r{};
    for (size_t k = 1; k < ds.size(); ++k) r = a.Continue(ds[k]);
    EXPECT_EQ(r, ZavoFrameAssembly::Result::Complete) << c.what;
  }
  // Another frame's id is out of order too.
  ZavoFrameAssembly a;
  a.First(ds[0]);
  Bytes other = ds[1];
  other[0] = 78;
  EXPECT_EQ(a.Continue(other), ZavoFrameAssembly::Result::OutOfOrder);
}

TEST(PicWire, JpegFrames) {
  auto add = [](JpegFrameAssembly& a, const picsender::Datagrams& ds) {
    JpegFrameAssembly::Result r{};
    for (auto& d : ds) r = a.Add(d);
    return r;
  };
  // 10241 bytes in all: one full datagram and one of 1 byte.
  Bytes jpeg(10221, 0x5A);
  auto ds = picsender::JpegDatagrams(jpeg, 8, 8);
  ASSERT_EQ(ds.size(), 2u);
  ASSERT_EQ(ds[1].size(), 1u);
  JpegFrameAssembly a;
  ASSERT_EQ(add(a, ds), JpegFrameAssembly::Result::Complete);
  EXPECT_EQ(Bytes(a.Jpeg().begin(), a.Jpeg().end()), jpeg);
  // 10240 bytes or less in all is never shown.
  for (size_t n : {size_t{100}, size_t{10220}}) {
    JpegFrameAssembly b;
    EXPECT_NE(add(b, picsender::JpegDatagrams(Bytes(n, 1), 8, 8)), JpegFrameAssembly::Result::Complete) << n;
  }
  // Hostile lengths in a full first datagram: 100, and one that wraps with the header.
  for (uint32_t len : {100u, 0xFFFFFFF0u, 0xFFFFFFECu, static_cast<uint32_t>(kMaxFrameBytes)}) {
    Bytes first = ds[0];
    for (int i = 0; i < 4; ++i) first[16 + i] = static_cast<uint8_t>(len >> (8 * i));
    JpegFrameAssembly b;
    EXPECT_EQ(b.Add(first), JpegFrameAssembly::Result::Refused) << len;
    EXPECT_EQ(b.Add(Bytes(10240, 0)), JpegFrameAssembly::Result::Pending) << len;
    EXPECT_EQ(b.Add(Bytes(5, 0)), JpegFrameAssembly::Result::Dropped) << len;
  }
  // More full datagrams than announced: abandoned.
  Bytes big(30000, 1);
  auto more = picsender::JpegDatagrams(big, 8, 8);
  JpegFrameAssembly c;
  c.Add(more[0]);
  c.Add(more[1]);
  EXPECT_EQ(c.Add(Bytes(10240, 0)), JpegFrameAssembly::Result::Abandoned);
  // A last datagram longer than the rest of the frame: dropped.
  JpegFrameAssembly d;
  d.Add(more[0]);
  d.Add(more[1]);
  EXPECT_EQ(d.Add(Bytes(more[2].size() + 1, 0)), JpegFrameAssembly::Result::Dropped);
}

TEST(PicWire, StreamControlMessage) {
  std::array<uint8_t, 6> node{2, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  Bytes m = BuildStreamCtrl(node, 0x0123456789ABCDEFull, "VMID_NULL", 5001, -1);
  ASSERT_GE(m.size(), 24u);
  EXPECT_EQ(std::memcmp(m.data(), "QRTA", 4), 0);
  EXPECT_EQ(m[4], 2);
  EXPECT_EQ(m[5], 0);
  EXPECT_EQ(Bytes(m.begin() + 6, m.begin() + 12), Bytes(node.begin(), node.end()));
  EXPECT_EQ(m[12] | (m[13] << 8), 0x7007);
  const size_t body = m[14] | (m[15] << 8);
  EXPECT_EQ(body + 24, m.size());
  EXPECT_EQ(m[16] | (m[17] << 8) | (m[18] << 16) | (uint32_t{m[19]} << 24), 0x01234567u);
  EXPECT_EQ(m[20] | (m[21] << 8) | (m[22] << 16) | (uint32_t{m[23]} << 24), 0x89ABCDEFu);
  EXPECT_EQ(m[m.size() - 1], 0);
  EXPECT_EQ(m[m.size() - 2], 0);
  std::string text = plat::Utf16LeToUtf8(m.data() + 24, body - 2);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><quorvel>  <object name=\"Stream Control\">    <attribute "
            "type=\"string\" name=\"vmid\">VMID_NULL</attribute>    <attribute type=\"integer\" "
            "name=\"streamport\">5001</attribute>    <attribute type=\"integer\" "
            "name=\"delayfactor\">-1</attribute>  </object></quorvel>\n");
  // A VMID with markup stays text, and a huge one is cut to fit the 4096-byte datagram.
  EXPECT_NE(StreamCtrlBody("a<b>&", 1, 2).find(">a&lt;b&gt;&amp;<"), std::string::npos);
  Bytes huge = BuildStreamCtrl(node, 0, std::string(5000, 'x') + "&&&", 1, 2);
  EXPECT_LE(huge.size(), kStreamCtrlBuffer);
  EXPECT_NE(plat::Utf16LeToUtf8(huge.data() + 24, huge.size() - 26).find("</quorvel>"), std::string::npos);
}

}  // namespace
}  // namespace picstream
