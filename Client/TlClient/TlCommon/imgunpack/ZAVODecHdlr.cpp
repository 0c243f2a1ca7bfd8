/*
 * Wraps the decoder in a handle that owns two output buffers and one BGR buffer. InitDecoder must
 * succeed before DecodePicture, which writes to the two outputs in turn and can convert the result
 * to BGR. Because of the turns, ChangedBlocks can compare a picture with the one before it.
 * Failures are counted in public fields, and Release frees everything and puts the handle out of
 * use until the next InitDecoder.
 */
#include "ZAVODecHdlr.h"

#include <platform/DebugOut.h>
#include <platform/Time.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "ColorConvert.h"
#include "ZavoDecoder.h"

namespace {

constexpr size_t kMinBufferSize = 8000000;  // every buffer holds at least this much
constexpr uint64_t kMaxBufferSize = uint64_t{1} << 31;

// The memory is not cleared, and null means failure. It comes from posix_memalign, so AlignedFree
// returns it with free, not delete.
uint8_t* AlignedAlloc(size_t n) {
  void* p = nullptr;
  if (posix_memalign(&p, 16, n) != 0) return nullptr;
  return static_cast<uint8_t*>(p);
}

void OutOfMemory(int line) {
  plat::DebugPrintf("\n %s()-#%d: Error, out of memory \r\n", "CZAVODecHdlr::InitDecoder", line);
}

}  // namespace

void CZAVODecHdlr::AlignedFree::operator()(uint8_t* p) const { std::free(p); }

CZAVODecHdlr::CZAVODecHdlr() = default;

CZAVODecHdlr::~CZAVODecHdlr() { Release(); }

int32_t CZAVODecHdlr::InitDecoder(int32_t w, int32_t h, int32_t nWidthMax, int32_t nHeightMax) {
  m_nDecodeFailureSeq = 0;
  firstFailureTick = 0;
  decodeFaults = 0;
  convertFaults = 0;
  width = w;
  height = h;
  maxWidth = nWidthMax;
  maxHeight = nHeightMax;

  // Sized for the largest picture; the picture size itself must fit too, since the
  // conversion works on it.
  auto area = [](int32_t a, int32_t b) { return static_cast<uint64_t>(std::max(a, 0)) * static_cast<uint64_t>(std::max(b, 0)); };
  // Four bytes a pixel cover both the three planes and the padded BGR rows. 1920 x 1080 needs
  // 8294400 bytes, while 1280 x 720 needs 3686400 and gets the minimum. Negative sizes count as 0,
  // and the 64-bit product cannot wrap even for the largest int32_t sizes.
  const uint64_t want = std::max({uint64_t{kMinBufferSize}, area(nWidthMax, nHeightMax) * 4, area(w, h) * 4});
  plat::DebugPrintf("\n %s()-#%d: Now initializing ZAVO DECODER ( nWidthMax = %d, nHeightMax = %d \r\n",
                    "CZAVODecHdlr::InitDecoder", 65, nWidthMax, nHeightMax);
  if (want > kMaxBufferSize) {
    OutOfMemory(90);
    return -1;
  }
  const size_t size = static_cast<size_t>(want);
  // Stays 0 until all three buffers exist, so after a failed allocation tl_conv_yuv_to_bgr refuses
  // every picture.
  bufferSize = 0;

  conversion.reset(new (std::nothrow) ConversionContext);
  if (!conversion) {
    OutOfMemory(90);
    return -1;
  }
  conversion->width = w;
  conversion->height = h;
  conversion->buffer.reset(new (std::nothrow) uint8_t[size]);
  if (!conversion->buffer) {
    OutOfMemory(103);
    return -1;
  }
  // A new decoder also starts without records of what earlier output buffers held, which would be
  // wrong for the new ones.
  if (zavo::create_decoder(decoder) != zavo::kDecodeOk) {
    OutOfMemory(117);
    return -1;
  }
  // The output buffers are the handle's own and callers only read them.
  decoder->keepOutputs = true;
  ownA_.reset(AlignedAlloc(size));
  outputA = ownA_.get();
  if (!outputA) {
    OutOfMemory(130);
    return -1;
  }
  ownB_.reset(AlignedAlloc(size));
  outputB = ownB_.get();
  if (!outputB) {
    OutOfMemory(137);
    return -1;
  }
  bufferSize = size;
  initialised = true;
  plat::DebugPrintf("\n %s()-#%d: Initialized OK \r\n", "CZAVODecHdlr::InitDecoder", 142);
  return 0;
}

uint8_t* CZAVODecHdlr::DecodePicture(const uint8_t* data, const int32_t* length, int32_t w, int32_t h, int32_t,
                                     int32_t, uint32_t& decodeTime, uint32_t& convTime, bool toBGR) {
  if (w > maxWidth || h > maxHeight || !initialised || !decoder || !length) return nullptr;
  uint8_t* out = firstBufferNext ? outputA : outputB;
  // The turn passes on failure too: after one failed call the next call writes to the buffer of
  // the last good picture.
  firstBufferNext = !firstBufferNext;
  lastData = data;
  lastLength = length;

  const uint32_t start = plat::TickCount();
  const int32_t rc = zavo::decode_picture(decoder.get(), data, *length, out, bufferSize);
  // Added to the caller's total, for failed calls as well.
  decodeTime += plat::TickCount() - start;

  if (rc == zavo::kDecodeOk) {
    m_nDecodeFailureSeq = 0;
    firstFailureTick = 0;
    decodeFaults = 0;
    if (!toBGR) return out;
    const uint32_t convStart = plat::TickCount();
    zavo::yuv444_to_bgr24(conversion->buffer.get(), out, width, height);
    convTime += plat::TickCount() - convStart;
    return conversion->buffer.get();
  }
  plat::DebugPrintf("\n %s()-#%d: decode_picture() is Failed, Rtn #%d, nSeq = %d \r\n", "CZAVODecHdlr::DecodePicture",
                    293, rc, m_nDecodeFailureSeq);
  ++m_nDecodeFailureSeq;
  // Keeps the time of the first failure in a run; 0 means no run is going on, and a success sets
  // it back.
  if (firstFailureTick == 0) firstFailureTick = plat::TickCount();
  return nullptr;
}

uint8_t* CZAVODecHdlr::tl_conv_yuv_to_bgr(const uint8_t* picture, int32_t w, int32_t h) {
  if (!conversion || !conversion->buffer) return nullptr;
  // A picture that does not fit the conversion buffer is refused, not converted.
  if (!picture || w <= 0 || h <= 0 || zavo::Bgr24Stride(w) * static_cast<uint64_t>(h) > bufferSize) {
    TL_DBG("ZAVO, refuse conversion of a %dx%d picture", w, h);
    // The buffer is still returned, with its earlier contents, so only this counter tells a
    // refusal from a conversion.
    ++convertFaults;
    return conversion->buffer.get();
  }
  zavo::yuv444_to_bgr24(conversion->buffer.get(), picture, w, h);
  convertFaults = 0;
  return conversion->buffer.get();
}

bool CZAVODecHdlr::ChangedBlocks(const uint8_t* picture, const uint8_t* previous, std::vector<uint8_t>& changed,
                                 int& cols, int& rows) const {
  return decoder && zavo::output_difference(decoder.get(), picture, previous, changed, cols, rows);
}

// Can be called repeatedly, and the destructor calls it too. Pointers handed out by DecodePicture
// are invalid afterwards.
int32_t CZAVODecHdlr::Release() {
  ownA_.reset();
  ownB_.reset();
  outputA = outputB = nullptr;
  zavo::free_decoder(decoder);
  conversion.reset();
  initialised = false;
  bufferSize = 0;
  return 1;
}
