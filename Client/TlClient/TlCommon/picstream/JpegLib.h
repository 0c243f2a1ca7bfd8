#pragma once
// The player's JPEG codec: decode a JPEG in memory into raw pixels (rows of width x
// channels bytes padded to a multiple of 4), or encode 24-bit pixels into a JPEG.
#include <cstdint>
#include <memory>
#include <string_view>

namespace picstream {

struct JpegSize {
  int32_t cx = 0;
  int32_t cy = 0;
};

class CJpegLib {
 public:
  virtual ~CJpegLib() = default;
  virtual JpegSize SetSize(JpegSize size) = 0;
  // Rows of width x 3 bytes (blue, green, red) padded to a multiple of 4; not owned.
  virtual void SetSource(const uint8_t* pixels) = 0;
  virtual void SetQuality(int quality) = 0;
  // 1 when encoded, 0 on failure; *jpeg is the caller's to free with delete[].
  virtual int Encode(uint8_t** jpeg, uint32_t* length, JpegSize* size, bool flip) = 0;
  // The decoded pixels; the caller takes them and frees them with delete[].
  virtual uint8_t* GetBuffer() = 0;
  virtual JpegSize GetSize() = 0;
  virtual int GetChannels() = 0;
  virtual int GetPadBytes() = 0;
  // 1 when decoded, 0 on any failure (the decoded fields keep their earlier values).
  virtual int Decode(const uint8_t* data, uint32_t length) = 0;

  // Every name gives the one codec there is.
  static std::unique_ptr<CJpegLib>* CreateJpegLib(std::string_view name, std::unique_ptr<CJpegLib>* codec);
};

class CIJLJpegLib : public CJpegLib {
 public:
  CIJLJpegLib();
  ~CIJLJpegLib() override;
  JpegSize SetSize(JpegSize size) override;
  void SetSource(const uint8_t* pixels) override;
  void SetQuality(int quality) override;
  int Encode(uint8_t** jpeg, uint32_t* length, JpegSize* size, bool flip) override;
  uint8_t* GetBuffer() override { return decoded_; }
  JpegSize GetSize() override { return {decodedWidth_, decodedHeight_}; }
  int GetChannels() override { return channels_; }
  int GetPadBytes() override { return padBytes_; }
  int Decode(const uint8_t* data, uint32_t length) override;

 private:
  int32_t width_ = 0, height_ = 0;
  const uint8_t* source_ = nullptr;
  int32_t quality_ = 90;
  uint8_t* decoded_ = nullptr;
  int32_t decodedWidth_ = 0, decodedHeight_ = 0;
  int32_t channels_ = 3;
  int32_t padBytes_ = 0;
  void* tj_ = nullptr;  // decompressor, made once per codec
};

// Premultiplies R, G, B, A pixels by alpha and swaps red and blue (B', G', R', A).
void PremultiplyAlpha(uint8_t* pixels, int width, int height, int stride);

}  // namespace picstream
