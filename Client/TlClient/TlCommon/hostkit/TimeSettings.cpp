/*
 * Checks settings that arrive as text, turns them into what an ITimeNameBackend takes and calls
 * it. Zone names become IANA ids, while a date or a time of day is merged into the current local
 * time and converted to a UTC instant. Order matters in both clock updates: UpdateDate applies the
 * zone before converting, and UpdateTime sets the clock before network time is switched on again.
 * The backend pointer is the only state kept between calls, so the current zone is read anew for
 * each conversion.
 */
#include <hostkit/TimeSettings.h>

#include <hostkit/IcuZones.h>
#include <hostkit/LinkTable.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <platform/DebugOut.h>
#include <platform/Text.h>
#include <platform/Time.h>

namespace {

constexpr size_t kMaxZoneName = 255;        // zone key names
constexpr size_t kMaxDateTimeText = 15;     // "yyyy-mm-dd", "hh:mm"
constexpr size_t kMaxServerText = 1023;     // name-server values
constexpr size_t kMaxHostName = 64;         // static host names
constexpr size_t kMaxDnsName = 253;         // NTP server names
constexpr int kRestartRetries = 3;
constexpr const char* kHostNameTrim = "\"/\\[]:|<>+=;,?";

// Outside text in a log line: control characters shown as "?", cut to a sane length.
std::string Printable(std::string_view s) {
  std::string out;
  // The cast keeps bytes from 0x80 up out of the control range where char is signed, so UTF-8 text
  // stays readable in the log.
  for (char c : s.substr(0, 128)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (s.size() > 128) out += "...";
  return out;
}

bool IsIPv4(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  in_addr a{};
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool IsIPv6(std::string_view s) {
  if (s.empty() || s.size() > 45) return false;
  in6_addr a{};
  return inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

bool IsDnsName(std::string_view name, size_t maxLen) {
  if (name.empty() || name.size() > maxLen) return false;
  size_t start = 0;
  // The start may equal the size, so a dot at the end is seen as an empty label: "pc." gives "pc",
  // then "", and is refused, as is "a..b".
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    start = dot + 1;
    if (dot == name.size()) break;
  }
  return true;
}

// Zone key names hold letters, digits, blanks and ". - + _ ( ) /"; anything else (quotes,
// ";", line breaks, "..") is no zone name and is refused outright.
bool IsCleanZoneName(std::string_view zone) {
  if (zone.empty() || plat::Utf16Units(zone) > kMaxZoneName || zone.find("..") != std::string_view::npos) return false;
  // A key name such as "W. Europe Standard Time" passes on these characters alone. One with a
  // slash must also pass IsValidIanaId, which takes no blanks or brackets, so "Europe/Berlin" gets
  // through and "Europe/Some City" does not.
  for (char c : zone) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '.' || c == '-' || c == '+' || c == '_' || c == '(' || c == ')' || c == '/';
    if (!ok) return false;
  }
  // A "/" only as the separator of an IANA id: no paths.
  return zone.find('/') == std::string_view::npos || TimeSettings::IsValidIanaId(zone);
}

// "a<sep>b": both parts as decimal numbers; false without the separator.
bool SplitAt(std::string_view text, char sep, std::string_view& first, std::string_view& rest) {
  const size_t p = text.find(sep);
  if (p == std::string_view::npos) return false;
  first = text.substr(0, p);
  rest = text.substr(p + 1);
  return true;
}

// Gives lower-case pairs joined by ":", the form ChangeNamingServiceInfo compares with the link
// table: "00-1A-2B-3C-4D-5E" becomes "00:1a:2b:3c:4d:5e". Another character or a digit count other
// than 12 gives an empty string, which the caller takes as no match.
std::string NormaliseMac(std::string_view mac) {
  std::string hex;
  for (char c : mac) {
    if (c == '-' || c == ':') continue;
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return {};
    hex += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  }
  if (hex.size() != 12) return {};
  std::string out;
  for (size_t i = 0; i < 12; i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TimeSettings::TimeSettings(std::shared_ptr<ITimeNameBackend> backend)
    : backend_(backend ? std::move(backend) : MakeSystemdTimeNameBackend()) {}

bool TimeSettings::IsValidHostName(std::string_view name) { return IsDnsName(name, kMaxHostName); }

bool TimeSettings::IsValidIanaId(std::string_view id) {
  if (id.empty() || id.size() > kMaxZoneName || id.front() == '/' || id.back() == '/') return false;
  size_t start = 0;
  while (start <= id.size()) {
    size_t slash = id.find('/', start);
    if (slash == std::string_view::npos) slash = id.size();
    const std::string_view part = id.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
            c == '+' || c == '-'))
        return false;
    start = slash + 1;
    if (slash == id.size()) break;
  }
  return true;
}

// UpdateDate and UpdateTime convert with this zone. If the system's zone can't be read or is
// unknown, they go on in UTC instead of failing.
std::string TimeSettings::CurrentZone() {
  std::string iana;
  if (backend_->GetTimezone(iana) && IsValidIanaId(iana) && hostkit::IsKnownIanaZone(iana)) return iana;
  return "Etc/UTC";
}

bool TimeSettings::GetTimezoneInfo(std::string& zone, bool& daylight, int& version) {
  daylight = false;
  std::string iana;
  if (!backend_->GetTimezone(iana) || iana.empty()) {
    TL_DBG("Failed to get TIME_ZONE_INFORMATION\n");
    return false;
  }
  if (!IsValidIanaId(iana) || !hostkit::IsKnownIanaZone(iana)) {
    TL_DBG("Invalid TimeZone ID : [%s]\n", Printable(iana).c_str());
    return false;
  }
  daylight = hostkit::ZoneInDaylight(iana, NowUnixMs());
  version = hostkit::ZoneDataVersion();
  if (version == 0) {
    TL_DBG("Failed to get TZVersion\n");
    return false;
  }
  // Written last, so zone keeps its old text on the earlier failures, while daylight and version
  // may already have changed. An id for which the conversion gives nothing makes the call fail.
  zone = hostkit::IanaToZoneKey(iana);
  return !zone.empty();
}

// A nonzero daylight applies the zone as it is, even one without daylight saving. Zero swaps a
// zone that changes its clocks for one on standard time, and fails without touching the system if
// there is none.
bool TimeSettings::ApplyZone(const std::string& iana, int daylight) {
  std::string target = iana;
  // Without daylight saving the zone keeps its standard time all year.
  if (!daylight && hostkit::ZoneUsesDaylight(iana)) {
    target = hostkit::StandardTimeZone(iana);
    if (target.empty()) {
      TL_DBG("No zone keeps the standard time of [%s] all year\n", iana.c_str());
      return false;
    }
  }
  // Covers the replacement from StandardTimeZone as well as the caller's id, so the backend gets
  // only a known zone.
  if (!IsValidIanaId(target) || !hostkit::IsKnownIanaZone(target)) {
    TL_DBG("Invalid Timezone Information [%s]\n", Printable(target).c_str());
    return false;
  }
  if (!backend_->SetTimezone(target)) {
    TL_DBG("Failed to set the time zone [%s]\n", target.c_str());
    return false;
  }
  return true;
}

bool TimeSettings::SetTimezoneInfo(std::string_view zone, int daylight, std::string_view display) {
  if (zone.empty()) return false;
  if (!IsCleanZoneName(zone)) {
    TL_DBG("Invalid zone name [%s]\n", Printable(zone).c_str());
    return false;
  }
  std::string iana = hostkit::ZoneKeyToIana(zone);
  if (iana.empty() && IsValidIanaId(zone) && hostkit::IsKnownIanaZone(zone)) iana = std::string(zone);
  if (!iana.empty()) return ApplyZone(iana, daylight);

  // Not a zone by name: find one by the offset in its display text, "(UTC+01:00) ...".
  std::string offset;
  // A "+" anywhere wins over "-". Six characters from the sign are the offset: "(UTC+01:00)
  // Berlin" has it at position 4 and gives "+01:00".
  size_t c = display.find('+');
  if (c == std::string_view::npos) c = display.find('-');
  if (c != std::string_view::npos)
    offset = std::string(display.substr(c, 6));
  else if (display.find("UTC") != std::string_view::npos || display.find("GMT") != std::string_view::npos)
    offset = "+00:00";  // every display names UTC; a bare "UTC" means no offset
  else {
    TL_DBG("Invalid Timezone Information [%s]\n", Printable(display).c_str());
    return false;
  }
  // With daylight set, zones without daylight saving are passed over. Without it the first zone at
  // that offset is taken, and ApplyZone swaps it if it changes its clocks.
  for (const auto& entry : hostkit::ZoneList()) {
    if (entry.display.find(offset) == std::string::npos) continue;
    if (daylight && !entry.hasDaylight) continue;
    // The first matching zone is the one applied.
    return ApplyZone(entry.iana, daylight);
  }
  TL_DBG("No time zone matches [%s]\n", Printable(offset).c_str());
  return false;
}

bool TimeSettings::UpdateDate(std::string_view date, std::string_view zone, int daylight, std::string_view display) {
  if (date.empty() || zone.empty() || date.size() > kMaxDateTimeText) return false;
  std::string_view y, rest, m, d;
  if (!SplitAt(date, '-', y, rest) || !SplitAt(rest, '-', m, d)) return false;
  hostkit::LocalFields want;
  want.year = plat::WToI(y);
  want.month = plat::WToI(m);
  want.day = plat::WToI(d);
  // Runs before the zone is touched, so a malformed date changes nothing. Days are only held to
  // 1-31 here; "2023-2-31" gets past and is left to LocalToUnixMs, when the new zone is already
  // set.
  if (want.year < 1601 || want.year > 30827 || want.month < 1 || want.month > 12 || want.day < 1 || want.day > 31) {
    TL_DBG("Invalid date [%s]\n", Printable(date).c_str());
    return false;
  }
  // The zone goes first because CurrentZone reads it back below, so the date is meant in the new
  // zone.
  if (!SetTimezoneInfo(zone, daylight, display)) return false;

  const std::string iana = CurrentZone();
  hostkit::LocalFields now;
  const int64_t nowMs = NowUnixMs();
  if (!hostkit::UnixMsToLocal(iana, nowMs, now)) return false;
  now.year = want.year;
  now.month = want.month;
  now.day = want.day;
  int64_t ms = 0;
  if (!hostkit::LocalToUnixMs(iana, now, ms)) {
    TL_DBG("Invalid date [%s]\n", Printable(date).c_str());
    return false;
  }
  // LocalToUnixMs gives milliseconds, the backend takes microseconds. The milliseconds within the
  // current second are added: nowMs ending in 789 adds 789000.
  return SetClockByHand(ms * 1000 + nowMs % 1000 * 1000);
}

// A clock set by hand would be undone by network time, and the time service refuses it
// while synchronisation is on or still switching: synchronisation is switched off first
// (also when it reads off, since a switch on may still be under way), and comes back only
// when the clock could not be set. A system without network time can't switch it; its
// clock is set all the same.
bool TimeSettings::SetClockByHand(int64_t unixMicros) {
  bool ntpOn = false;
  if (!backend_->GetNtp(ntpOn)) ntpOn = false;
  const bool switchedOff = backend_->SetNtp(false);
  if (!switchedOff) TL_DBG("Failed to turn network time off to set the clock\n");
  if (backend_->SetTime(unixMicros)) return true;
  TL_DBG("Failed to set the clock\n");
  // Undoes the switch only if network time was on before and this call turned it off; after a
  // successful SetTime it stays off.
  if (ntpOn && switchedOff && !backend_->SetNtp(true)) TL_DBG("Failed to turn network time back on\n");
  return false;
}

bool TimeSettings::SetNTPClientInfo(std::string_view server, unsigned long pollInterval) {
  if (!IsDnsName(server, kMaxDnsName) && !IsIPv4(server) && !IsIPv6(server)) {
    TL_DBG("Invalid NTP server [%s]\n", Printable(server).c_str());
    return false;
  }
  // unsigned long has 64 bits on 64-bit Linux; without the cap 4294967296 would be cut to 0.
  const uint32_t poll = pollInterval > 0xFFFFFFFFUL ? 0xFFFFFFFFU : static_cast<uint32_t>(pollInterval);
  return backend_->SetNtpServer(std::string(server), poll) && backend_->SetNtp(true);
}

// The result tells whether network time was set up, not whether the clock was set. The clock comes
// first because SetClockByHand turns network time off and SetNTPClientInfo turns it on again; the
// other way round would leave it off.
bool TimeSettings::UpdateTime(std::string_view time, std::string_view ntpServer, unsigned long pollInterval) {
  if (time.empty() || ntpServer.empty() || pollInterval == 0 || time.size() > kMaxDateTimeText) return false;
  std::string_view h, m;
  if (!SplitAt(time, ':', h, m)) return false;
  // SetNTPClientInfo checks this too, but only after the clock has been moved; testing here keeps
  // a bad server from changing the clock.
  if (!IsDnsName(ntpServer, kMaxDnsName) && !IsIPv4(ntpServer) && !IsIPv6(ntpServer)) {
    TL_DBG("Invalid NTP server [%s]\n", Printable(ntpServer).c_str());
    return false;
  }
  const std::string iana = CurrentZone();
  hostkit::LocalFields now;
  const int64_t nowMs = NowUnixMs();
  int64_t ms = 0;
  if (hostkit::UnixMsToLocal(iana, nowMs, now)) {
    now.hour = plat::WToI(h);
    now.minute = plat::WToI(m);
    // The clock is set as asked; its outcome does not decide the result.
    if (hostkit::LocalToUnixMs(iana, now, ms))
      SetClockByHand(ms * 1000 + nowMs % 1000 * 1000);
    else
      TL_DBG("Invalid time [%s]\n", Printable(time).c_str());
  }

  if (!SetNTPClientInfo(ntpServer, pollInterval)) return false;
  bool ok = backend_->RestartTimeSync();
  // One try and up to three more, 500 ms apart, so a caller may be held about 1.5 seconds plus the
  // time of the calls themselves.
  for (int attempt = 1; !ok && attempt <= kRestartRetries; ++attempt) {
    TL_DBG("Failed to restart the time service... Retry [%d / %d] Times\n", attempt, kRestartRetries);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ok = backend_->RestartTimeSync();
  }
  return ok;
}

bool TimeSettings::GetLocalTime(std::string& text) {
  const plat::SystemTime st = plat::GetLocalTime();
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 || st.wDay > 31)
    return false;
  char buf[64];
  // Numbers are not padded: 9 March 2024, 07:05 gives "2024/3/9 7:5".
  std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
  text = buf;
  return true;
}

bool TimeSettings::ChangeNamingServiceInfo(std::string_view mac, std::string_view dns1, std::string_view dns2,
                                           std::string_view wins1, std::string_view wins2) {
  // A second server alone is not enough: dns2 counts only beside dns1, and wins2 beside wins1.
  if (dns1.empty() && wins1.empty()) return false;
  // The interface by its MAC address; one that is not on this PC gets nothing.
  const std::string want = NormaliseMac(mac);
  int ifIndex = 0;
  std::vector<hostkit::LinkRow> rows;
  if (!want.empty() && hostkit::ReadLinkTable(rows))
    for (const auto& r : rows)
      if (r.mac == want) {
        ifIndex = static_cast<int>(r.index);
        break;
      }
  if (ifIndex == 0) {
    TL_DBG("No interface with MAC address [%s]\n", Printable(mac).c_str());
    return false;
  }

  bool result = false;
  if (!dns1.empty()) {
    if (plat::EqualsNoCase(dns1, "0.0.0.0")) {
      result = true;
    } else {
      const bool second = !dns2.empty() && !plat::EqualsNoCase(dns2, "0.0.0.0");
      if (dns1.size() > kMaxServerText || !(IsIPv4(dns1) || IsIPv6(dns1)) ||
          (second && !(IsIPv4(dns2) || IsIPv6(dns2)))) {
        TL_DBG("Invalid DNS server [%s] [%s]\n", Printable(dns1).c_str(), Printable(dns2).c_str());
        result = false;
      } else {
        std::vector<std::string> servers{std::string(dns1)};
        if (second) servers.emplace_back(dns2);
        result = backend_->SetLinkDns(ifIndex, servers);
      }
    }
  }
  if (!wins1.empty()) {
    if (!IsIPv4(wins1) || (!wins2.empty() && !IsIPv4(wins2))) {
      TL_DBG("Invalid WINS server [%s] [%s]\n", Printable(wins1).c_str(), Printable(wins2).c_str());
      result = false;
    } else {
      std::vector<std::string> servers{std::string(wins1)};
      if (!wins2.empty()) servers.emplace_back(wins2);
      result = backend_->SetLinkWins(ifIndex, servers);
    }
  }
  return result;
}

bool TimeSettings::ChangeHostName(std::string_view name) {
  if (name.empty()) return false;
  // Strips these characters from the two ends only: "[PC-01]" becomes "PC-01", while "PC/01" keeps
  // its slash and is refused by IsValidHostName. A name made of nothing else ends empty and is
  // refused there too.
  const std::string_view trim(kHostNameTrim);
  while (!name.empty() && trim.find(name.front()) != std::string_view::npos) name.remove_prefix(1);
  while (!name.empty() && trim.find(name.back()) != std::string_view::npos) name.remove_suffix(1);
  TL_DBG("Modify Computer Name Called : %s \n", Printable(name).c_str());
  if (!IsValidHostName(name)) {
    TL_DBG("Invalid host name [%s]\n", Printable(name).c_str());
    return false;
  }
  if (!backend_->SetStaticHostname(std::string(name))) {
    TL_DBG("Failed to modify computer name \n");
    return false;
  }
  return true;
}
