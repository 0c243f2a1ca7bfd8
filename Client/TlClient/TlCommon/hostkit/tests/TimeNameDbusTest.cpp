// The systemd backend against stand-in services on a private bus: what it sends is what
// timedated, hostnamed, resolved and the service manager take.
#include <hostkit/TimeSettings.h>

#include <hostkit/IcuZones.h>
#include <hostkit/LinkTable.h>

#include <arpa/inet.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PrivateBus.h"

namespace fs = std::filesystem;

namespace {

// Stand-ins of timedated, hostnamed, resolved and the service manager. The time service
// is as strict as timedated: a switch of network time is answered at once but takes a
// while, and until it is over neither the clock nor another switch is taken; the clock is
// refused while network time is on.
class FakeDbusServices {
 public:
  // Long enough that a call sent right after SetNTP meets the switch still going on.
  static constexpr int kSwitchMs = 400;

  // Any step that fails returns early and leaves ready false, which the fixture checks. The tables
  // are static because sd-bus keeps pointers to them after this constructor has returned.
  FakeDbusServices() : daemon_("time"), conn_(daemon_.address) {
    address = daemon_.address;
    if (!daemon_.up || !conn_.ok()) return;
    sd_bus* bus = conn_.bus();
    static const sd_bus_vtable timedate[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("SetTimezone", "sb", "", &FakeDbusServices::OnSetTimezone, 0),
        SD_BUS_METHOD("SetTime", "xbb", "", &FakeDbusServices::OnSetTime, 0),
        SD_BUS_METHOD("SetNTP", "bb", "", &FakeDbusServices::OnSetNtp, 0),
        SD_BUS_PROPERTY("Timezone", "s", &FakeDbusServices::GetZone, 0, 0),
        SD_BUS_PROPERTY("NTP", "b", &FakeDbusServices::GetNtp, 0, 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable hostname[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("SetStaticHostname", "sb", "", &FakeDbusServices::OnSetHostname, 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable resolve[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", &FakeDbusServices::OnSetLinkDns, 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable manager[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RestartUnit", "ss", "o", &FakeDbusServices::OnRestartUnit, 0),
        SD_BUS_VTABLE_END,
    };
    // One connection owns all four names, so a single serving thread handles every call and the
    // handlers never run at the same time.
    struct {
      const char* path;
      const char* iface;
      const sd_bus_vtable* vt;
      const char* name;
    } objects[] = {
        {"/org/freedesktop/timedate1", "org.freedesktop.timedate1", timedate, "org.freedesktop.timedate1"},
        {"/org/freedesktop/hostname1", "org.freedesktop.hostname1", hostname, "org.freedesktop.hostname1"},
        {"/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", resolve, "org.freedesktop.resolve1"},
        {"/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", manager, "org.freedesktop.systemd1"},
    };
    // The object is added before its name is requested, so whoever finds the name also finds the
    // object. The last argument, this, comes back to the handlers as their self.
    for (const auto& o : objects)
      if (sd_bus_add_object_vtable(bus, nullptr, o.path, o.iface, o.vt, this) < 0 ||
          sd_bus_request_name(bus, o.name, 0) < 0)
        return;
    // Serving starts last: from then on the connection belongs to the serving thread.
    ready = true;
    conn_.Serve();
  }

  // Serving has to stop first. Members go in reverse order, so calls_ and m_ are destroyed before
  // conn_, and a handler still running would use them.
  ~FakeDbusServices() { conn_.Stop(); }

  // Hands over the calls and empties the list, so each check sees only what came since the one
  // before.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(m_);
    return std::exchange(calls_, {});
  }

  bool ready = false;
  std::string address;
  // Touched on the serving thread only while a test waits for a call.
  std::string zone = "Asia/Tokyo";
  // In microseconds since 1970, as SetTime sends it. Atomic because the serving thread writes it
  // and the test reads it.
  std::atomic<int64_t> lastTime{0};
  // On at the start, so a clock change is refused until network time has been switched off.
  std::atomic<bool> ntp{true};
  std::atomic<bool> switching{false};

 private:
  // Called on the serving thread while the test may be in Take(), hence the lock.
  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(std::move(call));
  }
  static FakeDbusServices* Self(void* p) { return static_cast<FakeDbusServices*>(p); }

  // The handlers share one pattern: read the arguments, record them as text, reply. A negative
  // return makes sd-bus answer with an error. Here the text is, for example, "SetTimezone
  // Europe/Berlin 0", the 0 being the interactive flag.
  static int OnSetTimezone(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* id = nullptr;
    int interactive = 0;
    int r = sd_bus_message_read(m, "sb", &id, &interactive);
    if (r < 0) return r;
    Self(self)->Record(std::string("SetTimezone ") + id + " " + std::to_string(interactive));
    // GetZone serves this value from now on, so a later read sees the change.
    Self(self)->zone = id;
    return sd_bus_reply_method_return(m, "");
  }
  static int OnSetTime(sd_bus_message* m, void* self, sd_bus_error* err) {
    int64_t us = 0;
    int relative = 0, interactive = 0;
    int r = sd_bus_message_read(m, "xbb", &us, &relative, &interactive);
    if (r < 0) return r;
    FakeDbusServices* s = Self(self);
    // Has to be asked besides ntp, which already reads false during a switch: with the ntp check
    // alone the clock would be taken too early. Refused calls are not recorded.
    if (s->switching) return sd_bus_error_set(err, kSyncEnabled, "Previous request is not finished, refusing.");
    if (s->ntp) return sd_bus_error_set(err, kSyncEnabled, "Automatic time synchronization is enabled");
    s->lastTime = us;
    // The time itself is left out of the text because it depends on when the test runs; tests read
    // it from lastTime.
    s->Record("SetTime " + std::to_string(relative) + " " + std::to_string(interactive));
    return sd_bus_reply_method_return(m, "");
  }
  // Answered at once; the time-sync service stops or starts a little later.
  static int OnSetNtp(sd_bus_message* m, void* self, sd_bus_error* err) {
    int on = 0, interactive = 0;
    int r = sd_bus_message_read(m, "bb", &on, &interactive);
    if (r < 0) return r;
    FakeDbusServices* s = Self(self);
    // A second switch is refused as well, even one to the same state.
    if (s->switching) return sd_bus_error_set(err, kSyncEnabled, "Previous request is not finished, refusing.");
    s->Record("SetNTP " + std::to_string(on) + " " + std::to_string(interactive));
    s->switching = true;
    // While the time-sync service is still stopped or stopping, synchronisation reads off.
    s->ntp = false;
    // Runs kSwitchMs later, through the connection. ntp is set before switching is cleared, so
    // nobody sees the switch finished with the old state.
    s->conn_.After(kSwitchMs, [s, on] {
      s->ntp = on != 0;
      s->switching = false;
    });
    return sd_bus_reply_method_return(m, "");
  }
  static int GetNtp(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                    sd_bus_error*) {
    // A D-Bus boolean is passed as an int in the variable arguments, hence 1 or 0.
    return sd_bus_message_append(reply, "b", Self(self)->ntp.load() ? 1 : 0);
  }
  static int GetZone(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                     sd_bus_error*) {
    return sd_bus_message_append(reply, "s", Self(self)->zone.c_str());
  }
  static int OnSetHostname(sd_bus_message* m, void* self, sd_bus_error* err) {
    const char* name = nullptr;
    int interactive = 0;
    int r = sd_bus_message_read(m, "sb", &name, &interactive);
    if (r < 0) return r;
    // Recorded before the refusal, so the test can see that the refused name was really sent.
    Self(self)->Record(std::string("SetStaticHostname ") + name + " " + std::to_string(interactive));
    if (std::string(name) == "refused") return sd_bus_error_set(err, SD_BUS_ERROR_ACCESS_DENIED, "not allowed");
    return sd_bus_reply_method_return(m, "");
  }
  // Turns the nested arguments into one line: the link index, then family:address/bytes for each
  // server. An IPv4 server starts with 2: and ends in /4, an IPv6 one starts with 10: and ends in
  // /16.
  static int OnSetLinkDns(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0;
    int r = sd_bus_message_read(m, "i", &ifindex);
    if (r < 0) return r;
    std::string call = "SetLinkDNS " + std::to_string(ifindex);
    r = sd_bus_message_enter_container(m, 'a', "(iay)");
    if (r < 0) return r;
    // Entering a struct gives 1, the end of the array 0 and an error a negative value. r keeps the
    // last result for the check after the loop.
    while ((r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
      int family = 0;
      const void* data = nullptr;
      size_t len = 0;
      if ((r = sd_bus_message_read(m, "i", &family)) < 0) return r;
      // data points into the message and is not a copy; it holds as long as the message does.
      if ((r = sd_bus_message_read_array(m, 'y', &data, &len)) < 0) return r;
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(family, data, text, sizeof text);
      call += " " + std::to_string(family) + ":" + text + "/" + std::to_string(len);
      // The struct has to be left before the next one can be entered.
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    sd_bus_message_exit_container(m);
    Self(self)->Record(call);
    return sd_bus_reply_method_return(m, "");
  }
  static int OnRestartUnit(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* unit = nullptr;
    const char* mode = nullptr;
    int r = sd_bus_message_read(m, "ss", &unit, &mode);
    if (r < 0) return r;
    Self(self)->Record(std::string("RestartUnit ") + unit + " " + mode);
    // The caller expects the path of a job. No job exists here, so a fixed path is returned.
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
  }

  // Both refusals of the time service carry this name: a switch still going on and network time
  // being on differ only in the message text.
  static constexpr const char* kSyncEnabled = "org.freedesktop.timedate1.AutomaticTimeSyncEnabled";

  // Has to stay before conn_: members are built in this order, and conn_ takes its address from
  // daemon_.
  tltest::PrivateBus daemon_;
  tltest::BusConnection conn_;
  std::mutex m_;
  std::vector<std::string> calls_;
};

// Each test gets its own bus, services and drop-in file, with TimeSettings talking to that bus and
// not to the PC's.
struct TimeNameDbusTest : ::testing::Test {
  void SetUp() override {
    // TearDown runs after a skip too. Both pointers are then null and dropIn is empty, which it
    // can take.
    if (!tltest::PrivateBus::Installed()) GTEST_SKIP() << "dbus-daemon is not installed";
    services = std::make_unique<FakeDbusServices>();
    ASSERT_TRUE(services->ready) << "private bus did not come up";
    dropIn = fs::temp_directory_path() / ("tl-timesync-" + std::to_string(::getpid()) + ".conf");
    // The backend gets the private address and the drop-in path, so neither the system bus nor the
    // real configuration is touched.
    settings = std::make_unique<TimeSettings>(MakeSystemdTimeNameBackend({services->address, dropIn.string()}));
  }
  void TearDown() override {
    // The client goes before the bus it is connected to.
    settings.reset();
    services.reset();
    std::error_code ec;
    fs::remove(dropIn, ec);
  }
  std::unique_ptr<FakeDbusServices> services;
  std::unique_ptr<TimeSettings> settings;
  fs::path dropIn;
};

TEST_F(TimeNameDbusTest, TimeZoneAndDateReachTimedated) {
  std::string zone;
  // Starts as true so that the false expected below must come from the call; Tokyo has no daylight
  // saving time.
  bool daylight = true;
  int version = 0;
  ASSERT_TRUE(settings->GetTimezoneInfo(zone, daylight, version));
  // The service holds "Asia/Tokyo"; the caller gets the Windows name of that zone.
  EXPECT_EQ(zone, "Tokyo Standard Time");
  EXPECT_FALSE(daylight);

  ASSERT_TRUE(settings->UpdateDate("2027-11-30", "W. Europe Standard Time", 1, ""));
  // The order matters: the zone comes first because the date is meant in it, and network time has
  // to be off before the clock is taken. SetTime appears only once the 400 ms switch is over.
  EXPECT_EQ(services->Take(),
            (std::vector<std::string>{"SetTimezone Europe/Berlin 0", "SetNTP 0 0", "SetTime 0 0"}));
  hostkit::LocalFields f;
  // lastTime is in microseconds and the conversion takes milliseconds. The date is checked in the
  // new zone because in UTC it may be another day.
  ASSERT_TRUE(hostkit::UnixMsToLocal("Europe/Berlin", services->lastTime / 1000, f));
  EXPECT_EQ(f.year, 2027);
  EXPECT_EQ(f.month, 11);
  EXPECT_EQ(f.day, 30);

  // A zone name that is not known is refused before anything is sent, so the clock stays as well.
  EXPECT_FALSE(settings->UpdateDate("2027-11-30", "x\"; reboot", 1, "(UTC+01:00)"));
  EXPECT_TRUE(services->Take().empty());
}

TEST_F(TimeNameDbusTest, TimeServerGoesToTheDropInAndTheServiceRestarts) {
  ASSERT_TRUE(settings->UpdateTime("6:30", "ntp.example.org", 1024));
  // Network time is off only while the clock is set and then goes on again. The restart makes the
  // time service read the new drop-in.
  EXPECT_EQ(services->Take(), (std::vector<std::string>{"SetNTP 0 0", "SetTime 0 0", "SetNTP 1 0",
                                                        "RestartUnit systemd-timesyncd.service replace"}));
  std::ifstream in(dropIn);
  std::stringstream text;
  text << in.rdbuf();
  // The 1024 passed in becomes the longest poll interval. The whole file is compared, so an extra
  // line would fail too.
  EXPECT_EQ(text.str(), "[Time]\nNTP=ntp.example.org\nPollIntervalMinSec=32\nPollIntervalMaxSec=1024\n");
}

// The date right after the time: network time is still switching on when the date comes.
TEST_F(TimeNameDbusTest, DateAfterTimeWaitsForTheSwitchAndSetsTheClock) {
  ASSERT_TRUE(settings->UpdateTime("6:30", "ntp.example.org", 1024));
  // UpdateTime returns while its last SetNTP is still switching. SetTimezone is taken meanwhile,
  // but SetNTP and SetTime are refused until that is over. Only accepted calls are recorded, so
  // the list doesn't show how often the backend tried.
  ASSERT_TRUE(settings->UpdateDate("2028-2-29", "Tokyo Standard Time", 0, ""));
  EXPECT_EQ(services->Take(),
            (std::vector<std::string>{"SetNTP 0 0", "SetTime 0 0", "SetNTP 1 0",
                                      "RestartUnit systemd-timesyncd.service replace", "SetTimezone Asia/Tokyo 0",
                                      "SetNTP 0 0", "SetTime 0 0"}));
  hostkit::LocalFields f;
  ASSERT_TRUE(hostkit::UnixMsToLocal("Asia/Tokyo", services->lastTime / 1000, f));
  EXPECT_EQ(f.year, 2028);
  EXPECT_EQ(f.month, 2);
  EXPECT_EQ(f.day, 29);
  // The date set by hand stays: network time is left off.
  EXPECT_FALSE(services->ntp);
}

TEST_F(TimeNameDbusTest, HostNameAndNameServers) {
  // The question mark can't be part of a host name and is dropped: "wall-07" is what arrives.
  EXPECT_TRUE(settings->ChangeHostName("wall-07?"));
  EXPECT_FALSE(settings->ChangeHostName("refused"));
  EXPECT_EQ(services->Take(), (std::vector<std::string>{"SetStaticHostname wall-07 0", "SetStaticHostname refused 0"}));

  std::vector<hostkit::LinkRow> rows;
  // The adapter comes from the PC's real link table because the MAC address has to be turned into
  // a link index. Nothing on the PC changes, as the call goes to the private bus.
  ASSERT_TRUE(hostkit::ReadLinkTable(rows));
  const hostkit::LinkRow* nic = nullptr;
  for (const auto& r : rows)
    if (!r.mac.empty()) {
      nic = &r;
      break;
    }
  ASSERT_NE(nic, nullptr);
  EXPECT_TRUE(settings->ChangeNamingServiceInfo(nic->mac, "192.0.2.53", "2001:db8::53", "", ""));
  EXPECT_EQ(services->Take(), (std::vector<std::string>{"SetLinkDNS " + std::to_string(nic->index) +
                                                        " 2:192.0.2.53/4 10:2001:db8::53/16"}));
  // There is no NetBIOS name service to take WINS servers.
  EXPECT_FALSE(settings->ChangeNamingServiceInfo(nic->mac, "", "", "192.0.2.1", ""));
}

// Building the backend works without a bus; each call then returns false.
TEST(TimeNameDbusNoBus, FailsWhenTheBusIsMissing) {
  TimeSettings settings(MakeSystemdTimeNameBackend({"unix:path=/nonexistent/tl-bus", "/nonexistent/x.conf"}));
  EXPECT_FALSE(settings.ChangeHostName("wall-07"));
  EXPECT_FALSE(settings.UpdateDate("2027-11-30", "W. Europe Standard Time", 1, ""));
  std::string zone;
  bool daylight = false;
  int version = 0;
  EXPECT_FALSE(settings.GetTimezoneInfo(zone, daylight, version));
}

}  // namespace
