/*
 * Turns the words and numbers of a text layout into the codes and integers that the message and
 * content objects store, and steps through the messages. Word setters differ in what they do with
 * a missing or unknown word: some keep the old value, others fall back to a default. Colours go
 * through ParseColour, and start times are split from the right. The content object owns its
 * messages and moves a bounds-checked current index over them.
 */
#include <layoutcore/TlRtTextContent.h>

#include <platform/Text.h>

// ---- TlRtTextMessage ----

bool TlRtTextMessage::SetPosition(std::string_view word) {
  // An empty word keeps the old position; an unknown one is stored as kPositionOther and still
  // returns true.
  if (word.empty()) return false;
  if (plat::EqualsNoCase(word, "top"))
    m_position = kPositionTop;
  else if (plat::EqualsNoCase(word, "center"))
    m_position = kPositionCenter;
  else
    m_position = kPositionOther;
  return true;
}

bool TlRtTextMessage::SetFontStyle(std::string_view words) {
  if (words.empty()) return false;
  // Plain substring search, case sensitive, so separators do not matter: "bold italic" gives 1 |
  // 256 = 257. Bits from earlier calls stay set, and text with no known word still returns true.
  if (words.find("underline") != std::string_view::npos) m_fontStyle |= kStyleUnderline;
  if (words.find("bold") != std::string_view::npos) m_fontStyle |= kStyleBold;
  if (words.find("italic") != std::string_view::npos) m_fontStyle |= kStyleItalic;
  return true;
}

uint32_t TlRtTextMessage::ParseColour(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  uint64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + static_cast<uint64_t>(s[i++] - '0');
    // Pinning v just above the 32-bit range keeps the next multiplication by ten far from 64-bit
    // overflow, however many digits follow.
    if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull + 1;  // beyond 32 bits: saturate below
  }
  if (v > 0xFFFFFFFFull) return neg ? 0x80000000u : 0xFFFFFFFFu;
  // Negative numbers become their two's complement bits: "-1" gives 0xFFFFFFFF and "-16777216"
  // gives 0xFF000000. Anything below -2^31 is held at 0x80000000. Text without digits gives 0.
  if (neg) return v > 0x80000000ull ? 0x80000000u : static_cast<uint32_t>(0u - static_cast<uint32_t>(v));
  return static_cast<uint32_t>(v);
}

bool TlRtTextMessage::SetFontColor(std::string_view number) {
  m_fontColor = ParseColour(number);
  return true;
}

bool TlRtTextMessage::SetBkColor(std::string_view number) {
  m_bkColor = ParseColour(number);
  return true;
}

bool TlRtTextMessage::SetBkImageID(std::string_view id) {
  // The flag and old id are dropped first, so a refused id leaves no image flagged.
  m_hasBkImage = false;
  m_bkImageId.Clear();
  if (!m_bkImageId.Set(id)) return false;
  m_hasBkImage = true;
  return true;
}

bool TlRtTextMessage::SetBkImageFilename(std::string_view name) {
  m_hasBkImage = false;
  if (!m_bkImageFilename.Set(name)) return false;
  m_hasBkImage = true;
  return true;
}

void TlRtTextMessage::SetAlign(std::optional<std::string_view> word) {
  if (word && plat::EqualsNoCase(*word, "center"))
    m_align = kAlignCenter;
  else if (word && plat::EqualsNoCase(*word, "right"))
    m_align = kAlignRight;
  else
    m_align = kAlignLeft;
}

void TlRtTextMessage::SetCrawlDirection(std::optional<std::string_view> word) {
  struct {
    const char* word;
    uint16_t code;
  } const words[] = {{"left", kCrawlLeft}, {"right", kCrawlRight}, {"up", kCrawlUp}, {"down", kCrawlDown}};
  // Set before the lookup, so a missing or unknown word ends as no crawl rather than keeping the
  // old direction.
  m_crawlDirection = kCrawlNone;
  if (!word) return;
  for (const auto& w : words)
    if (plat::EqualsNoCase(*word, w.word)) m_crawlDirection = w.code;
}

bool TlRtTextMessage::SetCrawlSpeed(std::optional<std::string_view> word) {
  // A missing word keeps the present speed, whereas an unknown word selects normal.
  if (!word) return false;
  if (plat::EqualsNoCase(*word, "slow"))
    m_crawlSpeed = kSpeedSlow;
  else if (plat::EqualsNoCase(*word, "fast"))
    m_crawlSpeed = kSpeedFast;
  else
    m_crawlSpeed = kSpeedNormal;
  return true;
}

bool TlRtTextMessage::SetText(std::string_view text) {
  if (text.empty()) return false;
  m_text.emplace(text);
  return true;
}

int TlRtTextMessage::GetText(std::string& out) const {
  if (!m_text) return 0;
  out = *m_text;
  return static_cast<int>(plat::Utf16Units(*m_text));
}

// ---- TlRtTextContent ----

bool TlRtTextContent::SetStartTime(std::string_view text) {
  // The working buffer holds 31 characters.
  std::string work = plat::TruncateUtf16Units(text, 31);
  // Fields and separators are paired from the right. "2024:03:05-10:20:30" yields second 30,
  // minute 20, hour 10, day 5, month 3, each cut off before the next search, and the rest, 2024,
  // is the year. On an early return the fields not reached keep their earlier values.
  int* fields[] = {&m_second, &m_minute, &m_hour, &m_day, &m_month};
  const char separators[] = {':', ':', '-', ':', ':'};
  for (int i = 0; i < 5; ++i) {
    size_t at = work.rfind(separators[i]);
    if (at == std::string::npos) return true;
    *fields[i] = plat::WToI(std::string_view(work).substr(at + 1));
    work.resize(at);
  }
  m_year = plat::WToI(work);
  return true;
}

bool TlRtTextContent::GetStartTime(plat::SystemTime& out) const {
  // Clearing out first keeps the caller's old data from surviving in members not assigned below.
  out = plat::SystemTime{};
  out.wYear = static_cast<uint16_t>(m_year);
  out.wMonth = static_cast<uint16_t>(m_month);
  out.wDay = static_cast<uint16_t>(m_day);
  out.wHour = static_cast<uint16_t>(m_hour);
  out.wMinute = static_cast<uint16_t>(m_minute);
  out.wSecond = static_cast<uint16_t>(m_second);
  return true;
}

int TlRtTextContent::AddTextMessage(std::unique_ptr<TlRtTextMessage> message) {
  if (message) m_messages.push_back(std::move(message));
  return GetMessageSize();
}

TlRtTextMessage* TlRtTextContent::GetTextMessage(int index) const {
  if (index < 0 || index >= GetMessageSize()) return nullptr;
  return m_messages[static_cast<size_t>(index)].get();
}

bool TlRtTextContent::SetCurrentTextMessage(int index) {
  if (index < 0 || index >= GetMessageSize()) return false;
  m_current = index;
  return true;
}

TlRtTextMessage* TlRtTextContent::GetNextTextMessage() {
  // With three messages the index goes 0, 1, 2; the next call returns null and leaves it at 2, so
  // later calls stay null until SetCurrentTextMessage(0) restarts the round. A single message is
  // returned every time.
  const int candidate = GetMessageSize() > 1 ? m_current + 1 : m_current;
  TlRtTextMessage* m = GetTextMessage(candidate);
  if (m) m_current = candidate;
  return m;
}
