/*
 * Checks TimeSettings against an in-memory backend, so the machine's own clock, zone and name
 * servers stay as they are. The fixture hands one shared fake to the settings object; a test sets
 * the fake's switches, calls a method and compares the returned bool and the log of backend calls.
 * The order in that log matters, because the fake refuses a clock change while network time is on.
 * Input refused up front must leave the log empty. Loops over several cases clear the log first,
 * or calls of one case would count in the next.
 */
#include <hostkit/TimeSettings.h>

#include <hostkit/IcuZones.h>
#include <hostkit/LinkTable.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Stands in for the system's services and records every request it gets.
class FakeBackend : public ITimeNameBackend {
 public:
  // One entry per setter call, in order of arrival and with its arguments. An entry is added
  // before the outcome is decided, so failed requests show up too. The two getters leave no entry.
  std::vector<std::string> calls;
  std::string zone = "Europe/Berlin";
  bool zoneReadable = true;
  bool setZoneOk = true;
  // How many of the coming RestartTimeSync calls fail; each failure takes one off, so 2 means
  // fail, fail, succeed.
  int restartFailures = 0;
  // Microseconds since the epoch from the last accepted SetTime; a refused call leaves it as it
  // was.
  int64_t lastTime = 0;
  bool ntp = false;
  bool setTimeOk = true;
  bool ntpSupported = true;

  bool GetTimezone(std::string& id) override {
    if (!zoneReadable) return false;
    id = zone;
    return true;
  }
  bool SetTimezone(const std::string& id) override {
    calls.push_back("SetTimezone " + id);
    if (setZoneOk) zone = id;
    return setZoneOk;
  }
  // As the system's time service: no clock set by hand while network time is on.
  bool SetTime(int64_t us) override {
    // The refused case gets its own text, so a caller that forgets to switch network time off
    // first fails the comparison of the log and not just the result.
    calls.push_back(ntp ? "SetTime refused" : "SetTime");
    if (ntp || !setTimeOk) return false;
    lastTime = us;
    return true;
  }
  bool GetNtp(bool& on) override {
    on = ntp;
    return true;
  }
  bool SetNtp(bool on) override {
    calls.push_back(std::string("SetNtp ") + (on ? "1" : "0"));
    // Without support the request is still logged, but the state of ntp does not change.
    if (!ntpSupported) return false;
    ntp = on;
    return true;
  }
  bool SetNtpServer(const std::string& server, uint32_t poll) override {
    calls.push_back("SetNtpServer " + server + " " + std::to_string(poll));
    return true;
  }
  bool RestartTimeSync() override {
    calls.push_back("RestartTimeSync");
    if (restartFailures > 0) {
      --restartFailures;
      return false;
    }
    return true;
  }
  bool SetLinkDns(int ifIndex, const std::vector<std::string>& servers) override {
    std::string c = "SetLinkDns " + std::to_string(ifIndex);
    for (const auto& s : servers) c += " " + s;
    calls.push_back(c);
    return true;
  }
  bool SetLinkWins(int ifIndex, const std::vector<std::string>& servers) override {
    std::string c = "SetLinkWins " + std::to_string(ifIndex);
    for (const auto& s : servers) c += " " + s;
    calls.push_back(c);
    return true;
  }
  bool SetStaticHostname(const std::string& name) override {
    calls.push_back("SetStaticHostname " + name);
    return true;
  }
};

// A new fake and a new settings object are built for each test. The fake must be declared first,
// because members are initialised in order of declaration and settings takes it. Sharing the
// pointer lets a test change the fake after settings was built.
struct Fixture : ::testing::Test {
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  TimeSettings settings{fake};
};

using TimeSettingsTest = Fixture;

// Local calendar fields of a clock value in microseconds, which is cut to milliseconds for the
// conversion. A zone that can't be converted marks the test as failed but does not end it.
hostkit::LocalFields LocalOf(const std::string& zone, int64_t us) {
  hostkit::LocalFields f;
  EXPECT_TRUE(hostkit::UnixMsToLocal(zone, us / 1000, f));
  return f;
}

TEST_F(TimeSettingsTest, ZoneNamesReachTheServiceAsIanaIds) {
  struct Case {
    const char* zone;
    int daylight;
    const char* applied;  // nullptr: refused
  } cases[] = {
      {"W. Europe Standard Time", 1, "Europe/Berlin"},
      {"Tokyo Standard Time", 1, "Asia/Tokyo"},
      {"Tokyo Standard Time", 0, "Asia/Tokyo"},       // no daylight saving to switch off
      {"Pacific Standard Time", 0, "Etc/GMT+8"},      // standard time all year
      {"W. Europe Standard Time", 0, "Etc/GMT-1"},
      {"Pacific Standard Time (Mexico)", 1, "America/Tijuana"},
      {"Europe/Paris", 1, "Europe/Paris"},            // an IANA id is taken as it is
      {"Cen. Australia Standard Time", 0, nullptr},  // +09:30 has no all-year zone
  };
  for (const auto& c : cases) {
    fake->calls.clear();
    // The date is written without leading zeros on purpose. With daylight 0, a zone that has
    // summer time must become a fixed one: Pacific is UTC-8, and its fixed id is Etc/GMT+8 because
    // the Etc names carry the sign reversed.
    const bool ok = settings.UpdateDate("2026-3-4", c.zone, c.daylight, "");
    if (!c.applied) {
      EXPECT_FALSE(ok) << c.zone;
      EXPECT_TRUE(fake->calls.empty()) << c.zone;
      continue;
    }
    ASSERT_TRUE(ok) << c.zone;
    // Zone, network time off, clock. This has to be an ASSERT, since the entries are indexed
    // below.
    ASSERT_EQ(fake->calls.size(), 3u) << c.zone;
    EXPECT_EQ(fake->calls[0], std::string("SetTimezone ") + c.applied);
    EXPECT_EQ(fake->calls[2], "SetTime");
    // The day is read back in the applied zone and not in UTC: early on 4 March in Tokyo it is
    // still 3 March in UTC.
    const auto f = LocalOf(c.applied, fake->lastTime);
    EXPECT_EQ(f.year, 2026);
    EXPECT_EQ(f.month, 3);
    EXPECT_EQ(f.day, 4);
  }
}

TEST_F(TimeSettingsTest, HostileZoneNamesAreRefused) {
  // Letters only, so no single character is the reason to refuse it. The array below keeps a
  // pointer into this string, which therefore has to outlive the loop.
  const std::string longName(300, 'A');
  const char* hostile[] = {
      "W. Europe Standard Time\"; rm -rf /; \"",
      "Tokyo Standard Time\" & shutdown /s",
      "'Tokyo Standard Time'",
      "a;b",
      "Europe/../../etc/passwd",
      "../../etc/shadow",
      "Europe/Berlin\n",
      "Europe/Berlin\nNTP=evil",
      "$(reboot)",
      "`id`",
      "Europe//Berlin",
      "/etc/localtime",
      longName.c_str(),
  };
  for (const char* zone : hostile) {
    fake->calls.clear();
    // Even with a usable display text the name itself is refused.
    EXPECT_FALSE(settings.UpdateDate("2026-3-4", zone, 1, "(UTC+01:00) Amsterdam, Berlin")) << zone;
    EXPECT_TRUE(fake->calls.empty()) << zone;
  }
}

TEST_F(TimeSettingsTest, UnknownZoneFallsBackToTheDisplayOffsetFirstMatchOnly) {
  struct Case {
    const char* display;
    int daylight;
    // -1 can mark a refusal because the offsets expected here are multiples of 30 minutes.
    int offsetMinutes;  // of the applied zone; -1: refused
  } cases[] = {
      {"(UTC+09:00) Osaka, Sapporo, Tokyo", 0, 540},
      {"(UTC-05:00) Eastern Time (US & Canada)", 1, -300},
      {"(UTC+05:30) Chennai, Kolkata", 0, 330},
      {"(UTC) Coordinated Universal Time", 0, 0},
      {"Coordinated Universal Time", 0, -1},
      {"", 0, -1},
  };
  for (const auto& c : cases) {
    fake->calls.clear();
    // The name is well formed but unknown, so the offset in the display text decides: +05:30 gives
    // 5 * 60 + 30 = 330. A bare "(UTC)" counts as 0, while text without the bracketed part gives
    // nothing to go by and is refused.
    const bool ok = settings.UpdateDate("2026-3-4", "Nowhere Standard Time", c.daylight, c.display);
    if (c.offsetMinutes == -1) {
      EXPECT_FALSE(ok) << c.display;
      EXPECT_TRUE(fake->calls.empty()) << c.display;
      continue;
    }
    ASSERT_TRUE(ok) << c.display;
    ASSERT_EQ(fake->calls.size(), 3u) << c.display;  // zone, network time off, clock
    const std::string id = fake->calls[0].substr(std::string("SetTimezone ").size());
    // A start value that no zone has, so an offset that was not written can't pass for a right
    // one.
    int offset = 12345;
    ASSERT_TRUE(hostkit::ZoneRawOffsetMinutes(id, offset)) << id;
    EXPECT_EQ(offset, c.offsetMinutes) << c.display;
    // Several zones can share one offset; when daylight saving is asked for, the chosen one must
    // have it.
    if (c.daylight) {
      EXPECT_TRUE(hostkit::ZoneUsesDaylight(id)) << id;
    }
  }
}

TEST_F(TimeSettingsTest, DateIsCheckedBeforeTheZoneIsTouched) {
  // No separators, a missing day, month 13, month 0, a year too far back, a time after the date,
  // and nothing at all.
  const char* bad[] = {"20260304", "2026-03", "2026-13-01", "2026-0-1", "1500-1-1", "2026-01-01T00:00:00Z", ""};
  for (const char* date : bad) {
    fake->calls.clear();
    EXPECT_FALSE(settings.UpdateDate(date, "W. Europe Standard Time", 1, "")) << date;
    EXPECT_TRUE(fake->calls.empty()) << date;
  }
  // An empty zone name is refused outright; the display offset does not stand in for it as it does
  // for an unknown name.
  EXPECT_FALSE(settings.UpdateDate("2026-3-4", "", 1, "(UTC+01:00)"));
}

TEST_F(TimeSettingsTest, ResultIsTheServicesAnswer) {
  // A refused zone ends the update: neither network time nor the clock is touched after it.
  fake->setZoneOk = false;
  EXPECT_FALSE(settings.UpdateDate("2026-3-4", "W. Europe Standard Time", 1, ""));
  EXPECT_EQ(fake->calls, std::vector<std::string>{"SetTimezone Europe/Berlin"});

  // A day the month does not have: the zone is set, the clock is not.
  fake->setZoneOk = true;
  fake->calls.clear();
  // 30 February has the form of a date, so it passes the early check that stops month 13 and fails
  // only once the zone has been set. Network time is not switched off for it.
  EXPECT_FALSE(settings.UpdateDate("2026-2-30", "W. Europe Standard Time", 1, ""));
  EXPECT_EQ(fake->calls, std::vector<std::string>{"SetTimezone Europe/Berlin"});
}

TEST_F(TimeSettingsTest, UpdateTimeSetsClockThenTimeServer) {
  // One bad argument at a time: a poll interval of 0, a time without a colon, no server, no time.
  // A single shared check of the log follows, so none of the four may reach the backend.
  EXPECT_FALSE(settings.UpdateTime("7:05", "ntp.example.org", 0));
  EXPECT_FALSE(settings.UpdateTime("0705", "ntp.example.org", 3600));
  EXPECT_FALSE(settings.UpdateTime("7:05", "", 3600));
  EXPECT_FALSE(settings.UpdateTime("", "ntp.example.org", 3600));
  EXPECT_TRUE(fake->calls.empty());

  fake->zone = "Asia/Tokyo";
  ASSERT_TRUE(settings.UpdateTime("7:05", "ntp.example.org", 3600));
  // Network time goes off first, or the clock would be refused; the server is written before
  // network time comes back on, and the restart is last.
  EXPECT_EQ(fake->calls,
            (std::vector<std::string>{"SetNtp 0", "SetTime", "SetNtpServer ntp.example.org 3600", "SetNtp 1",
                                      "RestartTimeSync"}));
  // The time of day is taken in the backend's current zone: 7:05 in Tokyo is 22:05 UTC of the day
  // before.
  const auto f = LocalOf("Asia/Tokyo", fake->lastTime);
  EXPECT_EQ(f.hour, 7);
  EXPECT_EQ(f.minute, 5);

  // Network time goes off for the clock and on again with the new server.
  fake->calls.clear();
  // Network time is on from the call above, so leaving out "SetNtp 0" would now log "SetTime
  // refused".
  ASSERT_TRUE(settings.UpdateTime("23:59", "192.0.2.10", 64));
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"SetNtp 0", "SetTime", "SetNtpServer 192.0.2.10 64", "SetNtp 1",
                                                    "RestartTimeSync"}));
}

// A date set by hand while network time is on: synchronisation goes off so the clock can
// be set and stays off so the date is kept; it comes back when the clock can't be set.
TEST_F(TimeSettingsTest, DateByHandTurnsNetworkTimeOff) {
  // UpdateTime is the way to get network time on here, as it ends with it on; the next line makes
  // sure of that before the date is set.
  ASSERT_TRUE(settings.UpdateTime("7:05", "ntp.example.org", 3600));
  ASSERT_TRUE(fake->ntp);
  fake->calls.clear();
  ASSERT_TRUE(settings.UpdateDate("2026-3-4", "W. Europe Standard Time", 1, ""));
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"SetTimezone Europe/Berlin", "SetNtp 0", "SetTime"}));
  EXPECT_FALSE(fake->ntp);
  EXPECT_EQ(LocalOf("Europe/Berlin", fake->lastTime).day, 4);

  // The update above left network time off, so it is put back on directly. With the clock failing,
  // a fourth call has to restore it.
  fake->ntp = true;
  fake->setTimeOk = false;
  fake->calls.clear();
  EXPECT_FALSE(settings.UpdateDate("2026-3-5", "W. Europe Standard Time", 1, ""));
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"SetTimezone Europe/Berlin", "SetNtp 0", "SetTime", "SetNtp 1"}));
  EXPECT_TRUE(fake->ntp);

  // Off before: stays off.
  fake->ntp = false;
  fake->calls.clear();
  // The clock still fails here, yet no "SetNtp 1" may follow: what is restored is the earlier
  // state, not network time as such.
  EXPECT_FALSE(settings.UpdateDate("2026-3-5", "W. Europe Standard Time", 1, ""));
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"SetTimezone Europe/Berlin", "SetNtp 0", "SetTime"}));
  EXPECT_FALSE(fake->ntp);

  // No network time to switch: the clock is set all the same.
  fake->ntpSupported = false;
  fake->setTimeOk = true;
  fake->calls.clear();
  // The failed SetNtp must not end the update, because the clock can be set while network time is
  // off.
  EXPECT_TRUE(settings.UpdateDate("2026-3-6", "W. Europe Standard Time", 1, ""));
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"SetTimezone Europe/Berlin", "SetNtp 0", "SetTime"}));
  EXPECT_EQ(LocalOf("Europe/Berlin", fake->lastTime).day, 6);
}

TEST_F(TimeSettingsTest, HostileTimeServersAreRefused) {
  const char* hostile[] = {"pool.ntp.org\nNTP=evil", "a;b", "-oProxyCommand=x", "ntp .org", "x..y", "\"ntp\""};
  for (const char* server : hostile) {
    fake->calls.clear();
    // Time and poll interval are good, so the server alone is the cause. It is checked before the
    // first call, and the clock is not set either.
    EXPECT_FALSE(settings.UpdateTime("7:05", server, 3600)) << server;
    EXPECT_TRUE(fake->calls.empty()) << server;
  }
}

TEST_F(TimeSettingsTest, TimeServiceRestartIsRetriedThreeTimes) {
  // Two failures and the success after them make three calls.
  fake->restartFailures = 2;
  EXPECT_TRUE(settings.UpdateTime("7:05", "ntp.example.org", 3600));
  EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "RestartTimeSync"), 3);

  fake->calls.clear();
  // More failures than there are tries: the first attempt and three retries make 4 calls, then the
  // update reports failure although clock and server were already set.
  fake->restartFailures = 100;
  EXPECT_FALSE(settings.UpdateTime("7:05", "ntp.example.org", 3600));
  EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "RestartTimeSync"), 4);
}

TEST_F(TimeSettingsTest, ReadsZoneKeyNameDaylightAndVersion) {
  std::string zone = "stale";
  bool daylight = true;
  int version = 0;
  fake->zone = "Europe/Berlin";
  ASSERT_TRUE(settings.GetTimezoneInfo(zone, daylight, version));
  EXPECT_EQ(zone, "W. Europe Standard Time");
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The expected flag is worked out for the present moment, since the right answer changes with
  // the season.
  EXPECT_EQ(daylight, hostkit::ZoneInDaylight("Europe/Berlin", nowMs));
  EXPECT_GT(version, 201000);

  for (const char* bad : {"Etc/Nowhere", "../etc/passwd", ""}) {
    fake->zone = bad;
    EXPECT_FALSE(settings.GetTimezoneInfo(zone, daylight, version)) << bad;
    // A failed call must leave the flag false, whether the id is unknown, malformed or empty.
    EXPECT_FALSE(daylight);
  }
  fake->zoneReadable = false;
  EXPECT_FALSE(settings.GetTimezoneInfo(zone, daylight, version));
}

TEST_F(TimeSettingsTest, LocalTimeText) {
  std::string text;
  ASSERT_TRUE(settings.GetLocalTime(text));
  // Month and day carry no leading zero, while hour and minute may have one or two digits:
  // "2026/3/4 7:5" fits and "2026/03/04 07:05" does not.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/[1-9]\d?/[1-9]\d? \d{1,2}:\d{1,2})"))) << text;
}

TEST_F(TimeSettingsTest, NameServersOfTheInterfaceWithThatMac) {
  std::vector<hostkit::LinkRow> rows;
  // The links are those of the machine running the test, because the address is looked up among
  // real interfaces. A machine without a link that has a MAC address fails at the check below.
  ASSERT_TRUE(hostkit::ReadLinkTable(rows));
  const hostkit::LinkRow* nic = nullptr;
  for (const auto& r : rows)
    if (!r.mac.empty()) {
      nic = &r;
      break;
    }
  ASSERT_NE(nic, nullptr);
  std::string mac = nic->mac;  // written the system's way: upper case, "-"
  for (auto& ch : mac) ch = ch == ':' ? '-' : static_cast<char>(toupper(ch));
  const std::string idx = std::to_string(nic->index);

  struct Case {
    const char *dns1, *dns2, *wins1, *wins2;
    bool ok;
    std::vector<std::string> calls;
  } cases[] = {
      {"0.0.0.0", "", "", "", true, {}},
      {"10.0.0.1", "10.0.0.2", "", "", true, {"SetLinkDns " + idx + " 10.0.0.1 10.0.0.2"}},
      {"10.0.0.1", "0.0.0.0", "", "", true, {"SetLinkDns " + idx + " 10.0.0.1"}},
      {"fd00::53", "", "", "", true, {"SetLinkDns " + idx + " fd00::53"}},
      {"", "", "10.0.0.9", "10.0.0.10", true, {"SetLinkWins " + idx + " 10.0.0.9 10.0.0.10"}},
      {"0.0.0.0", "", "10.0.0.9", "", true, {"SetLinkWins " + idx + " 10.0.0.9"}},
      {"10.0.0.1; reboot", "", "", "", false, {}},
      {"10.0.0.1", "10.0.0.2,10.0.0.3", "", "", false, {}},
      {"", "", "10.0.0.9\n10.0.0.10", "", false, {}},
      {"", "", "", "", false, {}},
  };
  for (const auto& c : cases) {
    fake->calls.clear();
    EXPECT_EQ(settings.ChangeNamingServiceInfo(mac, c.dns1, c.dns2, c.wins1, c.wins2), c.ok) << c.dns1 << c.wins1;
    EXPECT_EQ(fake->calls, c.calls) << c.dns1 << c.wins1;
  }

  fake->calls.clear();
  EXPECT_FALSE(settings.ChangeNamingServiceInfo("not-a-mac", "10.0.0.1", "", "", ""));
  // Well formed, but expected to match no link, so the lookup itself has to fail; the text before
  // it is no address at all.
  EXPECT_FALSE(settings.ChangeNamingServiceInfo("02-00-5E-FF-FF-FE", "10.0.0.1", "", "", ""));
  EXPECT_TRUE(fake->calls.empty());
}

TEST_F(TimeSettingsTest, HostNamesAreTrimmedAndChecked) {
  struct Case {
    const char* name;
    const char* set;  // nullptr: refused
  } cases[] = {
      {"wall-pc-01?", "wall-pc-01"},
      {"\"[pc7]\"", "pc7"},
      {"wall01.example.org", "wall01.example.org"},
      {"bad name", nullptr},
      {"-lead", nullptr},
      {"trail-", nullptr},
      {"pc;reboot", nullptr},
      {"a..b", nullptr},
      {"pc\nx", nullptr},
      {"???", nullptr},
      {"", nullptr},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", nullptr},  // 65
  };
  for (const auto& c : cases) {
    fake->calls.clear();
    EXPECT_EQ(settings.ChangeHostName(c.name), c.set != nullptr) << c.name;
    if (c.set)
      EXPECT_EQ(fake->calls, std::vector<std::string>{std::string("SetStaticHostname ") + c.set});
    else
      EXPECT_TRUE(fake->calls.empty()) << c.name;
  }
}

// Needs no backend, as the check is static and looks at the text alone. Plus, minus and underscore
// are allowed and a slash is not required; empty, "." and ".." parts, blanks, semicolons and
// backslashes are refused.
TEST(TimeSettingsRules, IanaIds) {
  for (const char* ok : {"Europe/Berlin", "America/Argentina/Buenos_Aires", "Etc/GMT+8", "UTC", "America/Port-au-Prince"})
    EXPECT_TRUE(TimeSettings::IsValidIanaId(ok)) << ok;
  for (const char* bad : {"", "/Europe", "Europe/", "Europe//Berlin", "../x", "Europe/./Berlin", "Europe/Ber lin",
                          "Europe/Berlin;", "Europe\\Berlin"})
    EXPECT_FALSE(TimeSettings::IsValidIanaId(bad)) << bad;
}

}  // namespace
