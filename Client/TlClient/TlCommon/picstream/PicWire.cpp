/*
 * Holds the wire rules of the picture stream: telling datagrams apart, deriving the multicast
 * group, gathering datagrams into ZAVO or JPEG frames and building the stream control datagram. A
 * ZAVO frame begins with First, grows through Continue and ends in Finish, which checks it and
 * leaves it for Take. A JPEG frame goes through Add alone and is read through Jpeg. Each assembler
 * gathers one frame at a time, and frame lengths from the wire are bounded before memory is
 * claimed.
 */
#include "picstream/PicWire.h"

#include <platform/Bytes.h>
#include <platform/Text.h>

#include <cstring>
#include <string_view>

namespace picstream {
namespace {

// t[0] is the byte table; t[k][i] is the register after byte i and k zero bytes, so
// that eight bytes are taken in one step.
struct CrcTable {
  uint32_t t[8][256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0xCEA95325u : r << 1;
      t[0][i] = r;
    }
    for (int k = 1; k < 8; ++k)
      for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  }
};

// Big-endian, because the register takes the earliest byte at its top.
inline uint32_t Big32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Built once per process, before the first use, by whichever thread comes first.
const CrcTable& Table() {
  static const CrcTable t;
  return t;
}

bool StartsWith(std::span<const uint8_t> d, const char (&magic)[5]) {
  return d.size() >= 4 && std::memcmp(d.data(), magic, 4) == 0;
}

// The VMID goes into XML text: markup characters are written as entities.
std::string XmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Magic MagicOf(std::span<const uint8_t> d) {
  // Below 20 bytes nothing is recognised, which lets IsZavoFirst index bytes 8 and 9 without a
  // check of its own.
  if (d.size() < 20) return Magic::None;
  if (StartsWith(d, "KVRZ")) return Magic::Zavo;
  if (StartsWith(d, "KVRP")) return Magic::Jpeg;
  return Magic::None;
}

std::string GroupAddress(unsigned port, bool ipCamera) {
  std::string digits = std::to_string(port);
  // The digits are split in pairs from the right: port 12345 gives 1, 23 and 45, which become 7,
  // 30 and 54 in the address, or 14, 30 and 54 with ipCamera. Missing leading digits count as 0.
  if (digits.size() > 5) digits = digits.substr(digits.size() - 5);
  auto num = [](std::string_view s) { return s.empty() ? 0 : std::stoi(std::string(s)); };
  int a = 0, b = 0, c = 0;
  std::string_view d = digits;
  switch (d.size()) {
    case 5: a = num(d.substr(0, 1)); b = num(d.substr(1, 2)); c = num(d.substr(3, 2)); break;
    case 4: b = num(d.substr(0, 2)); c = num(d.substr(2, 2)); break;
    case 3: b = num(d.substr(0, 1)); c = num(d.substr(1, 2)); break;
    default: c = num(d); break;
  }
  return "235." + std::to_string((a + (ipCamera ? 13 : 6)) % 250) + "." + std::to_string((b + 7) % 250) + "." +
         std::to_string((c + 9) % 250);
}

uint32_t CrcTableEntry(int i) { return Table().t[0][i & 0xFF]; }

// r is the register to start from, and no final inversion follows, so a long input can be taken in
// pieces by passing each result on. An empty span returns r unchanged.
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t r) {
  const auto& t = Table().t;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    const uint32_t hi = r ^ Big32(p), lo = Big32(p + 4);
    // The first of the eight bytes has seven more behind it and so uses t[7], the last uses t[0];
    // the byte loop below takes the remaining 0 to 7 bytes.
    r = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFF] ^ t[5][(hi >> 8) & 0xFF] ^ t[4][hi & 0xFF] ^ t[3][lo >> 24] ^
        t[2][(lo >> 16) & 0xFF] ^ t[1][(lo >> 8) & 0xFF] ^ t[0][lo & 0xFF];
  }
  for (; n > 0; --n, ++p) r = (r << 8) ^ t[0][((r >> 24) ^ *p) & 0xFF];
  return r;
}

bool ReadZavoHeader(std::span<const uint8_t> d, ZavoHeader* h) {
  if (d.size() < kZavoHeader || h == nullptr) return false;
  plat::ByteReader r(d.data(), d.size());
  // The magic is skipped, not checked, so it must be tested beforehand; the order of the reads is
  // the wire layout.
  r.skip(4);
  h->bodyLength = r.u32();
  h->pictureType = r.u16();
  h->width = r.u16();
  h->height = r.u16();
  h->intraCount = r.u16();
  h->predictedCount = r.u16();
  h->frameId = r.u16();
  h->bitstreamLength = r.u32();
  return r.ok();
}

bool IsZavoFirst(std::span<const uint8_t> d) {
  if (MagicOf(d) != Magic::Zavo) return false;
  uint16_t type = static_cast<uint16_t>(d[8] | (d[9] << 8));
  return type == kTypeIntra || type == kTypePredicted;
}

// --- ZAVO frames ------------------------------------------------------------------------

void ZavoFrameAssembly::Reset() {
  // done_ and register_ are left alone, so a frame stays ready for Take after Finish has reset the
  // rest.
  buf_.clear();
  buf_.shrink_to_fit();
  total_ = gathered_ = 0;
  active_ = false;
  lastFragment_ = 0;
}

// Type of a frame begun but not filled, otherwise 0. Ask before First, which discards that frame.
uint16_t ZavoFrameAssembly::IncompleteType() const {
  return active_ && gathered_ < total_ ? head_.pictureType : 0;
}

ZavoFrameAssembly::Result ZavoFrameAssembly::First(std::span<const uint8_t> d) {
  Reset();
  ZavoHeader h;
  if (!ReadZavoHeader(d, &h)) return Result::Refused;
  // The sum is taken in 64 bits: a body length near 2^32 must not wrap to a small frame.
  const uint64_t total = uint64_t{h.bodyLength} + kZavoHeader;
  // At least 4 body bytes are needed, since the frame ends with its check.
  if (h.bodyLength < 4 || total > kMaxFrameBytes || h.width < 1 || h.height < 1 || h.width > kMaxSide ||
      h.height > kMaxSide)
    return Result::Refused;
  try {
    buf_.reserve(static_cast<size_t>(total));
  } catch (const std::bad_alloc&) {
    return Result::Refused;
  }
  head_ = h;
  total_ = total;
  gathered_ = 0;
  lastFragment_ = 0;
  active_ = true;
  if (d.size() <= total_) {
    buf_.insert(buf_.end(), d.begin(), d.end());
    gathered_ = d.size();
  }
  // A small frame may fit its first datagram, so completion is tested at once.
  return Finish();
}

ZavoFrameAssembly::Result ZavoFrameAssembly::Continue(std::span<const uint8_t> d) {
  if (!active_ || d.size() < kFragmentHeader) return Result::Skipped;
  const uint16_t id = static_cast<uint16_t>(d[0] | (d[1] << 8));
  const uint16_t frag = static_cast<uint16_t>(d[2] | (d[3] << 8));
  // Fragments count from 1 and only the next one is accepted: after 1, both a repeated 1 and an
  // early 3 are refused, while 2 still continues the frame. The cast lets 65535 be followed by 0.
  if (id != head_.frameId || frag != static_cast<uint16_t>(lastFragment_ + 1)) return Result::OutOfOrder;
  lastFragment_ = frag;
  const size_t n = d.size() - kFragmentHeader;
  if (gathered_ + n > total_) return Result::Skipped;
  buf_.insert(buf_.end(), d.begin() + kFragmentHeader, d.end());
  gathered_ += n;
  return Finish();
}

ZavoFrameAssembly::Result ZavoFrameAssembly::Finish() {
  if (gathered_ <= 4 || gathered_ != total_) return Result::Pending;
  active_ = false;
  // The sum runs over the frame with its own big-endian check at the end, which brings an intact
  // frame's register to 0.
  register_ = Crc32(buf_);
  if (register_ != 0) {
    Reset();
    return Result::CheckFailed;
  }
  // The bitstream must lie between the header and the check.
  if (uint64_t{head_.bitstreamLength} + kZavoHeader + 4 > total_) {
    Reset();
    return Result::BadLength;
  }
  done_.bytes = std::move(buf_);
  done_.width = head_.width;
  done_.height = head_.height;
  done_.pictureType = head_.pictureType;
  done_.frameId = head_.frameId;
  done_.bitstreamLength = static_cast<int32_t>(head_.bitstreamLength);
  Reset();
  return Result::Complete;
}

// Moves the frame out, so take it once for each Complete and before the next frame completes.
ZavoFrame ZavoFrameAssembly::Take() { return std::move(done_); }

// --- JPEG frames ------------------------------------------------------------------------

void JpegFrameAssembly::Reset() {
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = total_ = 0;
  complete_ = false;
}

std::span<const uint8_t> JpegFrameAssembly::Jpeg() const {
  // The span points into buf_ and is void after the next Add or Reset.
  if (!complete_ || buf_.size() < kJpegHeader) return {};
  return std::span<const uint8_t>(buf_).subspan(kJpegHeader);
}

JpegFrameAssembly::Result JpegFrameAssembly::Add(std::span<const uint8_t> d) {
  if (complete_) Reset();
  const size_t len = d.size();
  // A full-size datagram with the magic starts a new frame even in the middle of another.
  if (len == kJpegChunk && MagicOf(d) == Magic::Jpeg) {
    Reset();
    plat::ByteReader r(d.data(), d.size());
    r.seek(16);
    const uint64_t total = uint64_t{r.u32()} + kJpegHeader;
    // The first datagram is copied whole, so the frame must be longer than it (a shorter
    // one can never be shown); the upper bound keeps a header from claiming the memory.
    if (total <= kJpegChunk || total > kMaxFrameBytes) return Result::Refused;
    try {
      buf_.resize(static_cast<size_t>(total));
    } catch (const std::bad_alloc&) {
      return Result::Refused;
    }
    total_ = static_cast<size_t>(total);
    std::memcpy(buf_.data(), d.data(), kJpegChunk);
    pos_ = kJpegChunk;
    return Result::Pending;
  }
  if (len == kJpegChunk) {
    if (buf_.empty() || pos_ == 0) return Result::Pending;
    if (total_ < pos_ + kJpegChunk) {
      Reset();
      return Result::Abandoned;
    }
    std::memcpy(buf_.data() + pos_, d.data(), kJpegChunk);
    pos_ += kJpegChunk;
    return Result::Pending;
  }
  // The last, shorter datagram ends the frame either way.
  const bool inProgress = !buf_.empty() && pos_ > 0;
  if (inProgress && pos_ + len <= total_) std::memcpy(buf_.data() + pos_, d.data(), len);
  // pos_ advances even when nothing was copied. Chunks carry no number, so a lost one shows only
  // here, as pos_ differing from total_, and the frame is dropped.
  pos_ += len;
  if (inProgress && pos_ == total_) {
    complete_ = true;
    return Result::Complete;
  }
  Reset();
  return Result::Dropped;
}

// --- stream control ---------------------------------------------------------------------

std::string StreamCtrlBody(std::string_view vmid, unsigned streamPort, int delayFactor) {
  std::string v = XmlText(vmid);
  auto build = [&](const std::string& id) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><quorvel>  <object name=\"Stream Control\">    <attribute "
           "type=\"string\" name=\"vmid\">" +
           id + "</attribute>    <attribute type=\"integer\" name=\"streamport\">" + std::to_string(streamPort) +
           "</attribute>    <attribute type=\"integer\" name=\"delayfactor\">" + std::to_string(delayFactor) +
           "</attribute>  </object></quorvel>\n";
  };
  std::string body = build(v);
  // The whole datagram fits 4096 bytes: a long VMID is cut (never inside an entity or a
  // surrogate pair) until the body and its terminating zero fit.
  const size_t maxUnits = (kStreamCtrlBuffer - 24) / 2 - 1;
  // For 4096 bytes the limit is (4096 - 24) / 2 - 1 = 2035 units. Each pass drops one unit; if
  // that takes the semicolon off an entity, the cut goes back to its ampersand and removes it
  // whole.
  while (plat::Utf16Units(body) > maxUnits && !v.empty()) {
    size_t units = plat::Utf16Units(v);
    v = plat::TruncateUtf16Units(v, units - 1);
    size_t amp = v.rfind('&');
    if (amp != std::string::npos && v.find(';', amp) == std::string::npos) v.resize(amp);
    body = build(v);
  }
  return body;
}

std::vector<uint8_t> BuildStreamCtrl(const std::array<uint8_t, 6>& nodeId, uint64_t localFileTime,
                                     std::string_view vmid, unsigned streamPort, int delayFactor) {
  std::vector<uint8_t> body = plat::Utf8ToUtf16Le(StreamCtrlBody(vmid, streamPort, delayFactor));
  // The terminating UTF-16 zero takes two bytes and counts in the length field.
  body.push_back(0);
  body.push_back(0);
  plat::ByteWriter w(24 + body.size());
  // The fields before the body add up to 4 + 1 + 1 + 6 + 2 + 2 + 4 + 4 = 24 bytes, the same 24
  // that StreamCtrlBody sets aside. The file time goes out high half first.
  w.bytes("QRTA");
  w.u8(2);
  w.u8(0);
  w.bytes(nodeId.data(), nodeId.size());
  w.u16(kStreamCtrlId);
  w.u16(static_cast<uint16_t>(body.size()));
  w.u32(static_cast<uint32_t>(localFileTime >> 32));
  w.u32(static_cast<uint32_t>(localFileTime));
  w.bytes(body.data(), body.size());
  return w.take();
}

}  // namespace picstream
