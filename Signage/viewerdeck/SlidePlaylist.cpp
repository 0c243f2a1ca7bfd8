/*
 * Loads a playlist file into the element's two lists. ConstructFileList parses the XML,
 * ReadSlidePlaylist picks the two mode flags and the content entries from the root's children, and
 * ReadItem fills one item from each entry. Tag names match in either case and unknown tags are
 * skipped, so the order of different tags inside an entry does not matter.
 */
#include <limits>

#include <ldutil/LdAutoLock.h>
#include <ldutil/LdLogWriter.h>
#include <ldutil/LdXML.h>
#include <platform/Text.h>

#include "LqxRAVAreda.h"

namespace {

// Leading blanks, an optional sign and the digits that follow; 0 without digits. A value
// beyond 64 bits stops at the limit.
int64_t LeadingInteger(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint64_t v = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
    // The test runs before the multiplication, so v cannot wrap; once it reaches kMax, each
    // further digit leaves it there. The text "12s" gives 12.
    v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;
  }
  // v is at most kMax, so the negated value is at least -kMax and fits.
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

AMS_SLIDE_ITEM ReadItem(const LdXMLElement& content) {
  AMS_SLIDE_ITEM item;
  const int n = content.GetChildCount();
  for (int i = 0; i < n; ++i) {
    const LdXMLElement e = content.GetChild(i);
    const std::string name = e.GetName();
    const std::string val = e.GetVal();
    if (plat::EqualsNoCase(name, "content_id")) item.strContentID = val;
    else if (plat::EqualsNoCase(name, "content_name")) item.strContentName = val;
    else if (plat::EqualsNoCase(name, "duration")) item.nDuration = LeadingInteger(val);
    else if (plat::EqualsNoCase(name, "file_name")) item.strFilePath = val;
    else if (plat::EqualsNoCase(name, "targeted")) {
      // The flag is only ever set: a "false" here does not undo what an age or gender tag has set.
      if (plat::EqualsNoCase(val, "true")) item.bTargeted = 1;
    } else if (plat::EqualsNoCase(name, "age")) {
      item.strAge = val;
      if (!val.empty()) item.bTargeted = 1;
    } else if (plat::EqualsNoCase(name, "gender")) {
      item.strGender = val;
      if (!val.empty()) item.bTargeted = 1;
    } else if (plat::EqualsNoCase(name, "effect_in")) item.strEffectIn = val;
    else if (plat::EqualsNoCase(name, "effect_out")) item.strEffectOut = val;
  }
  return item;
}

}  // namespace

SlidePlaylist ReadSlidePlaylist(const LdXMLElement& root) {
  SlidePlaylist list;
  const int n = root.GetChildCount();
  for (int i = 0; i < n; ++i) {
    const LdXMLElement e = root.GetChild(i);
    const std::string name = e.GetName();
    if (plat::EqualsNoCase(name, "ams_type")) {
      if (plat::EqualsNoCase(e.GetVal(), "target")) list.targeted = true;
    } else if (plat::EqualsNoCase(name, "ams_direct")) {
      if (plat::EqualsNoCase(e.GetVal(), "true")) list.direct = true;
    } else if (plat::EqualsNoCase(name, "content")) {
      list.items.push_back(ReadItem(e));
    }
  }
  return list;
}

bool LqxRAVAreda::ConstructFileList(const char* path) {
  if (path == nullptr) return false;
  LdAutoLock lock(m_lock);
  // The slide on screen still has to end at its time should the new list not load.
  std::optional<EndingSlide> showing = SlideOnScreen();
  // If no slide is found now, one kept by an earlier failed load is carried on.
  if (!showing) showing = m_ending;
  // The lists are cleared before the load, whereas the target and direct flags keep their old
  // values when the load fails.
  m_working.clear();
  m_base.clear();
  LdXMLReader reader;
  long error = 0;
  if (!reader.LoadXML(std::filesystem::path(path), &error)) {
    LdLogWriter(".\\LqxRAVAreda", __LINE__, LDLOG_LEVEL_ERROR)(
        "[LqxRAVAreda::ConstructFileList] playlist not loaded (%ld) : %s", error, path);
    m_ending = showing;
    ExitNextChild();
    return false;
  }
  m_ending.reset();
  SlidePlaylist list = ReadSlidePlaylist(reader.GetRootElement());
  m_bAmsTarget = list.targeted;
  m_bAmsDirect = list.direct;
  // Copied first, because the move on the following line takes the items out of the list; both
  // lists start out equal.
  m_working = list.items;
  m_base = std::move(list.items);
  // A next slide prepared from the old list is prepared again from the new one.
  ExitNextChild();
  return true;
}
