/*
 * Wraps ICU's time-zone and calendar classes in functions that take UTF-8 ids and report failure
 * as an empty string, false or 0 instead of an ICU status. Functions that need a zone object get
 * it from Zone, which turns unknown ids away first. ZoneList combines the two name mappings with
 * Zone into a table that is built once per process; the other functions keep nothing between calls
 * and create their ICU objects anew.
 */
#include <hostkit/IcuZones.h>

#include <unicode/calendar.h>
#include <unicode/strenum.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace hostkit {
namespace {

icu::UnicodeString U(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string S(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::unique_ptr<icu::TimeZone> Zone(std::string_view iana) {
  if (!IsKnownIanaZone(iana)) return nullptr;
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(U(iana)));
}

}  // namespace

std::string ZoneKeyToIana(std::string_view key) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString id;
  // "001" is the region code for the world and selects the key's default zone, not that of one
  // country. A key without a mapping is no ICU error: the id stays without text and the result is
  // empty.
  icu::TimeZone::getIDForWindowsID(U(key), "001", id, status);
  if (U_FAILURE(status)) return {};
  return S(id);
}

std::string IanaToZoneKey(std::string_view iana) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString key;
  icu::TimeZone::getWindowsID(U(iana), key, status);
  if (U_FAILURE(status)) return {};
  return S(key);
}

bool IsKnownIanaZone(std::string_view iana) {
  if (iana.empty()) return false;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString canonical;
  UBool isSystem = false;
  icu::TimeZone::getCanonicalID(U(iana), canonical, isSystem, status);
  // Success alone is not enough: ICU also accepts custom ids such as "GMT+3", and isSystem is
  // false for those.
  return U_SUCCESS(status) && isSystem;
}

const std::vector<ZoneEntry>& ZoneList() {
  static std::once_flag once;
  static std::vector<ZoneEntry> list;
  // Callers that arrive during the first build wait for it; afterwards the list does not change,
  // so the reference can be read without a lock. An early return counts as done, so a failed
  // enumeration leaves the list empty for the life of the process.
  std::call_once(once, [] {
    std::map<std::string, ZoneEntry> byKey;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::StringEnumeration> ids(
        icu::TimeZone::createTimeZoneIDEnumeration(UCAL_ZONE_TYPE_CANONICAL, nullptr, nullptr, status));
    if (U_FAILURE(status) || !ids) return;
    const icu::UnicodeString* id;
    while ((id = ids->snext(status)) != nullptr && U_SUCCESS(status)) {
      const std::string key = IanaToZoneKey(S(*id));
      // Many ids share one key: Europe/Berlin and Europe/Rome both give "W. Europe Standard Time".
      // The first one makes the entry, and its iana field is taken from the key, so the
      // enumeration order does not matter.
      if (key.empty() || byKey.count(key)) continue;
      ZoneEntry e;
      e.key = key;
      e.iana = ZoneKeyToIana(key);
      auto tz = Zone(e.iana);
      if (!tz) continue;
      e.hasDaylight = tz->useDaylightTime();
      e.rawOffsetMinutes = tz->getRawOffset() / 60000;
      // The sign is printed separately, so the division and remainder work on the absolute value:
      // -210 gives 210, then 3 and 30, shown as "(UTC-03:30) ".
      const int off = e.rawOffsetMinutes < 0 ? -e.rawOffsetMinutes : e.rawOffsetMinutes;
      char buf[32];
      std::snprintf(buf, sizeof buf, "(UTC%c%02d:%02d) ", e.rawOffsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
      e.display = buf + key;
      byKey.emplace(key, std::move(e));
    }
    for (auto& kv : byKey) list.push_back(std::move(kv.second));
  });
  return list;
}

bool ZoneRawOffsetMinutes(std::string_view iana, int& minutes) {
  auto tz = Zone(iana);
  if (!tz) return false;
  minutes = tz->getRawOffset() / 60000;
  return true;
}

bool ZoneUsesDaylight(std::string_view iana) {
  auto tz = Zone(iana);
  return tz && tz->useDaylightTime();
}

bool ZoneInDaylight(std::string_view iana, int64_t unixMs) {
  auto tz = Zone(iana);
  if (!tz) return false;
  UErrorCode status = U_ZERO_ERROR;
  const bool in = tz->inDaylightTime(static_cast<UDate>(unixMs), status);
  return U_SUCCESS(status) && in;
}

int ZoneDataVersion() {
  UErrorCode status = U_ZERO_ERROR;
  const char* v = icu::TimeZone::getTZDataVersion(status);
  if (U_FAILURE(status) || !v) return 0;
  int year = 0;
  char letter = 0;
  // One converted field is enough, so a version without a letter still counts: "2023c" gives
  // 202303 and "2023" gives 202300.
  if (std::sscanf(v, "%4d%c", &year, &letter) < 1) return 0;
  return year * 100 + (letter >= 'a' && letter <= 'z' ? letter - 'a' + 1 : 0);
}

std::string StandardTimeZone(std::string_view iana) {
  auto tz = Zone(iana);
  if (!tz) return {};
  const int raw = tz->getRawOffset();
  // An offset of 5 h 30 min is 19800000 ms and leaves a remainder of 1800000, so the result is
  // empty.
  if (raw % 3600000 != 0) return {};
  const int hours = raw / 3600000;
  if (hours == 0) return "Etc/GMT";
  // The Etc zones count the other way round: Etc/GMT-1 is one hour east.
  return "Etc/GMT" + std::string(hours > 0 ? "-" : "+") + std::to_string(hours > 0 ? hours : -hours);
}

bool UnixMsToLocal(std::string_view iana, int64_t unixMs, LocalFields& out) {
  auto tz = Zone(iana);
  if (!tz) return false;
  UErrorCode status = U_ZERO_ERROR;
  // The calendar takes ownership of the zone, hence release().
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(tz.release(), status));
  if (U_FAILURE(status)) return false;
  cal->setTime(static_cast<UDate>(unixMs), status);
  // ICU calls do nothing once status holds a failure, so one check at the end covers them all.
  // When it returns false, out may be partly written. ICU counts months from 0, hence the + 1.
  out.year = cal->get(UCAL_YEAR, status);
  out.month = cal->get(UCAL_MONTH, status) + 1;
  out.day = cal->get(UCAL_DATE, status);
  out.hour = cal->get(UCAL_HOUR_OF_DAY, status);
  out.minute = cal->get(UCAL_MINUTE, status);
  out.second = cal->get(UCAL_SECOND, status);
  return U_SUCCESS(status);
}

bool LocalToUnixMs(std::string_view iana, const LocalFields& in, int64_t& unixMs) {
  if (in.year < 1601 || in.year > 30827 || in.month < 1 || in.month > 12 || in.day < 1 || in.day > 31 ||
      in.hour < 0 || in.hour > 23 || in.minute < 0 || in.minute > 59 || in.second < 0 || in.second > 59)
    return false;
  auto tz = Zone(iana);
  if (!tz) return false;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(tz.release(), status));
  if (U_FAILURE(status)) return false;
  // A new calendar holds the current time; clearing it also drops the milliseconds, which set()
  // below does not touch.
  cal->clear();
  // The range check above lets day 31 through for any month. A strict calendar makes getTime fail
  // on 31 April, where a lenient one would move on to 1 May.
  cal->setLenient(false);
  cal->set(in.year, in.month - 1, in.day, in.hour, in.minute, in.second);
  const UDate t = cal->getTime(status);
  if (U_FAILURE(status)) return false;  // e.g. 31 April
  unixMs = static_cast<int64_t>(t);
  return true;
}

}  // namespace hostkit
