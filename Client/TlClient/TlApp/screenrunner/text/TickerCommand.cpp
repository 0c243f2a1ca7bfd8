/*
 * Turns a ticker message body into positional fields, stores them in m_fields and has the text
 * locator start them. DoProcess drives the path: it resets the fields, lets ParseTickerData fill
 * them, asks the locator for a font size, then calls SetMSGData and DisposeText. The size can only
 * be computed after parsing, since it depends on the parsed size name and font name. The message
 * id is written to the status folder last, once the ticker has started, and a failed write is
 * logged without changing the result.
 */
#include "text/TickerCommand.h"

#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Paths.h>
#include <platform/Text.h>
#include <platform/Time.h>

#include "PlayerCommands.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kTickerSource = "PlayTickerMsg";
// Longest body text put in one log line.
constexpr size_t kMaxLoggedUnits = 1024;

#define TICK_LOG(fn, fmt, ...) \
  plat::LdLogWriter::Printf(kTickerSource, __LINE__, 5, "%s()-#%d: " fmt, fn, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

bool Is(std::string_view a, const char* b) { return plat::EqualsNoCase(a, b); }

// The fields between "|" delimiters, empty ones skipped as the tokenizer of the body does.
std::vector<std::string_view> Tokens(std::string_view body) {
  // The views point into body, which must outlive them. Skipped empty fields move the later ones
  // forward: "a||b" gives two tokens, a and b. An absent value therefore needs a word in its
  // place, as "NULL" does for the background image.
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('|', pos);
    if (end == std::string_view::npos) end = body.size();
    if (end > pos) out.push_back(body.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// A decimal number as the wide-text reader takes it: leading blanks and sign, digits up to
// the first other character; 0 when none. Clamped to the long range.
long Number(std::string_view s) {
  // strtol needs a terminated string, which a view does not promise, hence the copy. "12abc" gives
  // 12 and "abc" gives 0.
  std::string t(s.substr(0, 32));
  return std::strtol(t.c_str(), nullptr, 10);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Each pair is decoded on its own, so a bad or absent pair leaves the others intact. "FF8000"
// gives 255, 128 and 0, packed with red lowest as 0x000080FF; "GG8000" keeps its green and gives
// 0x00008000.
uint32_t TickerColour(std::string_view s) {
  uint32_t rgb[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (s.size() < static_cast<size_t>(i * 2 + 2)) break;
    int hi = HexDigit(s[i * 2]), lo = HexDigit(s[i * 2 + 1]);
    if (hi < 0 || lo < 0) continue;
    rgb[i] = static_cast<uint32_t>(hi * 16 + lo);
  }
  return rgb[0] | (rgb[1] << 8) | (rgb[2] << 16);
}

std::string TickerFontName(std::string_view name) {
  // Without the unsigned cast, bytes of a non-ASCII UTF-8 name could be negative where char is
  // signed, and would be refused as control characters.
  for (char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::string();
  if (name.find("..") != std::string_view::npos) return std::string();
  return plat::TruncateUtf16Units(name, PlayTickerMsg::kMaxNameUnits);
}

// Fields are stored in order until one is missing, so a false return leaves the earlier ones set
// and only the text cleared. Tokens after the seventeenth are ignored. The style bits are ORed in,
// so m_fields must be fresh before the call.
bool PlayTickerMsg::ParseTickerData(std::string_view body) {
  const char* fn = "PlayTickerMsg::ParseTickerData";
  std::vector<std::string_view> f = Tokens(body);
  // Indexed by field position, so the order must match the switch cases below.
  static const char* const kMissing[17] = {
      "Data is NULL!",       "Version is NULL!",    "Text filed is NULL!",
      "Font is NULL!",       "Font size is NULL!",  "Bold filed is NULL!",
      "Underline field is NULL!", "Italic field is NULL!", "Font color is NULL!",
      "Background color is NULL!", "Background image is NULL!", "Background transparency is NULL!",
      "Position is NULL!",   "Direction is NULL!",  "Speed is NULL!",
      "StartTime is NULL!",  "Duration is NULL!"};
  auto missing = [&](size_t i) {
    TICK_LOG(fn, "Failed to parse ticker data. %s\n", kMissing[i]);
    m_fields.text.clear();
    return false;
  };
  TickerMessage& t = m_fields;
  for (size_t i = 0; i < 17; ++i) {
    if (i >= f.size()) return missing(i);
    std::string_view v = f[i];
    switch (i) {
      case 0: t.id = plat::TruncateUtf16Units(v, kMaxIdUnits); break;
      case 1: t.version = static_cast<uint16_t>(Number(v)); break;
      case 2:
        if (plat::Utf16Units(v) > kMaxTextUnits)
          TICK_LOG(fn, "ticker text of %zu units cut to %zu\n", plat::Utf16Units(v), kMaxTextUnits);
        t.text = plat::TruncateUtf16Units(v, kMaxTextUnits);
        break;
      case 3:
        t.fontName = TickerFontName(v);
        if (t.fontName.empty()) {
          TICK_LOG(fn, "refused font name: not a font family name; the fallback font is used\n");
          t.fontName = "Courier New";
        }
        break;
      case 4: t.sizeName = plat::TruncateUtf16Units(v, kMaxNameUnits); break;
      case 5:
        // Bold, underline and italic each own one hex digit of fontStyle: bold with italic gives
        // 0x101. Other words than "true" leave the bit as it is.
        if (Is(v, "true")) t.fontStyle |= 0x1;
        break;
      case 6:
        if (Is(v, "true")) t.fontStyle |= 0x10;
        break;
      case 7:
        if (Is(v, "true")) t.fontStyle |= 0x100;
        break;
      case 8: t.fontColor = TickerColour(v); break;
      case 9: t.bkColor = TickerColour(v); break;
      case 10:
        if (Is(v, "NULL"))
          t.bkImageFile.clear();
        else
          t.bkImageFile = plat::TruncateUtf16Units(v, kMaxNameUnits);
        break;
      case 11: t.bgTransparency = static_cast<uint16_t>(Number(v)); break;
      // An unknown position rejects the whole message, whereas an unknown direction becomes 0 and
      // an unknown speed becomes 16.
      case 12:
        if (Is(v, "top"))
          t.position = 1;
        else if (Is(v, "middle"))
          t.position = 16;
        else if (Is(v, "bottom"))
          t.position = 256;
        else {
          std::string word = plat::TruncateUtf16Units(v, kMaxNameUnits);
          TICK_LOG(fn, "Tilora Player don't support [%s] position for ticker message\n", word.c_str());
          t.text.clear();
          return false;
        }
        break;
      case 13:
        t.direction = Is(v, "left") ? 16 : Is(v, "right") ? 1 : Is(v, "up") ? 4096 : Is(v, "down") ? 256 : 0;
        break;
      case 14: t.speed = Is(v, "fast") ? 256 : Is(v, "slow") ? 1 : 16; break;
      case 15: {
        std::string tod = plat::TruncateUtf16Units(v, kMaxStartTimeUnits);
        // The body carries only a time of day. The date comes from SetToday, or from the local
        // clock while m_year is 0. Numbers are not padded: 5 March 2026 with "10:00:00" gives
        // "2026:3:5-10:00:00".
        int y = m_year, mo = m_month, d = m_day;
        if (y == 0) {
          plat::SystemTime now = plat::GetLocalTime();
          y = now.wYear;
          mo = now.wMonth;
          d = now.wDay;
        }
        t.startTime = std::to_string(y) + ":" + std::to_string(mo) + ":" + std::to_string(d) + "-" + tod;
        plat::DebugPrintf("%s()-#%d: Ticker starttime: [%s]\n", fn, __LINE__, t.startTime.c_str());
        break;
      }
      case 16: {
        long sec = Number(v);
        // A negative or oversized duration from the wire would wrap the millisecond time.
        if (sec < 0) sec = 0;
        // 4294967 s is 4294967000 ms, just under the 32-bit limit of 4294967296; one second more
        // would pass it.
        if (sec > static_cast<long>(kMaxDurationSec)) sec = kMaxDurationSec;
        t.durationSec = static_cast<uint32_t>(sec);
        break;
      }
      default: break;
    }
  }
  return true;
}

bool PlayTickerMsg::DoProcess(void*) {
  const char* fn = "PlayTickerMsg::DoProcess";
  if (m_locator == nullptr || !m_message) return false;
  std::string body;
  int len = 0;
  if (!m_message->GetBody(body, len)) return false;
  const std::string logged = plat::TruncateUtf16Units(body, kMaxLoggedUnits);
  TICK_LOG(fn, "Parse ticker data : [%s]\n", logged.c_str());
  // Clears what an earlier run stored, above all the style bits, which parsing only adds to.
  m_fields = TickerMessage{};
  if (!ParseTickerData(body)) {
    TICK_LOG(fn, "Failed to parse ticker data : [%s]\n", logged.c_str());
    return false;
  }
  const int size = m_locator->CalcFontSize(m_fields.sizeName, m_fields.fontName);
  m_fields.fontSize = size > 0 ? size : 10;
  if (!m_locator->SetMSGData(m_fields)) return false;
  if (!m_locator->DisposeText()) {
    TICK_LOG(fn, "Failed to dispose ticker message\n");
    return false;
  }
  const std::string folder = m_locator->GetStatusFolder();
  if (!folder.empty() && !m_fields.id.empty()) {
    if (playstatus::WriteKey(folder, "MessageStatus", "Message_Id", m_fields.id) == playstatus::WriteResult::kFailed)
      plat::LdLogWriter::Printf(kTickerSource, __LINE__, 5,
                                "PlayTLLWithTLT::DoProcess()-#%d:\t Failed to write message id to currentplaystatus.dat\n",
                                __LINE__);
  }
  return true;
}
