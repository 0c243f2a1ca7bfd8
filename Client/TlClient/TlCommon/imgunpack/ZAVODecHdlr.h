#pragma once
// The one way into the picture-stream decoder: a handle that owns a decoder and its
// output buffers, decodes one access unit per call and keeps the failure counters
// that the receiver watches.
#include <cstdint>
#include <memory>
#include <vector>

namespace zavo {
struct DecoderContext;
}

// Width and height of the BGR conversion, and its buffer.
struct ConversionContext {
  int32_t width = 0;
  int32_t height = 0;
  std::unique_ptr<uint8_t[]> buffer;
};

class CZAVODecHdlr {
 public:
  CZAVODecHdlr();
  ~CZAVODecHdlr();
  // A handle owns its buffers; the system never copies one.
  CZAVODecHdlr(const CZAVODecHdlr&) = delete;
  CZAVODecHdlr& operator=(const CZAVODecHdlr&) = delete;

  // 0, or -1 when memory runs out.
  int32_t InitDecoder(int32_t width, int32_t height, int32_t nWidthMax, int32_t nHeightMax);
  // The decoded picture (Y, U, V planes) or, with toBGR, its BGR rows; null on failure.
  // decodeTime and convTime accumulate milliseconds.
  uint8_t* DecodePicture(const uint8_t* data, const int32_t* length, int32_t width, int32_t height, int32_t,
                         int32_t, uint32_t& decodeTime, uint32_t& convTime, bool toBGR);
  uint8_t* tl_conv_yuv_to_bgr(const uint8_t* picture, int32_t width, int32_t height);
  // Macroblocks (16 x 16, row by row, `cols` a row) in which the output buffer `picture`
  // may differ from the output buffer `previous`; false when that is not known.
  bool ChangedBlocks(const uint8_t* picture, const uint8_t* previous, std::vector<uint8_t>& changed, int& cols,
                     int& rows) const;
  int32_t Release();

  bool initialised = false;
  int32_t width = 0, height = 0;
  int32_t maxWidth = 0, maxHeight = 0;
  std::unique_ptr<zavo::DecoderContext> decoder;
  std::unique_ptr<ConversionContext> conversion;
  const uint8_t* lastData = nullptr;
  const int32_t* lastLength = nullptr;
  bool firstBufferNext = true;
  uint8_t* outputA = nullptr;
  uint8_t* outputB = nullptr;
  int32_t m_nDecodeFailureSeq = 0;
  uint32_t firstFailureTick = 0;
  uint32_t decodeFaults = 0;
  uint32_t convertFaults = 0;
  // Bytes of each of the three buffers.
  size_t bufferSize = 0;

 private:
  struct AlignedFree {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, AlignedFree> ownA_, ownB_;
};
