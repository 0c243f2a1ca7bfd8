/*
 * Turns the text of a session description into one SubsessionInfo for each media section, leaving
 * the grammar to GStreamer's SDP parser and reading the attribute values with small helpers.
 * ParseSdp fills a section in layers: the table of static types first, the rtpmap over it, then
 * format parameters, picture size, control, port, address and frame rate. ControlUrl and
 * AudioVideo work on the result afterwards, the one to address a subsession in a request, the
 * other to drop media that are neither audio nor video.
 */
#include "rtspsource/SdpSession.h"

#include <gst/sdp/sdp.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace rtspsource {

namespace {

// The rate is the RTP clock, which need not be the sampling rate: MPA counts in 90000 units.
struct StaticType {
  int pt;
  const char* name;
  unsigned rate;
  unsigned channels;
};
// The payload types a description may use without an rtpmap.
constexpr StaticType kStatic[] = {{0, "PCMU", 8000, 1},  {3, "GSM", 8000, 1},    {8, "PCMA", 8000, 1},
                                  {9, "G722", 8000, 1},  {14, "MPA", 90000, 1},  {26, "JPEG", 90000, 1},
                                  {31, "H261", 90000, 1}, {32, "MPV", 90000, 1}, {33, "MP2T", 90000, 1},
                                  {34, "H263", 90000, 1}};

std::string Trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads the leading digits and ignores what follows, so "30.5" gives 30. Text without a number and
// values above 0xFFFFFF both give 0.
unsigned ToUnsigned(const std::string& s) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s.c_str(), &end, 10);
  return end == s.c_str() || v > 0xFFFFFFu ? 0 : static_cast<unsigned>(v);
}

// "PT rest" with PT the subsession's payload type; the rest, or nothing for another type.
bool ForPayload(const char* value, int pt, std::string* rest) {
  if (value == nullptr) return false;
  std::string v = Trim(value);
  size_t space = v.find(' ');
  // ToUnsigned turns unreadable text into 0, which is also the type of PCMU. The digit test keeps
  // such text from matching payload type 0.
  if (space == std::string::npos || ToUnsigned(v.substr(0, space)) != static_cast<unsigned>(pt) ||
      v.substr(0, space).empty() || !std::isdigit(static_cast<unsigned char>(v[0])))
    return false;
  *rest = Trim(std::string_view(v).substr(space + 1));
  return true;
}

// Splits "a=1; B=2" at the semicolons into a -> 1 and b -> 2. Just the first '=' of a part divides
// it, so base64 padding at the end of a value survives. A name without '=' gets an empty value,
// and of a repeated name the last value stays.
void ReadFmtp(const std::string& text, SubsessionInfo* s) {
  size_t start = 0;
  while (start < text.size()) {
    size_t semi = text.find(';', start);
    std::string part = Trim(std::string_view(text).substr(start, semi == std::string::npos ? std::string::npos
                                                                                           : semi - start));
    size_t eq = part.find('=');
    std::string name = Trim(std::string_view(part).substr(0, eq));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!name.empty()) s->fmtp[name] = eq == std::string::npos ? std::string() : Trim(part.substr(eq + 1));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
}

}  // namespace

bool ParseSdp(std::string_view text, std::vector<SubsessionInfo>* out) {
  if (out == nullptr) return false;
  out->clear();
  if (text.empty()) return false;
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new(&msg) != GST_SDP_OK) return false;
  bool ok = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                         static_cast<guint>(text.size()), msg) == GST_SDP_OK &&
            gst_sdp_message_medias_len(msg) > 0;
  // With ok false the loop is skipped, so success and failure share the one free of the message
  // below.
  for (guint i = 0; ok && i < gst_sdp_message_medias_len(msg); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(msg, i);
    SubsessionInfo s;
    s.medium = gst_sdp_media_get_media(m) != nullptr ? gst_sdp_media_get_media(m) : "";
    // The first format listed decides the payload type for the whole section.
    const gchar* fmt = gst_sdp_media_formats_len(m) > 0 ? gst_sdp_media_get_format(m, 0) : nullptr;
    s.payloadFormat = fmt != nullptr ? static_cast<int>(ToUnsigned(fmt)) : 0;
    for (const StaticType& st : kStatic) {
      if (st.pt == s.payloadFormat) {
        s.codecName = st.name;
        s.timestampFrequency = st.rate;
        s.channels = st.channels;
      }
    }
    std::string rest;
    // An rtpmap replaces what the table gave. If the section's first rtpmap is for another type,
    // the table's values stay.
    if (ForPayload(gst_sdp_media_get_attribute_val(m, "rtpmap"), s.payloadFormat, &rest)) {
      // codec/rate[/channels]
      size_t a = rest.find('/');
      s.codecName = Upper(rest.substr(0, a));
      if (a != std::string::npos) {
        size_t b = rest.find('/', a + 1);
        // In "MPEG4-GENERIC/48000/2" a is 13 and b is 19, so the rate is the 19 - 13 - 1 = 5
        // characters between them. Without a second slash the channel count is 1.
        s.timestampFrequency = ToUnsigned(rest.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1));
        s.channels = b == std::string::npos ? 1 : ToUnsigned(rest.substr(b + 1));
      }
    }
    if (ForPayload(gst_sdp_media_get_attribute_val(m, "fmtp"), s.payloadFormat, &rest)) ReadFmtp(rest, &s);
    if (const gchar* dims = gst_sdp_media_get_attribute_val(m, "x-dimensions")) {
      std::string d = dims;
      size_t comma = d.find(',');
      if (comma != std::string::npos) {
        s.width = ToUnsigned(Trim(d.substr(0, comma)));
        s.height = ToUnsigned(Trim(d.substr(comma + 1)));
      }
    }
    if (const gchar* control = gst_sdp_media_get_attribute_val(m, "control")) s.control = Trim(control);
    guint port = gst_sdp_media_get_port(m);
    s.port = port <= 65535 ? static_cast<int>(port) : 0;
    const GstSDPConnection* c = gst_sdp_media_connections_len(m) > 0 ? gst_sdp_media_get_connection(m, 0) : nullptr;
    // The address of the media section goes before that of the whole session.
    if (c == nullptr || c->address == nullptr) c = gst_sdp_message_get_connection(msg);
    if (c != nullptr && c->address != nullptr) s.connection = Trim(c->address);
    const gchar* rate = gst_sdp_media_get_attribute_val(m, "framerate");
    if (rate == nullptr) rate = gst_sdp_media_get_attribute_val(m, "x-framerate");
    if (rate != nullptr) s.frameRate = ToUnsigned(Trim(rate));
    out->push_back(std::move(s));
  }
  gst_sdp_message_free(msg);
  if (!ok) out->clear();
  return ok;
}

std::string ControlUrl(const std::string& base, const std::string& control) {
  if (control.empty() || control == "*") return base;
  if (control.find("://") != std::string::npos) return control;
  // The slash is added just once: "base" and "base/" with "track1" both give "base/track1".
  if (!base.empty() && base.back() == '/') return base + control;
  return base + "/" + control;
}

std::vector<SubsessionInfo> AudioVideo(const std::vector<SubsessionInfo>& all) {
  std::vector<SubsessionInfo> out;
  for (const SubsessionInfo& s : all)
    if (s.medium == "audio" || s.medium == "video") out.push_back(s);
  return out;
}

}  // namespace rtspsource
