/*
 * Builds command bytes in two stages: Bytes or Expand first makes the complete byte string, and
 * Put then copies it into the caller's buffer only if all of it fits. The position returned by one
 * write is what the caller passes to the next, so the object keeps no state between calls. Read
 * fetches templates from a script and touches neither buffer nor position.
 */
#include "switchscript/MSUtil.h"

#include <cstring>

#include <layoutcore/CXmlHandler.h>
#include <platform/Text.h>

namespace {

// Byte of an escape name; -1 for a name that stands for nothing.
int EscapeByte(std::string_view name) {
  static constexpr struct {
    const char* name;
    int byte;
  } kNames[] = {{"ESC", 27}, {"CR", 13}, {"LF", 10}, {"DEL", 127}, {"SPACE", 32}};
  for (const auto& n : kNames)
    if (plat::EqualsNoCase(name, n.name)) return n.byte;
  return -1;
}

int Put(const std::string& bytes, std::span<uint8_t> buffer, uint16_t position) {
  // The position is tested first so that the unsigned subtraction cannot wrap. With a 64-byte
  // buffer and position 60, 4 bytes fit and 5 do not.
  if (position > buffer.size() || bytes.size() > buffer.size() - position) return MSUtil::kNoRoom;
  if (!bytes.empty()) std::memcpy(buffer.data() + position, bytes.data(), bytes.size());
  return static_cast<int>(position + bytes.size());
}

}  // namespace

int MSUtil::Read(std::string_view section, std::string_view key, std::string& value,
                 const CXmlHandler* script) const {
  if (script == nullptr || !script->HasDocument()) return 0;
  std::string text;
  if (!script->GetElementText(section, key, text, kMaxTemplateChars + 1)) return 0;
  value = std::move(text);
  return 1;
}

std::string MSUtil::Bytes(std::string_view text) {
  std::u16string units = plat::Utf8ToUtf16(text);
  std::string out;
  out.reserve(units.size());
  for (char16_t u : units) out.push_back(static_cast<char>(u & 0xff));
  return out;
}

bool MSUtil::IsPlainValue(std::string_view text) {
  for (char c : Bytes(text)) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return false;
  }
  return true;
}

std::string MSUtil::Expand(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  for (;;) {
    size_t open = rest.find('{');
    size_t close = rest.find('}');
    // A closing brace ahead of the next opening one ends the expansion for good: "}{CR}" comes out
    // unchanged, {CR} included.
    if (close == std::string_view::npos || (open != std::string_view::npos && close < open)) {
      out += Bytes(rest);
      break;
    }
    // A closing brace with no opening one ends a name that starts right here.
    size_t nameStart = 0;
    if (open != std::string_view::npos) {
      out += Bytes(rest.substr(0, open));
      nameStart = open + 1;
    }
    int byte = EscapeByte(rest.substr(nameStart, close - nameStart));
    // An unknown name adds no byte, so "{TAB}" vanishes together with its braces.
    if (byte >= 0) out.push_back(static_cast<char>(byte));
    rest = rest.substr(close + 1);
  }
  return out;
}

int MSUtil::AddValue(std::string_view text, std::span<uint8_t> buffer, uint16_t position) const {
  return Put(Bytes(text), buffer, position);
}

int MSUtil::CheckCmd(std::string_view text, std::span<uint8_t> buffer, uint16_t position) const {
  return Put(Expand(text), buffer, position);
}
