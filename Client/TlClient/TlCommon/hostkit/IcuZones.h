#pragma once
// Time-zone facts from ICU: the system's zone key names ("W. Europe Standard Time")
// against IANA ids ("Europe/Berlin"), offsets, daylight saving, local calendar fields.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hostkit {

struct ZoneEntry {
  std::string key;      // zone key name
  std::string iana;     // its IANA id for the world region
  std::string display;  // "(UTC+01:00) W. Europe Standard Time"
  bool hasDaylight = false;
  int rawOffsetMinutes = 0;
};

// Empty when the name is no known zone key name.
std::string ZoneKeyToIana(std::string_view key);
// Empty when no zone key name maps to the id.
std::string IanaToZoneKey(std::string_view iana);
// True when ICU knows the id as a zone of the time-zone database.
bool IsKnownIanaZone(std::string_view iana);
// Every zone key name once, sorted by name.
const std::vector<ZoneEntry>& ZoneList();
// The zone's standard offset from UTC.
bool ZoneRawOffsetMinutes(std::string_view iana, int& minutes);
// Whether the zone's current rules have daylight-saving time at all.
bool ZoneUsesDaylight(std::string_view iana);
// Whether the zone keeps daylight-saving time at the instant.
bool ZoneInDaylight(std::string_view iana, int64_t unixMs);
// The time-zone database version as yyyyNN ("2022e" → 202205); 0 when unknown.
int ZoneDataVersion();
// The zone's standard time all year: "Etc/GMT-1" for UTC+01:00; empty when the
// standard offset is not whole hours (no such zone exists).
std::string StandardTimeZone(std::string_view iana);

struct LocalFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
bool UnixMsToLocal(std::string_view iana, int64_t unixMs, LocalFields& out);
// False for fields out of range (no rolling over into the next month).
bool LocalToUnixMs(std::string_view iana, const LocalFields& in, int64_t& unixMs);

}  // namespace hostkit
