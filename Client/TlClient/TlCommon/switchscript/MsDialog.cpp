/*
 * Cuts received bytes to text, masks a secret and formats the local time; the functions share no
 * state.
 */
#include "switchscript/MsDialog.h"

#include <cstdio>
#include <cstring>

#include <platform/Time.h>
#include <switchscript/MSUtil.h>

namespace msdialog {

std::string ReplyText(const uint8_t* data, int count) {
  if (data == nullptr || count <= 0) return {};
  const void* nul = std::memchr(data, 0, static_cast<size_t>(count));
  size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : static_cast<size_t>(count);
  return std::string(reinterpret_cast<const char*>(data), n);
}

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  const std::string wire = MSUtil::Bytes(secret);
  // The two forms differ outside ASCII: U+00E9 is the single byte E9 on the wire but two bytes in
  // UTF-8.
  for (const std::string& s : {wire, std::string(secret)}) {
    size_t at = 0;
    while ((at = text.find(s, at)) != std::string::npos) {
      text.replace(at, s.size(), "****");
      // Goes on behind the mask; otherwise the secret "*" would be found in its own stars for
      // ever.
      at += 4;
    }
  }
  return text;
}

std::string RevTimeText() {
  plat::SystemTime t = plat::GetLocalTime();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d:%02d:%02d:%03d\n", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return buf;
}

}  // namespace msdialog
