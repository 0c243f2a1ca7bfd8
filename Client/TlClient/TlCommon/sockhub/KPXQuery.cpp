/*
 * Percent-encodes text byte by byte for use as one query value, so a space becomes %20 and "a&b"
 * becomes "a%26b".
 */
#include "sockhub/KPXQuery.h"

namespace sockhub_detail {

std::string QueryValue(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == '&' || c == '#' || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace sockhub_detail
