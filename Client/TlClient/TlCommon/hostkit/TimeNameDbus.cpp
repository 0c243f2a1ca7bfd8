// The time, time-sync, resolver and host-name services of systemd over the system bus.
#include <hostkit/TimeSettings.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <platform/DebugOut.h>

namespace {

// For the time and host-name services the bus name is also the interface name, so one constant is
// passed for both; the resolver and systemd itself need a separate Manager interface.
constexpr const char* kTimedate = "org.freedesktop.timedate1";
constexpr const char* kTimedatePath = "/org/freedesktop/timedate1";
constexpr const char* kHostname = "org.freedesktop.hostname1";
constexpr const char* kHostnamePath = "/org/freedesktop/hostname1";
constexpr const char* kResolve = "org.freedesktop.resolve1";
constexpr const char* kResolvePath = "/org/freedesktop/resolve1";
constexpr const char* kResolveManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kTimeSyncUnit = "systemd-timesyncd.service";
// A drop-in of our own: the time-sync service reads it on restart.
constexpr const char* kTimeSyncDropIn = "/etc/systemd/timesyncd.conf.d/60-tilora.conf";
constexpr uint32_t kMinPollSeconds = 16;  // the time-sync service's floor
// The time service's answer while synchronisation is on or its last switch still runs.
constexpr const char* kTimeSyncBusy = "org.freedesktop.timedate1.AutomaticTimeSyncEnabled";
// How long a switch of synchronisation may keep the time service busy.
constexpr int kTimedateBusyMs = 10000;
constexpr int kTimedateRetryMs = 100;

// Flushing before the close sends out messages that are still queued, which a plain unref could
// drop.
struct BusUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MsgUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MsgPtr = std::unique_ptr<sd_bus_message, MsgUnref>;

// Owns the error of one call and frees its strings. sd-bus expects an unset error at the start of
// a call, so each call gets a fresh object. text() falls back from the message to the error name
// and then to a fixed text, so it can always be printed.
class DbusCallError {
 public:
  ~DbusCallError() { sd_bus_error_free(&e_); }
  sd_bus_error* get() { return &e_; }
  const char* text() const { return e_.message ? e_.message : (e_.name ? e_.name : "no reply"); }

 private:
  sd_bus_error e_ = SD_BUS_ERROR_NULL;
};

// Each method that talks to the bus opens its own connection through Open and drops it on return,
// so the options are the only state kept. SetNtpServer only writes a file; RestartTimeSync has to
// follow before the new server is used.
class SystemdTimeNameBackend : public ITimeNameBackend {
 public:
  explicit SystemdTimeNameBackend(SystemdBackendOptions options) : options_(std::move(options)) {
    if (options_.timeSyncDropIn.empty()) options_.timeSyncDropIn = kTimeSyncDropIn;
  }

  bool GetTimezone(std::string& ianaId) override {
    BusPtr bus = Open();
    if (!bus) return false;
    DbusCallError err;
    // sd-bus allocates this string and leaves it to the caller, hence the free() below once it is
    // copied.
    char* value = nullptr;
    int r = sd_bus_get_property_string(bus.get(), kTimedate, kTimedatePath, kTimedate, "Timezone", err.get(), &value);
    if (r < 0) {
      TL_DBG("Failed to read the time zone: %s\n", err.text());
      return false;
    }
    ianaId = value ? value : "";
    free(value);
    return true;
  }

  bool SetTimezone(const std::string& ianaId) override {
    // The trailing 0 here, as in the other setters with a "b" at the end, is the interactive flag:
    // the service must not ask a user for authorization, so a caller without the right fails at
    // once.
    return Call(kTimedate, kTimedatePath, kTimedate, "SetTimezone", "sb", ianaId.c_str(), 0);
  }

  // The time service answers a switch of synchronisation before the time-sync service
  // has stopped or started, and refuses the clock and further switches until then.
  bool SetTime(int64_t unixMicros) override {
    // The first 0 marks the time as absolute rather than an offset. While synchronisation stays
    // on, the service keeps refusing, so this returns false only after about 10 s; SetNtp(false)
    // has to come first.
    return CallTimedate("SetTime", "xbb", unixMicros, 0, 0);
  }

  bool GetNtp(bool& enabled) override {
    BusPtr bus = Open();
    if (!bus) return false;
    DbusCallError err;
    // Has to be an int: sd-bus stores a 'b' as a full int, which would overrun a C++ bool.
    int value = 0;
    if (sd_bus_get_property_trivial(bus.get(), kTimedate, kTimedatePath, kTimedate, "NTP", err.get(), 'b', &value) <
        0) {
      TL_DBG("Failed to read whether network time is on: %s\n", err.text());
      return false;
    }
    enabled = value != 0;
    return true;
  }

  bool SetNtp(bool enable) override { return CallTimedate("SetNTP", "bb", enable ? 1 : 0, 0); }

  bool SetNtpServer(const std::string& server, uint32_t pollSeconds) override {
    // Keeps the minimum from exceeding the maximum: 10 is raised to 16 and gives 16/16, 20 gives
    // 20/20, and 3600 gives 32/3600.
    const uint32_t maxPoll = pollSeconds < kMinPollSeconds ? kMinPollSeconds : pollSeconds;
    const uint32_t minPoll = maxPoll < 32 ? maxPoll : 32;
    const std::filesystem::path path(options_.timeSyncDropIn);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // Written beside the target and renamed over it, so a reader sees the old file or the complete
    // new one. The same folder keeps the rename within one file system.
    const std::filesystem::path tmp = path.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << "[Time]\nNTP=" << server << "\nPollIntervalMinSec=" << minPoll << "\nPollIntervalMaxSec=" << maxPoll
          << "\n";
      // Brings out write errors such as a full disk while they can still be checked; the close at
      // the end of the block would swallow them. That block must end before the rename.
      out.flush();
      if (!out) {
        TL_DBG("Failed to write %s\n", tmp.c_str());
        std::filesystem::remove(tmp, ec);
        return false;
      }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
      TL_DBG("Failed to write %s: %s\n", path.c_str(), ec.message().c_str());
      return false;
    }
    return true;
  }

  bool RestartTimeSync() override {
    // "replace" lets this job displace a conflicting queued one. True means that systemd accepted
    // the restart, not that it has finished.
    return Call(kSystemd, kSystemdPath, kSystemdManager, "RestartUnit", "ss", kTimeSyncUnit, "replace");
  }

  bool SetLinkDns(int ifIndex, const std::vector<std::string>& servers) override {
    BusPtr bus = Open();
    if (!bus) return false;
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &raw, kResolve, kResolvePath, kResolveManager, "SetLinkDNS") < 0)
      return false;
    MsgPtr msg(raw);
    // Builds the link index followed by an array of (family, address bytes). After a failed step r
    // stays negative, the later steps are skipped, and one check after the loop catches it.
    int r = sd_bus_message_append(msg.get(), "i", ifIndex);
    if (r >= 0) r = sd_bus_message_open_container(msg.get(), 'a', "(iay)");
    for (const auto& s : servers) {
      unsigned char addr[16];
      int family = AF_INET;
      size_t len = 4;
      // IPv4 is tried first and gives 4 bytes, then IPv6 with 16. A text that is neither ends the
      // method before anything is sent, so the link never gets a partial list.
      if (inet_pton(AF_INET, s.c_str(), addr) != 1) {
        if (inet_pton(AF_INET6, s.c_str(), addr) != 1) return false;
        family = AF_INET6;
        len = 16;
      }
      if (r >= 0) r = sd_bus_message_open_container(msg.get(), 'r', "iay");
      if (r >= 0) r = sd_bus_message_append(msg.get(), "i", family);
      if (r >= 0) r = sd_bus_message_append_array(msg.get(), 'y', addr, len);
      if (r >= 0) r = sd_bus_message_close_container(msg.get());
    }
    if (r >= 0) r = sd_bus_message_close_container(msg.get());
    if (r < 0) return false;
    DbusCallError err;
    if (sd_bus_call(bus.get(), msg.get(), 0, err.get(), nullptr) < 0) {
      TL_DBG("SetLinkDNS failed: %s\n", err.text());
      return false;
    }
    return true;
  }

  bool SetLinkWins(int, const std::vector<std::string>&) override {
    TL_DBG("This system has no NetBIOS name service to give WINS servers to\n");
    return false;
  }

  bool SetStaticHostname(const std::string& name) override {
    return Call(kHostname, kHostnamePath, kHostname, "SetStaticHostname", "sb", name.c_str(), 0);
  }

 private:
  // Returns null when no connection could be made, which callers must test. A configured address
  // needs the manual steps, including the bus-client flag that makes sd-bus register with the bus
  // daemon; sd_bus_open_system does this by itself.
  BusPtr Open() const {
    sd_bus* raw = nullptr;
    int r = 0;
    if (options_.busAddress.empty()) {
      r = sd_bus_open_system(&raw);
    } else {
      r = sd_bus_new(&raw);
      if (r >= 0) r = sd_bus_set_address(raw, options_.busAddress.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
      if (r >= 0) r = sd_bus_start(raw);
      if (r < 0 && raw) {
        sd_bus_unref(raw);
        raw = nullptr;
      }
    }
    if (r < 0) {
      TL_DBG("No system bus (%d)\n", -r);
      return nullptr;
    }
    return BusPtr(raw);
  }

  // The compiler doesn't check the arguments against types: "sb" needs a const char* and then an
  // int, and a mismatch is undefined behaviour. Only success is reported; the reply is released
  // unread.
  bool Call(const char* dest, const char* path, const char* iface, const char* member, const char* types, ...) {
    BusPtr bus = Open();
    if (!bus) return false;
    DbusCallError err;
    sd_bus_message* reply = nullptr;
    va_list ap;
    va_start(ap, types);
    const int r = sd_bus_call_methodv(bus.get(), dest, path, iface, member, err.get(), &reply, types, ap);
    va_end(ap);
    MsgPtr hold(reply);
    if (r < 0) {
      TL_DBG("%s.%s failed: %s\n", iface, member, err.text());
      return false;
    }
    return true;
  }

  // A call of the time service, asked again while it reports itself busy.
  bool CallTimedate(const char* member, const char* types, ...) {
    BusPtr bus = Open();
    if (!bus) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimedateBusyMs);
    for (;;) {
      DbusCallError err;
      sd_bus_message* reply = nullptr;
      va_list ap;
      // Started anew in each round, because a call uses up the va_list and a retry has to read the
      // arguments from the beginning.
      va_start(ap, types);
      const int r = sd_bus_call_methodv(bus.get(), kTimedate, kTimedatePath, kTimedate, member, err.get(), &reply,
                                        types, ap);
      va_end(ap);
      MsgPtr hold(reply);
      if (r >= 0) return true;
      // Only the busy error is worth another try; any other one ends the loop at once. The
      // deadline is checked between calls, so a slow call can run past it.
      if (!sd_bus_error_has_name(err.get(), kTimeSyncBusy) || std::chrono::steady_clock::now() >= deadline) {
        TL_DBG("%s.%s failed: %s\n", kTimedate, member, err.text());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kTimedateRetryMs));
    }
  }

  SystemdBackendOptions options_;
};

}  // namespace

// Doesn't touch the bus yet: a system without one shows only later, as false from the methods that
// need it.
std::shared_ptr<ITimeNameBackend> MakeSystemdTimeNameBackend(const SystemdBackendOptions& options) {
  return std::make_shared<SystemdTimeNameBackend>(options);
}
