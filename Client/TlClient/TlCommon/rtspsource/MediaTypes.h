#pragma once
// What stands between a session's subsession and an output pad: the codec's four-character
// code, the configuration bytes a decoder needs before the first frame, and the media type
// (major type, subtype, format block) derived from the session description.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rtspsource {

struct Guid {
  uint32_t d1 = 0;
  uint16_t d2 = 0;
  uint16_t d3 = 0;
  std::array<uint8_t, 8> d4{};
  bool operator==(const Guid&) const = default;
  // {XXXXXXXX-0000-0010-8000-00AA00389B71}: the media subtype of a four-character code or tag.
  static Guid FromFourcc(uint32_t first);
  std::string Text() const;  // "{...}" in upper case
};

// A four-character code as its bytes read in order ("h264" -> 'h' in the low byte).
constexpr uint32_t Fourcc(const char (&c)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(c[0])) | (static_cast<uint32_t>(static_cast<uint8_t>(c[1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c[3])) << 24);
}

namespace guids {
extern const Guid kNull;
extern const Guid kMediaTypeVideo;
extern const Guid kMediaTypeAudio;
extern const Guid kMediaTypeStream;
extern const Guid kSubtypeH264;
extern const Guid kSubtypeMpeg2Transport;
extern const Guid kSubtypeMpeg2Video;
extern const Guid kFormatWaveFormatEx;
extern const Guid kFormatVideoInfo2;
extern const Guid kFormatVorbis2;
extern const Guid kSubtypeVorbis2;
}  // namespace guids

// One audio or video subsession as the session description gives it.
struct SubsessionInfo {
  std::string medium;     // "audio", "video", ...
  std::string codecName;  // of the rtpmap, as written (upper case by convention)
  int payloadFormat = 0;
  unsigned timestampFrequency = 0;
  unsigned channels = 1;
  unsigned width = 0;
  unsigned height = 0;
  unsigned frameRate = 0;
  std::map<std::string, std::string> fmtp;  // parameter names in lower case
  std::string control;                      // a=control, as written
  int port = 0;                             // of the media line: where a description's RTP arrives
  std::string connection;                   // c= address, the media's own or the session's
  std::string Fmtp(std::string_view name) const;
};

// The codec's four-character code; "undf" when unknown.
uint32_t FourccForCodec(std::string_view codecName, int payloadFormat, bool audio);

// Configuration bytes of a subsession, by its codec name.
struct SinkConfig {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> vorbisHeaderLengths;  // identification, comment, setup
};
SinkConfig ParseConfiguration(const SubsessionInfo& s);

struct MediaType {
  Guid major;
  Guid subtype;
  Guid formatType;
  bool temporalCompression = false;
  bool fixedSizeSamples = false;
  uint32_t sampleSize = 0;
  std::vector<uint8_t> format;
  bool operator==(const MediaType&) const = default;
};

MediaType BuildAudioType(const SubsessionInfo& s, uint32_t fourcc, const SinkConfig& config);
MediaType BuildVideoType(const SubsessionInfo& s, uint32_t fourcc, const SinkConfig& config);
// Audio or video by the subsession's medium.
MediaType BuildMediaType(const SubsessionInfo& s);

// Whether an H.264 sample starts with a key picture (IDR, also inside a fragmentation unit).
bool IsH264SyncPoint(const uint8_t* data, size_t size);

// Text helpers of the session: every white-space character removed; "begins with", case ignored.
std::string StripWhitespace(std::string_view s);
bool BeginsWithNoCase(std::string_view s, std::string_view prefix);

}  // namespace rtspsource
