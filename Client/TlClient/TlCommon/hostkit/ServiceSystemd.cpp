// The services of ServiceControl as systemd units, over the system bus.
#include <systemd/sd-bus.h>

#include <platform/LastError.h>
#include <platform/Text.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "hostkit/ServiceControl.h"

namespace {

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kService = "org.freedesktop.systemd1.Service";
constexpr uint32_t kErrorServiceDoesNotExist = 1060;

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

struct Reply {
  sd_bus_message* m = nullptr;
  ~Reply() { sd_bus_message_unref(m); }
};

// A bare name means its service unit ("ntp" -> "ntp.service").
std::string UnitName(const std::string& name) {
  return name.find('.') == std::string::npos ? name + ".service" : name;
}

class SystemdServices : public IServiceBackend {
 public:
  SystemdServices() {
    if (sd_bus_open_system(&m_bus) < 0) m_bus = nullptr;
  }
  ~SystemdServices() override { sd_bus_unref(m_bus); }

  bool GetServiceKeyName(std::string_view displayName, std::string& serviceName) override {
    if (!Ready()) return false;
    BusError err;
    Reply reply;
    int r = sd_bus_call_method(m_bus, kDest, kManagerPath, kManager, "ListUnits", &err.e, &reply.m, "");
    if (r < 0) return Fail(r);
    if ((r = sd_bus_message_enter_container(reply.m, SD_BUS_TYPE_ARRAY, "(ssssssouso)")) < 0) return Fail(r);
    const char *name, *desc, *load, *active, *sub, *following, *path, *jobType, *jobPath;
    uint32_t jobId;
    while ((r = sd_bus_message_read(reply.m, "(ssssssouso)", &name, &desc, &load, &active, &sub, &following, &path,
                                    &jobId, &jobType, &jobPath)) > 0) {
      std::string_view unit(name);
      if (unit.size() > 8 && unit.substr(unit.size() - 8) == ".service" && plat::EqualsNoCase(desc, displayName)) {
        serviceName.assign(unit.substr(0, unit.size() - 8));
        return true;
      }
    }
    m_error = kErrorServiceDoesNotExist;
    return false;
  }

  bool OpenService(const std::string& serviceName) override {
    std::string path;
    if (!UnitPath(serviceName, path)) return false;
    std::string load;
    if (!GetString(path, kUnit, "LoadState", load)) return false;
    if (load == "not-found") {
      m_error = kErrorServiceDoesNotExist;
      return false;
    }
    return true;
  }

  bool QueryStatus(const std::string& serviceName, ServiceStatus& status) override {
    std::string path, active;
    if (!UnitPath(serviceName, path) || !GetString(path, kUnit, "ActiveState", active)) return false;
    status = {};
    uint64_t timeoutUs = 0;
    if (active == "active" || active == "reloading") {
      status.currentState = SERVICE_RUNNING;
    } else if (active == "activating") {
      status.currentState = SERVICE_START_PENDING;
      GetU64(path, kService, "TimeoutStartUSec", timeoutUs);
    } else if (active == "deactivating") {
      status.currentState = SERVICE_STOP_PENDING;
      GetU64(path, kService, "TimeoutStopUSec", timeoutUs);
    } else {
      status.currentState = SERVICE_STOPPED;
    }
    status.waitHint = static_cast<uint32_t>(std::min<uint64_t>(timeoutUs / 1000, 600000));
    int32_t code = 0;
    BusError err;
    if (sd_bus_get_property_trivial(m_bus, kDest, path.c_str(), kService, "ExecMainStatus", &err.e, 'i', &code) >= 0)
      status.exitCode = static_cast<uint32_t>(code);
    return true;
  }

  bool StartService(const std::string& serviceName) override { return Job("StartUnit", serviceName); }
  bool ControlStop(const std::string& serviceName) override { return Job("StopUnit", serviceName); }

  bool ActiveDependents(const std::string& serviceName, std::vector<std::string>& dependents) override {
    std::string path;
    if (!UnitPath(serviceName, path)) return false;
    dependents.clear();
    for (const char* prop : {"RequiredBy", "BoundBy"}) {
      BusError err;
      char** units = nullptr;
      if (sd_bus_get_property_strv(m_bus, kDest, path.c_str(), kUnit, prop, &err.e, &units) < 0) continue;
      for (char** u = units; u && *u; ++u) {
        std::string depPath, active;
        if (UnitPath(*u, depPath) && GetString(depPath, kUnit, "ActiveState", active) && active != "inactive" &&
            active != "failed")
          dependents.emplace_back(*u);
        free(*u);
      }
      free(units);
    }
    return true;
  }

  uint32_t LastError() override { return m_error; }
  // A unit's wait hint is its whole start or stop time-out (often 90 s), not an estimate:
  // one sleep of that length would outlast the 30 s stop limit although the unit stopped
  // at once. Look again at least every second; the limits still run on NowMs.
  void Sleep(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<uint32_t>(ms, 10, 1000))); }
  uint64_t NowMs() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  }

 private:
  bool Ready() {
    if (m_bus) return true;
    m_error = plat::ErrnoToWindows(ENOTCONN);
    return false;
  }
  bool Fail(int r) {
    m_error = plat::ErrnoToWindows(-r);
    return false;
  }
  bool UnitPath(const std::string& name, std::string& path) {
    if (!Ready()) return false;
    if (name.empty() || name.find('/') != std::string::npos) {
      m_error = plat::kErrorInvalidParameter;
      return false;
    }
    BusError err;
    Reply reply;
    int r = sd_bus_call_method(m_bus, kDest, kManagerPath, kManager, "LoadUnit", &err.e, &reply.m, "s",
                               UnitName(name).c_str());
    if (r < 0) return Fail(r);
    const char* p = nullptr;
    if ((r = sd_bus_message_read(reply.m, "o", &p)) < 0) return Fail(r);
    path = p;
    return true;
  }
  bool GetString(const std::string& path, const char* iface, const char* prop, std::string& out) {
    BusError err;
    char* s = nullptr;
    int r = sd_bus_get_property_string(m_bus, kDest, path.c_str(), iface, prop, &err.e, &s);
    if (r < 0) return Fail(r);
    out = s;
    free(s);
    return true;
  }
  void GetU64(const std::string& path, const char* iface, const char* prop, uint64_t& out) {
    BusError err;
    sd_bus_get_property_trivial(m_bus, kDest, path.c_str(), iface, prop, &err.e, 't', &out);
  }
  bool Job(const char* method, const std::string& name) {
    if (!Ready()) return false;
    BusError err;
    Reply reply;
    int r = sd_bus_call_method(m_bus, kDest, kManagerPath, kManager, method, &err.e, &reply.m, "ss",
                               UnitName(name).c_str(), "replace");
    return r >= 0 || Fail(r);
  }

  sd_bus* m_bus = nullptr;
  uint32_t m_error = 0;
};

}  // namespace

std::shared_ptr<IServiceBackend> MakeSystemdServiceBackend() { return std::make_shared<SystemdServices>(); }
