/*
 * Turns a pipe name into an abstract socket address; both ends meet only if they use the same name
 * and the same prefix from the environment.
 */
#include "PipeName.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace pipepost_detail {
namespace {

uint64_t Fnv1a(std::string_view s, uint64_t basis) {
  uint64_t h = basis;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void AppendHex(std::string& out, uint64_t v) {
  static const char* digits = "0123456789abcdef";
  // Goes from the top four bits down and keeps leading zeros, so the result is 16 digits: 0x1f
  // gives fourteen zeros, then 1f.
  for (int i = 60; i >= 0; i -= 4) out.push_back(digits[(v >> i) & 0xF]);
}

std::string Prefix() {
  const char* env = std::getenv("TILORA_BUS_PREFIX");
  std::string out;
  for (const char* p = env ? env : ""; *p && out.size() < 40; ++p) {
    char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out.push_back(c);
  }
  return out;
}

}  // namespace

std::string HashedName(std::string_view kind, std::string_view name) {
  std::string out(kind);
  out += "-";
  out += Prefix();
  out += "-";
  AppendHex(out, Fnv1a(name, 14695981039346656037ull));
  AppendHex(out, Fnv1a(name, 0x6c62272e07bb0142ull));
  return out;
}

bool PipeAddress(std::string_view pipeName, sockaddr_un& addr, socklen_t& len) {
  if (pipeName.empty()) return false;
  std::string name = HashedName("tilora-pipe", pipeName);
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The longest name is 11 + 1 + 40 + 1 + 32 = 85 bytes, 86 with the leading zero byte.
  if (name.size() + 1 > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // In an abstract address every byte within len belongs to the name, so the zero padding must not
  // be counted.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return true;
}

}  // namespace pipepost_detail
