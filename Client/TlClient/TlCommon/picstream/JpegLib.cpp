/*
 * Wraps TurboJPEG behind a small codec interface. Decoding reads the header, checks the size,
 * allocates padded rows and sets the result fields only once everything has succeeded; encoding
 * compresses the pixels given beforehand through SetSource and SetSize. The two directions keep
 * separate sizes, so a decode does not disturb a pending encode.
 */
#include "picstream/JpegLib.h"

#include <turbojpeg.h>

#include <cstring>
#include <new>

#include "picstream/PicWire.h"

namespace picstream {
namespace {

// The picture stream's bound on a picture's side: a few hostile bytes whose header claims a
// huge picture must not claim the memory for it.
constexpr int kMaxJpegSide = kMaxSide;

// Bytes that fill a row up to a multiple of 4: width 5 with 3 channels is 15 bytes, rounded up to
// 16, so 1 is returned.
int Padded(int width, int channels) {
  const int row = width * channels;
  return ((row + 3) & ~3) - row;
}

}  // namespace

std::unique_ptr<CJpegLib>* CJpegLib::CreateJpegLib(std::string_view, std::unique_ptr<CJpegLib>* codec) {
  if (codec == nullptr) return codec;
  codec->reset();
  // A failed allocation leaves *codec empty while the returned pointer is still the one passed in,
  // so test *codec, not the return value.
  codec->reset(new (std::nothrow) CIJLJpegLib());
  return codec;
}

CIJLJpegLib::CIJLJpegLib() = default;

CIJLJpegLib::~CIJLJpegLib() {
  // Only the decompressor is released here; a decoded block belongs to the caller of GetBuffer.
  if (tj_ != nullptr) tjDestroy(static_cast<tjhandle>(tj_));
}

JpegSize CIJLJpegLib::SetSize(JpegSize size) {
  width_ = size.cx;
  height_ = size.cy;
  return size;
}

void CIJLJpegLib::SetSource(const uint8_t* pixels) { source_ = pixels; }

void CIJLJpegLib::SetQuality(int quality) { quality_ = quality; }

void PremultiplyAlpha(uint8_t* p, int width, int height, int stride) {
  for (int y = 0; y < height; ++y) {
    uint8_t* px = p + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x, px += 4) {
      const unsigned r = px[0], g = px[1], b = px[2], a = px[3];
      // All four bytes were read first, so swapping px[0] and px[2] cannot overwrite its own
      // input. The shift divides by 256, so 255 at alpha 255 becomes 65026 >> 8 = 254.
      px[0] = static_cast<uint8_t>((b * a + 1) >> 8);
      px[1] = static_cast<uint8_t>((g * a + 1) >> 8);
      px[2] = static_cast<uint8_t>((r * a + 1) >> 8);
    }
  }
}

int CIJLJpegLib::Decode(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length == 0) return 0;
  if (tj_ == nullptr) tj_ = tjInitDecompress();
  auto tj = static_cast<tjhandle>(tj_);
  if (tj == nullptr) return 0;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj, data, length, &w, &h, &subsamp, &colorspace) != 0) return 0;
  if (w < 1 || h < 1 || w > kMaxJpegSide || h > kMaxJpegSide) return 0;
  // Grey and colour pictures come out as blue, green, red; four-component pictures as
  // four bytes a pixel, premultiplied below.
  const bool four = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const int channels = four ? 4 : 3;
  const int pad = Padded(w, channels);
  const int stride = w * channels + pad;
  uint8_t* out = new (std::nothrow) uint8_t[static_cast<size_t>(stride) * h];
  if (out == nullptr) return 0;
  if (tjDecompress2(tj, data, length, out, w, stride, h, four ? TJPF_CMYK : TJPF_BGR, 0) != 0) {
    delete[] out;
    return 0;
  }
  if (four) PremultiplyAlpha(out, w, h, stride);
  channels_ = channels;
  padBytes_ = pad;
  decoded_ = out;
  decodedWidth_ = w;
  decodedHeight_ = h;
  return 1;
}

int CIJLJpegLib::Encode(uint8_t** jpeg, uint32_t* length, JpegSize* size, bool flip) {
  if (jpeg == nullptr || length == nullptr || size == nullptr || source_ == nullptr) return 0;
  if (width_ < 1 || height_ < 1 || width_ > kMaxJpegSide || height_ > kMaxJpegSide) return 0;
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return 0;
  const int stride = width_ * 3 + Padded(width_, 3);
  unsigned char* out = nullptr;
  unsigned long outLen = 0;
  int rc = tjCompress2(tj, source_, width_, stride, height_, TJPF_BGR, &out, &outLen, TJSAMP_420, quality_,
                       flip ? TJFLAG_BOTTOMUP : 0);
  tjDestroy(tj);
  if (rc != 0 || out == nullptr) {
    if (out) tjFree(out);
    return 0;
  }
  // TurboJPEG allocated out, which tjFree must release, while the caller frees with delete[];
  // hence the copy into a block from new.
  uint8_t* copy = new (std::nothrow) uint8_t[outLen];
  if (copy == nullptr) {
    tjFree(out);
    return 0;
  }
  std::memcpy(copy, out, outLen);
  tjFree(out);
  *jpeg = copy;
  *length = static_cast<uint32_t>(outLen);
  *size = {width_, height_};
  return 1;
}

}  // namespace picstream
