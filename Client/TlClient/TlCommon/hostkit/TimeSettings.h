#pragma once
// How the PC keeps time and how it is named: time zone, date and time, the NTP server,
// the name servers of an interface and the host name. The settings go to the system's
// time, time-sync, resolver and host-name services (systemd over D-Bus); a test hands
// in a backend of its own. SystemMgr's operations of the same names hand over to this.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// What the settings need of the system. Every value arrives checked.
class ITimeNameBackend {
 public:
  virtual ~ITimeNameBackend() = default;
  // The system's zone as an IANA id.
  virtual bool GetTimezone(std::string& ianaId) = 0;
  virtual bool SetTimezone(const std::string& ianaId) = 0;
  // Sets the clock to a UTC instant in microseconds since 1970. The time service refuses
  // while network time synchronisation is on.
  virtual bool SetTime(int64_t unixMicros) = 0;
  // Whether network time synchronisation is on.
  virtual bool GetNtp(bool& enabled) = 0;
  // Turns network time synchronisation on or off.
  virtual bool SetNtp(bool enable) = 0;
  // The server the time-sync service asks and its longest poll interval.
  virtual bool SetNtpServer(const std::string& server, uint32_t pollSeconds) = 0;
  virtual bool RestartTimeSync() = 0;
  // Replaces the DNS servers of one interface.
  virtual bool SetLinkDns(int ifIndex, const std::vector<std::string>& servers) = 0;
  // Replaces the NetBIOS name servers of one interface.
  virtual bool SetLinkWins(int ifIndex, const std::vector<std::string>& servers) = 0;
  // The host name kept across restarts.
  virtual bool SetStaticHostname(const std::string& name) = 0;
};

// The systemd services (timedated, timesyncd, resolved, hostnamed). busAddress empty:
// the system bus; timeSyncDropIn empty: the time-sync service's drop-in folder in /etc.
struct SystemdBackendOptions {
  std::string busAddress;
  std::string timeSyncDropIn;
};
std::shared_ptr<ITimeNameBackend> MakeSystemdTimeNameBackend(const SystemdBackendOptions& options = {});

class TimeSettings {
 public:
  // Without a backend the systemd services are used.
  explicit TimeSettings(std::shared_ptr<ITimeNameBackend> backend = nullptr);
  virtual ~TimeSettings() = default;

  // The system's zone key name ("W. Europe Standard Time"), whether daylight-saving
  // time is in force now, and the zone database version.
  bool GetTimezoneInfo(std::string& zone, bool& daylight, int& version);
  // date "yyyy-m-d"; zone a zone key name or an IANA id; display the zone's display
  // text ("(UTC+01:00) ..."), used when the zone name is no known zone.
  bool UpdateDate(std::string_view date, std::string_view zone, int daylight, std::string_view display);
  // time "h:m"; server of the network time; poll interval in seconds.
  bool UpdateTime(std::string_view time, std::string_view ntpServer, unsigned long pollInterval);
  // "yyyy/m/d h:m" of now.
  bool GetLocalTime(std::string& text);
  // DNS and WINS servers of the interface with that MAC address; empty = not given.
  bool ChangeNamingServiceInfo(std::string_view mac, std::string_view dns1, std::string_view dns2,
                               std::string_view wins1, std::string_view wins2);
  bool ChangeHostName(std::string_view name);

  // Host names per RFC 1123: labels of letters, digits and "-" (not at either end),
  // 1-63 characters each, at most 64 in all.
  static bool IsValidHostName(std::string_view name);
  // IANA ids: components of letters, digits, ".", "_", "+", "-" joined by "/", no
  // empty, "." or ".." component, at most 255 characters.
  static bool IsValidIanaId(std::string_view id);

 private:
  bool SetTimezoneInfo(std::string_view zone, int daylight, std::string_view display);
  bool SetNTPClientInfo(std::string_view server, unsigned long pollInterval);
  bool ApplyZone(const std::string& iana, int daylight);
  bool SetClockByHand(int64_t unixMicros);
  std::string CurrentZone();

  std::shared_ptr<ITimeNameBackend> backend_;
};
