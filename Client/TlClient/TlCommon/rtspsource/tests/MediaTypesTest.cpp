// Session descriptions to media types: codec codes, configuration bytes, audio and video
// format blocks read back field by field.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/Bytes.h"
#include "rtspsource/MediaTypes.h"
#include "rtspsource/SdpSession.h"

namespace rtspsource {
namespace {

// Reads the code lowest byte first, the order in which the characters were packed: 0x34363248
// gives 48 32 36 34, which is "H264".
std::string FourccText(uint32_t f) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(f >> (8 * i));
  return s;
}

// The name alone does not decide the code. GSM gives "gsm " at payload type 3 but "agsm" at 97,
// and MPEG4-GENERIC gives "mp4a" or "mp4v" depending on the audio flag. The match is
// case-sensitive, so "h264" comes out as "undf" like an unsupported name; ParseSdp has to deliver
// names in capitals.
TEST(MediaTypesTest, CodecNamesToFourcc) {
  struct Case {
    const char* name;
    int pt;
    bool audio;
    // Four characters in every row; shorter codes are filled with a trailing space, as in "a52 ".
    const char* fourcc;
  } cases[] = {
      {"MPA", 14, true, "mpga"},       {"MPA-ROBUST", 96, true, "mpga"},  {"X-MP3-DRAFT-00", 96, true, "mpga"},
      {"AC3", 96, true, "a52 "},       {"EAC3", 96, true, "a52 "},        {"PCMU", 0, true, "ulaw"},
      {"PCMA", 8, true, "alaw"},       {"G722", 9, true, "g722"},         {"G723", 4, true, "g721"},
      {"G726-32", 96, true, "g726"},   {"AMR", 96, true, "samr"},         {"AMR-WB", 96, true, "sawb"},
      {"MP4A-LATM", 96, true, "mp4a"}, {"VORBIS", 96, true, "vrbs"},      {"SPEEX", 96, true, "spex"},
      {"QCELP", 12, true, "Qclp"},     {"L16", 11, true, "twos"},         {"L20", 96, true, "twos"},
      {"ILBC", 96, true, "ilbc"},      {"OPUS", 96, true, "OPUS"},        {"DAT12", 96, true, "LP12"},
      {"MP4V-ES", 96, false, "mp4v"},  {"MPV", 32, false, "mpgv"},        {"JPEG", 26, false, "MJPG"},
      {"H261", 31, false, "H261"},     {"H263-2000", 96, false, "H263"},  {"H264", 96, false, "h264"},
      {"MP2T", 33, false, "mp2t"},     {"THEORA", 96, false, "theo"},     {"GSM", 3, true, "gsm "},
      {"GSM", 97, true, "agsm"},       {"MPEG4-GENERIC", 96, true, "mp4a"}, {"MPEG4-GENERIC", 96, false, "mp4v"},
      {"h264", 96, false, "undf"},     {"VP8", 96, false, "undf"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FourccText(FourccForCodec(c.name, c.pt, c.audio)), c.fourcc) << c.name << " pt " << c.pt;
}

// The fields of a WAVEFORMATEX in their stored order, 2+2+4+4+2+2+2 = 18 bytes. The struct itself
// is padded to 20 where uint32_t aligns to four, so ReadWave fills it field by field instead of
// copying the block over it.
struct Wave {
  uint16_t tag, channels;
  uint32_t rate, avg;
  uint16_t align, bits, cb;
};
// Needs at least the 18 bytes of the fixed part; callers that expect a full block check its size
// first.
Wave ReadWave(const std::vector<uint8_t>& f) {
  plat::ByteReader r(f.data(), f.size());
  Wave w{};
  w.tag = r.u16();
  w.channels = r.u16();
  w.rate = r.u32();
  w.avg = r.u32();
  w.align = r.u16();
  w.bits = r.u16();
  w.cb = r.u16();
  return w;
}

// Payload type 96 is the start of the dynamic range, where the codec name has to identify the
// format; codecs with a static number pass their own.
SubsessionInfo Audio(const char* codec, unsigned rate, unsigned channels, int pt = 96) {
  SubsessionInfo s;
  s.medium = "audio";
  s.codecName = codec;
  s.timestampFrequency = rate;
  s.channels = channels;
  s.payloadFormat = pt;
  return s;
}

TEST(MediaTypesTest, AudioFormatsByCode) {
  struct Case {
    const char* codec;
    int pt;
    // First 32 bits of the subtype GUID: a wave format tag for some codecs, a four-character code
    // for the others.
    uint32_t subtypeFirst;
    // Expected block for 8000 Hz and two channels. PCMU has 8 bits, so align is 2 * 1 = 2 and the
    // byte rate 8000 * 2 = 16000; L24 has 2 * 3 = 6 and 48000. GSM counts whole frames of 33
    // bytes, 50 a second, which makes 1650. G726-24 takes 3 bits a sample, 8000 * 3 / 8 = 3000.
    // Where no registered tag is used, the tag is the low half of the code: "OPUS" gives 0x504F.
    // SPEEX reports one channel though two are passed in.
    Wave wave;
  } cases[] = {
      {"PCMU", 0, 0x0007, {0x0007, 2, 8000, 16000, 2, 8, 0}},
      {"PCMA", 8, 0x0006, {0x0006, 2, 8000, 16000, 2, 8, 0}},
      {"AC3", 96, 0x2000, {0x2000, 2, 8000, 32000, 4, 16, 0}},
      {"GSM", 3, Fourcc("gsm "), {0x7367, 2, 8000, 1650, 33, 16, 0}},
      {"G726-24", 96, 0x0045, {0x0045, 2, 8000, 3000, 3, 3, 0}},
      {"L24", 96, Fourcc("twos"), {0x0001, 2, 8000, 48000, 6, 24, 0}},
      {"L8", 96, Fourcc("twos"), {0x0001, 2, 8000, 16000, 2, 8, 0}},
      {"SPEEX", 96, 0xA109, {0xA109, 1, 8000, 16000, 2, 16, 0}},
      {"OPUS", 96, Fourcc("OPUS"), {0x504F, 2, 8000, 32000, 4, 16, 0}},
      {"AMR", 96, Fourcc("samr"), {0x6173, 2, 8000, 32000, 4, 16, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    MediaType t = BuildMediaType(Audio(c.codec, 8000, 2, c.pt));
    EXPECT_EQ(t.major, guids::kMediaTypeAudio);
    EXPECT_EQ(t.subtype, Guid::FromFourcc(c.subtypeFirst)) << t.subtype.Text();
    EXPECT_EQ(t.formatType, guids::kFormatWaveFormatEx);
    // Stops here on a wrong size, because ReadWave below needs all 18 bytes.
    ASSERT_EQ(t.format.size(), 18u);
    Wave w = ReadWave(t.format);
    EXPECT_EQ(w.tag, c.wave.tag);
    EXPECT_EQ(w.channels, c.wave.channels);
    EXPECT_EQ(w.rate, c.wave.rate);
    EXPECT_EQ(w.avg, c.wave.avg);
    EXPECT_EQ(w.align, c.wave.align);
    EXPECT_EQ(w.bits, c.wave.bits);
    EXPECT_EQ(w.cb, c.wave.cb);
    EXPECT_FALSE(t.temporalCompression);
    EXPECT_TRUE(t.fixedSizeSamples);
  }
  // A name the format has no numbers for, and a subsession without rate or channels.
  MediaType g726 = BuildMediaType(Audio("G726", 8000, 1));
  // "G726" without a bit rate suffix leaves bits and byte rate unknown, so the block stays empty
  // rather than half filled.
  EXPECT_TRUE(g726.format.empty());
  // With a rate of 0 only the major type is set; the subtype stays null and there is no format.
  MediaType none = BuildMediaType(Audio("PCMU", 0, 1, 0));
  EXPECT_EQ(none.major, guids::kMediaTypeAudio);
  EXPECT_EQ(none.subtype, guids::kNull);
  EXPECT_TRUE(none.format.empty());
  MediaType unknown = BuildMediaType(Audio("X-UNKNOWN", 48000, 2));
  EXPECT_EQ(unknown.subtype, guids::kNull);
  // An unknown codec with a valid rate and channel count differs from the case above: it still
  // gets a block, with tag 0, while its subtype is null.
  EXPECT_EQ(ReadWave(unknown.format).tag, 0);
}

TEST(MediaTypesTest, MpegAudioAndTwentyBitFormats) {
  // Two formats longer than the plain block, both 40 bytes: the 18 of WAVEFORMATEX and 22 more,
  // which is what cb announces for MPEG audio.
  MediaType mpa = BuildMediaType(Audio("MPA", 90000, 1, 14));
  ASSERT_EQ(mpa.format.size(), 40u);
  EXPECT_EQ(mpa.subtype, Guid::FromFourcc(0x0050));
  Wave w = ReadWave(mpa.format);
  EXPECT_EQ(w.tag, 0x0050);
  EXPECT_EQ(w.cb, 22);
  // One channel of 16 bits at the given rate, 90000 * 2 = 180000 bytes a second; the head bit rate
  // below is the same figure in bits, 1440000.
  EXPECT_EQ(w.avg, 180000u);
  EXPECT_EQ(plat::LoadU32(&mpa.format[20]), 180000u * 8);  // head bit rate
  EXPECT_EQ(plat::LoadU16(&mpa.format[24]), 8);            // one channel
  EXPECT_EQ(plat::LoadU16(&mpa.format[28]), 1);            // emphasis
  EXPECT_EQ(plat::LoadU16(&mpa.format[30]), 2);            // flags

  MediaType l20 = BuildMediaType(Audio("L20", 48000, 2));
  ASSERT_EQ(l20.format.size(), 40u);
  Wave x = ReadWave(l20.format);
  // 0xFFFE marks the extensible layout, needed because 20-bit samples travel in 24-bit containers:
  // bits is 24, the valid bits at offset 18 are 20, align is 2 * 3 = 6 and the byte rate 48000 * 6
  // = 288000.
  EXPECT_EQ(x.tag, 0xFFFE);
  EXPECT_EQ(x.align, 6);
  EXPECT_EQ(x.avg, 288000u);
  EXPECT_EQ(x.bits, 24);
  EXPECT_EQ(plat::LoadU16(&l20.format[18]), 20);
  EXPECT_EQ(plat::LoadU32(&l20.format[24]), 1u);  // PCM sub-format
  // The media subtype still says "twos", the code for big-endian samples, although the sub-format
  // inside the block says PCM.
  EXPECT_EQ(l20.subtype, Guid::FromFourcc(Fourcc("twos")));
}

TEST(MediaTypesTest, VideoFormatCarriesSizeRateCodeAndConfiguration) {
  SubsessionInfo s;
  s.medium = "video";
  s.codecName = "H264";
  s.width = 1366;
  s.height = 768;
  s.frameRate = 25;
  // SPS 67 42 00 1F and PPS 68 CE 3C 80.
  s.fmtp["sprop-parameter-sets"] = "Z0IAHw==,aM48gA==";
  SinkConfig c = ParseConfiguration(s);
  const std::vector<uint8_t> want = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  // Each base64 set is decoded and gets its own 00 00 00 01 start code, in the order of the list,
  // so the bytes can go to a decoder as they are.
  EXPECT_EQ(c.bytes, want);
  MediaType t = BuildMediaType(s);
  EXPECT_EQ(t.major, guids::kMediaTypeVideo);
  EXPECT_EQ(t.subtype, guids::kSubtypeH264);
  // The first GUID field holds the characters lowest byte first: 48 32 36 34 is "H264".
  EXPECT_EQ(t.subtype.Text(), "{34363248-0000-0010-8000-00AA00389B71}");
  EXPECT_EQ(t.formatType, guids::kFormatVideoInfo2);
  // The fixed part is a 72-byte video header followed by a 40-byte bitmap header, 112 in all; the
  // configuration is appended after it and the size grows with it.
  ASSERT_EQ(t.format.size(), 112u + want.size());
  const uint8_t* f = t.format.data();
  // Offset 8 is the right edge of the source rectangle and 28 the bottom of the target rectangle,
  // so both rectangles are seen to carry the picture size.
  EXPECT_EQ(plat::LoadU32(f + 8), 1366u);
  EXPECT_EQ(plat::LoadU32(f + 28), 768u);
  EXPECT_EQ(plat::LoadU32(f + 32), 304018u);
  // Time per frame in 100-ns units: 10000000 / 25 = 400000.
  EXPECT_EQ(plat::LoadU64(f + 40), 400000u);
  EXPECT_EQ(plat::LoadU32(f + 56), 4u);
  EXPECT_EQ(plat::LoadU32(f + 60), 3u);
  // The bitmap header begins at 72 with its own size, so the offsets below are 72 plus the field's
  // place in it.
  EXPECT_EQ(plat::LoadU32(f + 72), 40u);
  EXPECT_EQ(plat::LoadU32(f + 76), 1366u);
  EXPECT_EQ(plat::LoadU16(f + 86), 24);
  // The compression code is in small letters while the subtype above spells H264 in capitals; the
  // two are separate values.
  EXPECT_EQ(plat::LoadU32(f + 88), Fourcc("h264"));
  // 1366 pixels of 3 bytes are 4098, rounded up to 4100, times 768 rows.
  EXPECT_EQ(plat::LoadU32(f + 92), 4100u * 768u);  // rows padded to four bytes
  EXPECT_TRUE(std::equal(want.begin(), want.end(), t.format.begin() + 112));
  EXPECT_TRUE(t.temporalCompression);
  EXPECT_FALSE(t.fixedSizeSamples);

  SubsessionInfo bare;
  bare.medium = "video";
  bare.codecName = "JPEG";
  MediaType j = BuildMediaType(bare);
  // JPEG has no subtype here, yet the format block is still built. With no size or rate in the
  // description it falls back to 1920 by 1080 at 25 frames a second.
  EXPECT_EQ(j.subtype, guids::kNull);
  EXPECT_EQ(plat::LoadU32(j.format.data() + 8), 1920u);
  EXPECT_EQ(plat::LoadU32(j.format.data() + 12), 1080u);
  EXPECT_EQ(plat::LoadU64(j.format.data() + 40), 400000u);

  bare.codecName = "MP2T";
  MediaType ts = BuildMediaType(bare);
  // A transport stream is neither audio nor video, so despite the medium "video" it has its own
  // major type and carries no format block.
  EXPECT_EQ(ts.major, guids::kMediaTypeStream);
  EXPECT_EQ(ts.subtype, guids::kSubtypeMpeg2Transport);
  EXPECT_TRUE(ts.format.empty());
  // Subtypes whose text is compared in full. The last three again hold a code lowest byte first,
  // 6F656874 being "theo"; MPV uses the registered MPEG-2 video GUID instead.
  for (auto [codec, text] : {std::pair{"MPV", "{E06D8026-DB46-11CF-B4D1-00805F6CBBEA}"},
                             std::pair{"H263", "{33363268-0000-0010-8000-00AA00389B71}"},
                             std::pair{"THEORA", "{6F656874-0000-0010-8000-00AA00389B71}"},
                             std::pair{"MP4V-ES", "{7634706D-0000-0010-8000-00AA00389B71}"}}) {
    bare.codecName = codec;
    EXPECT_EQ(BuildMediaType(bare).subtype.Text(), text) << codec;
  }
}

TEST(MediaTypesTest, HexLatmAndVorbisConfigurations) {
  SubsessionInfo s = Audio("MPEG4-GENERIC", 48000, 2);
  s.fmtp["config"] = "1190";
  EXPECT_EQ(ParseConfiguration(s).bytes, (std::vector<uint8_t>{0x11, 0x90}));
  s.fmtp["config"] = "11G0";
  // One bad digit discards the whole configuration; the valid leading pair 11 is not kept.
  EXPECT_TRUE(ParseConfiguration(s).bytes.empty()) << "not hexadecimal";

  // StreamMuxConfig 40 00 26 20 3F C0: the AudioSpecificConfig 13 10 after its first 15 bits.
  SubsessionInfo l = Audio("MP4A-LATM", 44100, 2);
  l.fmtp["config"] = "400026203fc0";
  // The wanted bytes straddle byte borders. After 15 bits come the last bit of 00 and the first
  // seven of 26, 0 and 0010011, which make 0x13; the last bit of 26 and the first seven of 20 make
  // 0x10. Trailing bits may follow, so only a minimum length is required.
  std::vector<uint8_t> asc = ParseConfiguration(l).bytes;
  ASSERT_GE(asc.size(), 2u);
  EXPECT_EQ(asc[0], 0x13);
  EXPECT_EQ(asc[1], 0x10);

  // One packed header: ident 0xABCDEF, 6 bytes, two laced lengths 1 and 2, then 3 of setup.
  const std::vector<uint8_t> packed = {0, 0, 0, 1, 0xAB, 0xCD, 0xEF, 0, 6, 2, 1, 2, 'i', 'c', 'c', 's', 's', 's'};
  gchar* b64 = g_base64_encode(packed.data(), packed.size());
  SubsessionInfo v = Audio("VORBIS", 44100, 2);
  v.fmtp["configuration"] = b64;
  g_free(b64);
  SinkConfig vc = ParseConfiguration(v);
  // Only the first two lengths are laced; the third is what remains of the 6 bytes, 6 - 1 - 2 = 3.
  EXPECT_EQ(vc.vorbisHeaderLengths, (std::vector<uint32_t>{1, 2, 3}));
  MediaType vt = BuildMediaType(v);
  EXPECT_EQ(vt.formatType, guids::kFormatVorbis2);
  // The Vorbis block has 24 fixed bytes, with the three header lengths at 12, 16 and 20, then the
  // headers themselves without the packing around them.
  ASSERT_EQ(vt.format.size(), 24u + 6u);
  EXPECT_EQ(plat::LoadU32(&vt.format[12]), 1u);
  EXPECT_EQ(plat::LoadU32(&vt.format[20]), 3u);
  v.fmtp["configuration"] = "AAAAAQ==";  // a count and nothing else
  // A configuration cut off after its count yields no block at all, instead of one with missing
  // header lengths.
  EXPECT_TRUE(BuildMediaType(v).format.empty());
}

// The low five bits of the byte after the start code give the NAL type: 0x65 is 5, a key picture,
// and 0x41 is 1, not one. 0x7C and 0x7D are 28 and 29, fragments, where the next byte decides:
// 0x85 has the start bit and type 5, while 0x05 is a later fragment of the same picture. A
// three-byte start code does not match, and a fragment without its second byte is refused.
TEST(MediaTypesTest, H264SyncPointsAndUrlText) {
  struct Case {
    std::vector<uint8_t> d;
    bool sync;
  } cases[] = {
      {{0, 0, 0, 1, 0x65}, true},        {{0, 0, 0, 1, 0x41}, false},       {{0, 0, 0, 1, 0x7C, 0x85}, true},
      {{0, 0, 0, 1, 0x7C, 0x05}, false}, {{0, 0, 0, 1, 0x7D, 0x85}, true},  {{0, 0, 1, 0x65, 0}, false},
      {{0, 0, 0, 1, 0x7C}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsH264SyncPoint(c.d.data(), c.d.size()), c.sync);
  // Whitespace inside the text goes too, not just at the ends.
  EXPECT_EQ(StripWhitespace(" \trtsp://h/a b\n"), "rtsp://h/ab");
  EXPECT_TRUE(BeginsWithNoCase("RTSP://host/x", "rtsp://"));
  EXPECT_TRUE(BeginsWithNoCase("HTTP://host/x.sdp", "http://"));
  // Text shorter than the prefix can't match.
  EXPECT_FALSE(BeginsWithNoCase("rts", "rtsp://"));
}

TEST(SdpSessionTest, MediaSectionsBecomeSubsessions) {
  const char* sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=wall\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=video 5000 RTP/AVP 96\r\na=rtpmap:96 h264/90000\r\n"
      "a=fmtp:96 packetization-mode=1; Sprop-Parameter-Sets=Z0IAHw==,aM48gA==\r\n"
      "a=x-dimensions:1280,720\r\na=framerate:25\r\n"
      "m=audio 5002 RTP/AVP 0\r\n"
      "m=application 5004 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\n";
  std::vector<SubsessionInfo> all;
  ASSERT_TRUE(ParseSdp(sdp, &all));
  ASSERT_EQ(all.size(), 3u);
  // The description says "h264"; the parser raises the name to capitals, which the case-sensitive
  // codec table depends on.
  EXPECT_EQ(all[0].codecName, "H264");
  EXPECT_EQ(all[0].timestampFrequency, 90000u);
  EXPECT_EQ(all[0].width, 1280u);
  EXPECT_EQ(all[0].height, 720u);
  EXPECT_EQ(all[0].frameRate, 25u);
  // Parameter names are lowered, so "Sprop-Parameter-Sets" is found here, while the value keeps
  // its case, which base64 needs.
  EXPECT_EQ(all[0].Fmtp("sprop-parameter-sets"), "Z0IAHw==,aM48gA==");
  // This section has no rtpmap line: name and clock rate follow from the static payload type 0.
  EXPECT_EQ(all[1].codecName, "PCMU");
  EXPECT_EQ(all[1].timestampFrequency, 8000u);
  EXPECT_EQ(AudioVideo(all).size(), 2u);
  EXPECT_EQ(BuildMediaType(all[1]).subtype, Guid::FromFourcc(0x0007));

  std::vector<SubsessionInfo> none;
  EXPECT_FALSE(ParseSdp("", &none));
  EXPECT_FALSE(ParseSdp("v=0\r\ns=no media\r\n", &none));
  // Parsing succeeds as soon as there is one media section of whatever kind; telling that nothing
  // is playable is left to AudioVideo.
  EXPECT_TRUE(ParseSdp("v=0\r\nm=application 9 RTP/AVP 100\r\n", &none));
  EXPECT_TRUE(AudioVideo(none).empty()) << "only an application subsession";
}

}  // namespace
}  // namespace rtspsource
