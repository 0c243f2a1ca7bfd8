// Datagrams of a network stream are outside input: whatever arrives, the intake and the
// reads never step outside a slot or the caller's buffer, and what a read hands out is a
// datagram (or RTP payload) as it was stored.
//
// Input: a list of records. Each record: one control byte, a two-byte length, the bytes.
// Control bits: 0x01 RTP receiver (else MPEG-TS), 0x02 read after the datagram,
// 0x04 flush first, 0x08 a small read buffer, bits 4-7 advance the arrival clock (x 256 ms).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "packetintake/StreamReceiver.h"
#include "platform/DebugOut.h"

namespace {

uint32_t g_now = 1;

struct Receivers {
  MPEGTSReceiver ts{[] { return g_now; }};
  RTPReceiver rtp{[] { return g_now; }};
  Receivers() {
    ts.Enable();
    rtp.Enable();
  }
};

void ReadSome(IStreamReceiver& r, bool rtp, int dstSize) {
  // Exactly the size asked for, so that a write past it is caught.
  std::vector<uint8_t> dst(static_cast<size_t>(dstSize));
  int len = 0;
  int64_t ts = 0;
  HRESULT hr = r.Read(dst.data(), dstSize, &len, &ts);
  if (FAILED(hr) || len < 0 || len > dstSize) abort();
  if (!rtp && len % MPEGTSReceiver::kTsPacket != 0) abort();
  if (!rtp) {
    for (int off = 0; off < len; off += MPEGTSReceiver::kTsPacket) {
      if (dst[static_cast<size_t>(off)] != MPEGTSReceiver::kSyncByte) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (plat::SetDebugEnabled(false), true);
  (void)quiet;
  // The rings are large: one pair serves every input.
  static Receivers* receivers = new Receivers();
  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t control = data[pos];
    size_t len = static_cast<size_t>(data[pos + 1]) | (static_cast<size_t>(data[pos + 2]) << 8);
    pos += 3;
    if (len > size - pos) len = size - pos;
    // The datagram in a buffer of its own size, as the listener hands it.
    std::vector<uint8_t> datagram(data + pos, data + pos + len);
    pos += len;
    bool rtp = (control & 0x01) != 0;
    IStreamReceiver& r = rtp ? static_cast<IStreamReceiver&>(receivers->rtp) : receivers->ts;
    RtpService& intake = rtp ? static_cast<RtpService&>(receivers->rtp) : receivers->ts;
    g_now += static_cast<uint32_t>(control >> 4) * 256;
    if ((control & 0x04) != 0) r.Flush();
    intake.ServiceHandler(datagram.empty() ? nullptr : datagram.data(), static_cast<int>(datagram.size()), false);
    if ((control & 0x02) != 0) ReadSome(r, rtp, (control & 0x08) != 0 ? 200 : StreamReceiverBase::kMaxDatagram);
  }
  return 0;
}
