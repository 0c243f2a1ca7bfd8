/*
 * Turns what a session description says about one subsession into a media type with a major type,
 * a subtype and a format block. BuildMediaType is the way in: it picks a FourCC from the codec
 * name, decodes the codec's configuration from the fmtp parameters and gives both to the audio or
 * the video builder. The builders write the block field by field, so the order of their writes is
 * the layout. Input that cannot be decoded leads to an empty configuration or an unset format
 * rather than an error. Helpers for H264 frames and URL text stand at the end.
 */
#include "rtspsource/MediaTypes.h"

#include <glib.h>

#include <cctype>
#include <cstdio>
#include <unordered_map>

#include "platform/Bytes.h"

namespace rtspsource {

namespace {

constexpr std::array<uint8_t, 8> kFourccTail{0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint32_t kUndefined = Fourcc("undf");

// Written field by field, 16 bytes in all, so padding in the structure cannot reach the output.
void PutGuid(plat::ByteWriter& w, const Guid& g) {
  w.u32(g.d1);
  w.u16(g.d2);
  w.u16(g.d3);
  w.bytes(g.d4.data(), g.d4.size());
}

// Two digits make a byte: "1210" gives 0x12, 0x10. A last digit without a partner is ignored, but
// one bad character empties the whole result, so a half-read configuration is not passed on.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::vector<uint8_t> FromBase64(const std::string& text) {
  gsize n = 0;
  guchar* raw = g_base64_decode(text.c_str(), &n);
  std::vector<uint8_t> out(raw, raw + n);
  // GLib allocated the buffer, so GLib has to free it, after the copy.
  g_free(raw);
  return out;
}

// The AudioSpecificConfig inside a StreamMuxConfig (audioMuxVersion 0; one program, one layer):
// it starts after the first 15 bits.
std::vector<uint8_t> LatmAudioConfig(const std::vector<uint8_t>& mux) {
  // The top bit of the first byte is audioMuxVersion; a set bit means another layout. Three bytes
  // are the least that leave a whole byte after the 15 bits.
  if (mux.size() < 3 || (mux[0] & 0x80) != 0) return {};
  std::vector<uint8_t> out;
  // Bits left over at the end that do not fill a byte are dropped: 4 bytes leave 17 bits, hence 2
  // bytes.
  size_t bits = mux.size() * 8 - 15;
  for (size_t i = 0; i < bits / 8; ++i) {
    size_t bit = 15 + i * 8;
    // Each output byte straddles two input bytes, so both are joined and shifted into place. For
    // 40 00 24 10 the first starts at bit 15: 0x0024 shifted right by 1 is 0x12. The second starts
    // at bit 23: 0x2410 shifted by 1 ends in 0x08.
    uint16_t two = static_cast<uint16_t>(mux[bit / 8] << 8 | (bit / 8 + 1 < mux.size() ? mux[bit / 8 + 1] : 0));
    out.push_back(static_cast<uint8_t>(two >> (8 - bit % 8)));
  }
  return out;
}

// Xiph lacing: 255s and a last byte below 255, added up.
bool Laced(const std::vector<uint8_t>& d, size_t& pos, uint32_t& value) {
  value = 0;
  while (pos < d.size()) {
    uint8_t b = d[pos++];
    value += b;
    // A byte below 255 ends the number, so 255, 3 reads as 258 and 255, 0 as 255.
    if (b != 255) return true;
    // No length can exceed the data that holds it; giving up here also keeps the sum from
    // overflowing.
    if (value > d.size()) return false;
  }
  return false;
}

// The packed headers of a Vorbis "configuration": count, then per packed header its id,
// length, the laced lengths of all headers but the last, and the headers themselves.
bool VorbisHeaders(const std::vector<uint8_t>& d, SinkConfig& out) {
  if (d.size() < 4 + 3 + 2 + 1) return false;
  // Skips the 4-byte count and the 3-byte id. Only the first packed header is read.
  size_t pos = 4 + 3;
  size_t total = static_cast<size_t>(d[pos]) << 8 | d[pos + 1];
  pos += 2;
  uint32_t count = 0;
  // The number sent is one less than the number of headers, so 2 stands for the three that Vorbis
  // needs.
  if (!Laced(d, pos, count) || count != 2) return false;
  uint32_t ident = 0, comment = 0;
  if (!Laced(d, pos, ident) || !Laced(d, pos, comment)) return false;
  size_t rest = d.size() - pos;
  // A stated length beyond the end of the data is cut to what is there, which keeps the copy below
  // in bounds.
  if (total > rest) total = rest;
  // Added as size_t, so that two large values cannot wrap round and pass the test.
  if (static_cast<size_t>(ident) + comment > total) return false;
  // The last header's length is not sent; it is what remains. With a total of 4000, 30 and 20
  // leave 3950.
  uint32_t setup = static_cast<uint32_t>(total - ident - comment);
  out.bytes.assign(d.begin() + static_cast<std::ptrdiff_t>(pos),
                   d.begin() + static_cast<std::ptrdiff_t>(pos + total));
  out.vorbisHeaderLengths = {ident, comment, setup};
  return true;
}

// Writes the 18 bytes of a WAVEFORMATEX. The last field, cb, announces how many extra bytes
// follow, and the caller has to write those itself.
void PutWaveFormat(plat::ByteWriter& w, uint16_t tag, uint16_t channels, uint32_t rate, uint32_t avg,
                   uint16_t align, uint16_t bits, uint16_t cb) {
  w.u16(tag);
  w.u16(channels);
  w.u32(rate);
  w.u32(avg);
  w.u16(align);
  w.u16(bits);
  w.u16(cb);
}

// A codec whose format block follows the general pattern: its format tag and the first field of
// its subtype.
struct AudioRow {
  uint16_t tag;
  uint32_t subtype;
};

}  // namespace

// Places a FourCC or a wave format tag in the common base GUID: 0x0050 gives
// {00000050-0000-0010-8000-00AA00389B71}.
Guid Guid::FromFourcc(uint32_t first) { return Guid{first, 0x0000, 0x0010, kFourccTail}; }

std::string Guid::Text() const {
  // The text has 38 characters and a terminating null, so it fits.
  char b[40];
  std::snprintf(b, sizeof b, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", d1, d2, d3, d4[0], d4[1], d4[2],
                d4[3], d4[4], d4[5], d4[6], d4[7]);
  return b;
}

namespace guids {
const Guid kNull{};
// The tail that FromFourcc adds is a compile-time constant, so it is ready when these globals are
// initialised.
const Guid kMediaTypeVideo = Guid::FromFourcc(Fourcc("vids"));
const Guid kMediaTypeAudio = Guid::FromFourcc(Fourcc("auds"));
const Guid kMediaTypeStream{0xE436EB83, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
const Guid kSubtypeH264 = Guid::FromFourcc(Fourcc("H264"));
const Guid kSubtypeMpeg2Transport{0xE06D8023, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
const Guid kSubtypeMpeg2Video{0xE06D8026, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};
const Guid kFormatWaveFormatEx{0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
const Guid kFormatVideoInfo2{0xF72A76A0, 0xEB0A, 0x11D0, {0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
const Guid kFormatVorbis2{0xB36E107F, 0xA938, 0x4387, {0x93, 0xC7, 0x55, 0xE9, 0x66, 0x75, 0x74, 0x73}};
const Guid kSubtypeVorbis2{0x8D2FD10B, 0x5841, 0x4A6B, {0x89, 0x05, 0x58, 0x8F, 0xEC, 0x1A, 0xDE, 0xD9}};
}  // namespace guids

// A missing parameter and an empty one look the same to the caller.
std::string SubsessionInfo::Fmtp(std::string_view name) const {
  auto it = fmtp.find(std::string(name));
  return it == fmtp.end() ? std::string() : it->second;
}

// The lookup is case-sensitive and expects the names in capitals. Several names share a code, such
// as the G726 rates, so BuildAudioType goes back to the codec name where the difference matters.
uint32_t FourccForCodec(std::string_view codecName, int payloadFormat, bool audio) {
  static const std::unordered_map<std::string_view, uint32_t> table = {
      {"MPA", Fourcc("mpga")},     {"MPA-ROBUST", Fourcc("mpga")}, {"X-MP3-DRAFT-00", Fourcc("mpga")},
      {"AC3", Fourcc("a52 ")},     {"EAC3", Fourcc("a52 ")},       {"PCMU", Fourcc("ulaw")},
      {"PCMA", Fourcc("alaw")},    {"G722", Fourcc("g722")},       {"G723", Fourcc("g721")},
      {"G726", Fourcc("g726")},    {"G726-40", Fourcc("g726")},    {"G726-32", Fourcc("g726")},
      {"G726-24", Fourcc("g726")}, {"G726-16", Fourcc("g726")},    {"AMR", Fourcc("samr")},
      {"AMR-WB", Fourcc("sawb")},  {"MP4A-LATM", Fourcc("mp4a")},  {"VORBIS", Fourcc("vrbs")},
      {"SPEEX", Fourcc("spex")},   {"QCELP", Fourcc("Qclp")},      {"L8", Fourcc("twos")},
      {"L16", Fourcc("twos")},     {"L20", Fourcc("twos")},        {"L24", Fourcc("twos")},
      {"ILBC", Fourcc("ilbc")},    {"OPUS", Fourcc("OPUS")},       {"DAT12", Fourcc("LP12")},
      {"MP4V-ES", Fourcc("mp4v")}, {"MPV", Fourcc("mpgv")},        {"JPEG", Fourcc("MJPG")},
      {"H261", Fourcc("H261")},    {"H263", Fourcc("H263")},       {"H263-1998", Fourcc("H263")},
      {"H263-2000", Fourcc("H263")}, {"H264", Fourcc("h264")},     {"MP2T", Fourcc("mp2t")},
      {"THEORA", Fourcc("theo")},
  };
  auto it = table.find(codecName);
  if (it != table.end()) return it->second;
  // Payload format 3 is the number RTP reserves for GSM; a GSM stream under any other number gets
  // the second code.
  if (codecName == "GSM") return payloadFormat == 3 ? Fourcc("gsm ") : Fourcc("agsm");
  if (codecName == "MPEG4-GENERIC") return audio ? Fourcc("mp4a") : Fourcc("mp4v");
  // No builder has an entry for this value, so the type keeps its default subtype.
  return kUndefined;
}

SinkConfig ParseConfiguration(const SubsessionInfo& s) {
  SinkConfig c;
  const std::string& name = s.codecName;
  if (name == "MP4A-LATM") {
    c.bytes = LatmAudioConfig(FromHex(s.Fmtp("config")));
  } else if (name == "MPEG4-GENERIC" || name == "MP4V-ES") {
    c.bytes = FromHex(s.Fmtp("config"));
  } else if (name == "H264") {
    // The sets arrive as base64 pieces between commas. Each gets a start code in front, so "A,B"
    // becomes 00 00 00 01 A 00 00 00 01 B, the byte-stream form.
    std::string sets = s.Fmtp("sprop-parameter-sets");
    size_t start = 0;
    while (start <= sets.size() && !sets.empty()) {
      size_t comma = sets.find(',', start);
      std::string one = sets.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      std::vector<uint8_t> nal = FromBase64(one);
      // An empty piece, as after a trailing comma, adds no lone start code.
      if (!nal.empty()) {
        c.bytes.insert(c.bytes.end(), {0, 0, 0, 1});
        c.bytes.insert(c.bytes.end(), nal.begin(), nal.end());
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (name == "VORBIS") {
    std::string conf = s.Fmtp("configuration");
    // Either parameter name is accepted, "configuration" first.
    if (conf.empty()) conf = s.Fmtp("config");
    if (!VorbisHeaders(FromBase64(conf), c)) c = SinkConfig{};
  }
  return c;
}

// Chooses a layout by FourCC. The subtype and the format are set separately, so a codec whose
// sample size is unknown can end up with a subtype and no format.
MediaType BuildAudioType(const SubsessionInfo& s, uint32_t fourcc, const SinkConfig& config) {
  MediaType t;
  t.major = guids::kMediaTypeAudio;
  const uint16_t channels = static_cast<uint16_t>(s.channels);
  const uint32_t rate = s.timestampFrequency;
  // Without channels or a rate no sizes can be computed, so only the major type is set.
  if (channels == 0 || rate == 0) return t;
  const auto cfgLen = static_cast<uint16_t>(config.bytes.size());
  plat::ByteWriter w;
  bool formatSet = true;
  // Describes the stream as if it were 16-bit samples and appends the configuration: two channels
  // at 48000 Hz give an alignment of 4 and 192000 bytes a second.
  auto general = [&](uint16_t tag) {
    uint16_t align = static_cast<uint16_t>(channels * 2);
    PutWaveFormat(w, tag, channels, rate, rate * align, align, 16, cfgLen);
    w.bytes(config.bytes.data(), config.bytes.size());
  };
  static const std::unordered_map<uint32_t, AudioRow> rows = {
      {Fourcc("a52 "), {0x2000, 0x2000}},          {Fourcc("g721"), {0x0042, 0x0042}},
      {Fourcc("LP12"), {0x504C, Fourcc("LP12")}},  {Fourcc("g722"), {0x3767, Fourcc("g722")}},
      {Fourcc("g728"), {0x0041, 0x0041}},          {Fourcc("OPUS"), {0x504F, Fourcc("OPUS")}},
      {Fourcc("mp4a"), {0x00FF, 0x00FF}},          {Fourcc("sawb"), {0x6173, Fourcc("sawb")}},
      {Fourcc("ilbc"), {0x6C69, Fourcc("ilbc")}},  {Fourcc("Qclp"), {0x6351, Fourcc("Qclp")}},
      {Fourcc("samr"), {0x6173, Fourcc("samr")}},
  };
  if (fourcc == Fourcc("mpga")) {
    uint16_t align = static_cast<uint16_t>(channels * 2);
    uint32_t avg = rate * align;
    // 22 is the size of the eight fields written after this header; it has to change with them.
    PutWaveFormat(w, 0x0050, channels, rate, avg, align, 16, 22);
    w.u16(0);  // fwHeadLayer
    w.u32(avg * 8);
    w.u16(channels == 1 ? 8 : 4);
    w.u16(0);
    w.u16(1);
    w.u16(2);
    w.u32(0);
    w.u32(0);
    t.subtype = Guid::FromFourcc(0x0050);
  } else if (fourcc == Fourcc("vrbs")) {
    // The block needs the length of each of the three headers, so a configuration that did not
    // parse leaves the format unset.
    if (config.vorbisHeaderLengths.size() != 3) {
      formatSet = false;
    } else {
      w.u32(channels);
      w.u32(rate);
      w.u32(16);
      for (uint32_t len : config.vorbisHeaderLengths) w.u32(len);
      w.bytes(config.bytes.data(), config.bytes.size());
      t.subtype = guids::kSubtypeVorbis2;
    }
  } else if (fourcc == Fourcc("twos") && s.codecName == "L20") {
    // 20-bit samples are described in 3-byte containers: two channels at 48000 Hz give an
    // alignment of 6 and 288000 bytes a second.
    uint16_t align = static_cast<uint16_t>(channels * 3);
    PutWaveFormat(w, 0xFFFE, channels, rate, rate * align, align, 24, cfgLen);
    w.u16(20);
    w.u32(0);
    PutGuid(w, Guid::FromFourcc(0x0001));
    w.bytes(config.bytes.data(), config.bytes.size());
    t.subtype = Guid::FromFourcc(Fourcc("twos"));
  } else if (fourcc == Fourcc("twos")) {
    t.subtype = Guid::FromFourcc(Fourcc("twos"));
    // The FourCC is the same for these sample sizes, so the codec name decides. Two channels of
    // L24 give an alignment of 2 * 24 / 8 = 6.
    uint16_t bits = s.codecName == "L8" ? 8 : s.codecName == "L16" ? 16 : s.codecName == "L24" ? 24 : 0;
    if (bits == 0) {
      formatSet = false;
    } else {
      uint16_t align = static_cast<uint16_t>(channels * bits / 8);
      PutWaveFormat(w, 0x0001, channels, rate, rate * align, align, bits, cfgLen);
      w.bytes(config.bytes.data(), config.bytes.size());
    }
  } else if (fourcc == Fourcc("g726")) {
    t.subtype = Guid::FromFourcc(0x0045);
    const std::string& n = s.codecName;
    // The rate in the name gives the bits per sample: G726-32 has 4, written as 4000 bytes a
    // second, which is 32 kbit/s. A plain "G726" does not tell, so it gets no format.
    uint16_t bits = n == "G726-40" ? 5 : n == "G726-32" ? 4 : n == "G726-24" ? 3 : n == "G726-16" ? 2 : 0;
    if (bits == 0) {
      formatSet = false;
    } else {
      PutWaveFormat(w, 0x0045, channels, rate, bits * 1000u, bits, bits, cfgLen);
      w.bytes(config.bytes.data(), config.bytes.size());
    }
  } else if (fourcc == Fourcc("gsm ")) {
    PutWaveFormat(w, 0x7367, channels, rate, 1650, 33, 16, 0);
    t.subtype = Guid::FromFourcc(Fourcc("gsm "));
  } else if (fourcc == Fourcc("alaw") || fourcc == Fourcc("ulaw")) {
    uint16_t tag = fourcc == Fourcc("alaw") ? 0x0006 : 0x0007;
    // One byte a sample, so one channel at 8000 Hz is 8000 bytes a second.
    PutWaveFormat(w, tag, channels, rate, rate * channels, channels, 8, cfgLen);
    w.bytes(config.bytes.data(), config.bytes.size());
    t.subtype = Guid::FromFourcc(tag);
  } else if (fourcc == Fourcc("spex")) {
    // Written as one channel whatever the description says.
    PutWaveFormat(w, 0xA109, 1, rate, rate * 2, 2, 16, cfgLen);
    w.bytes(config.bytes.data(), config.bytes.size());
    t.subtype = Guid::FromFourcc(0xA109);
  } else if (auto it = rows.find(fourcc); it != rows.end()) {
    general(it->second.tag);
    t.subtype = Guid::FromFourcc(it->second.subtype);
  } else {
    // A codec without an entry still gets a format, with tag 0, and keeps the default subtype.
    general(0);
  }
  if (formatSet) {
    t.formatType = fourcc == Fourcc("vrbs") ? guids::kFormatVorbis2 : guids::kFormatWaveFormatEx;
    t.format = w.take();
  }
  t.temporalCompression = false;
  t.fixedSizeSamples = true;
  return t;
}

// Builds a block of 112 fixed bytes followed by the codec's configuration, so a reader finds the
// parameter sets at offset 112.
MediaType BuildVideoType(const SubsessionInfo& s, uint32_t fourcc, const SinkConfig& config) {
  MediaType t;
  t.major = guids::kMediaTypeVideo;
  // A transport stream carries its own description, so it gets neither a size nor a format block.
  if (fourcc == Fourcc("mp2t")) {
    t.major = guids::kMediaTypeStream;
    t.subtype = guids::kSubtypeMpeg2Transport;
    return t;
  }
  static const std::unordered_map<uint32_t, Guid> subtypes = {
      {Fourcc("H263"), Guid::FromFourcc(Fourcc("h263"))}, {Fourcc("h264"), guids::kSubtypeH264},
      {Fourcc("theo"), Guid::FromFourcc(Fourcc("theo"))}, {Fourcc("mp4v"), Guid::FromFourcc(Fourcc("mp4v"))},
      {Fourcc("mpgv"), guids::kSubtypeMpeg2Video},
  };
  // A code that is not listed, such as MJPG, keeps the default subtype and is told apart by the
  // FourCC in the block below.
  if (auto it = subtypes.find(fourcc); it != subtypes.end()) t.subtype = it->second;
  // A description often lacks the picture size; 1920 by 1080 is then assumed.
  const uint32_t width = s.width != 0 ? s.width : 1920;
  const uint32_t height = s.height != 0 ? s.height : 1080;
  plat::ByteWriter w(112 + config.bytes.size());
  for (int rect = 0; rect < 2; ++rect) {
    w.u32(0);
    w.u32(0);
    w.u32(width);
    w.u32(height);
  }
  w.u32(304018);
  w.u32(0);
  // Time per frame in 100-ns units: 30 frames a second give 333333. An unknown rate counts as 25,
  // which is 400000, and is tested first to avoid a division by zero.
  w.i64(s.frameRate != 0 ? 10000000 / static_cast<int64_t>(s.frameRate) : 400000);
  w.u32(0);  // interlace
  w.u32(0);  // copy protection
  w.u32(4);
  w.u32(3);
  w.u32(0);  // control
  w.u32(0);  // reserved
  // Here begins the 40-byte BITMAPINFOHEADER, which opens with its own size.
  w.u32(40);
  w.u32(width);
  w.u32(height);
  w.u16(1);
  w.u16(24);
  w.u32(fourcc);
  // Size of a 24-bit picture with rows rounded up to 4 bytes: 1920 wide makes 5760 a row, times
  // 1080 is 6220800. The product is formed in 64 bits and narrowed only at the end.
  w.u32(static_cast<uint32_t>(((static_cast<uint64_t>(width) * 3 + 3) & ~uint64_t{3}) * height));
  w.zeros(16);
  w.bytes(config.bytes.data(), config.bytes.size());
  t.formatType = guids::kFormatVideoInfo2;
  t.format = w.take();
  t.temporalCompression = true;
  t.fixedSizeSamples = false;
  t.sampleSize = 0;
  return t;
}

// The result depends on the description alone, so the same description gives an equal type again.
// Matching sinks to pads after a reconnection relies on that. Any medium other than "audio" is
// treated as video.
MediaType BuildMediaType(const SubsessionInfo& s) {
  bool audio = s.medium == "audio";
  uint32_t fourcc = FourccForCodec(s.codecName, s.payloadFormat, audio);
  SinkConfig config = ParseConfiguration(s);
  return audio ? BuildAudioType(s, fourcc, config) : BuildVideoType(s, fourcc, config);
}

bool IsH264SyncPoint(const uint8_t* d, size_t n) {
  // Expects exactly the 4-byte start code and at least the NAL header after it.
  if (d == nullptr || n < 5 || d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 1) return false;
  unsigned type = d[4] & 0x1F;
  if (type == 5) return true;
  // Types 28 and 29 are fragments, whose second byte holds the real type and a start bit. 7C 85 is
  // the first piece of an IDR picture and counts; 7C 05 is a later piece and does not.
  if ((type == 28 || type == 29) && n >= 6) return (d[5] & 0x1F) == 5 && (d[5] & 0x80) != 0;
  return false;
}

std::string StripWhitespace(std::string_view s) {
  std::string out;
  // Removes white space inside the text too, not just at the ends. The cast is needed because
  // isspace is undefined for negative values, which a plain char can have.
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
  return out;
}

// An empty prefix matches any text.
bool BeginsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

}  // namespace rtspsource
