// The services of ServiceControl as systemd units, over the system bus.
#include <systemd/sd-bus.h>

#include <platform/LastError.h>
#include <platform/Text.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "hostkit/ServiceControl.h"

namespace {

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kService = "org.freedesktop.systemd1.Service";
constexpr const char* kJob = "org.freedesktop.systemd1.Job";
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

// A start or stop is a job of the manager: queued first, run later, and the unit's state
// tells nothing of it until it runs. The operation's job is followed to its end (its
// JobRemoved signal, or its object gone) and reads as pending until then.
class SystemdServices : public IServiceBackend {
 public:
  explicit SystemdServices(const std::string& busAddress) {
    int r = 0;
    if (busAddress.empty()) {
      r = sd_bus_open_system(&m_bus);
    } else {
      r = sd_bus_new(&m_bus);
      if (r >= 0) r = sd_bus_set_address(m_bus, busAddress.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(m_bus, 1);
      if (r >= 0) r = sd_bus_start(m_bus);
    }
    if (r < 0) {
      sd_bus_unref(m_bus);
      m_bus = nullptr;
      return;
    }
    // The manager sends job signals only to subscribers; without them the job objects
    // are polled.
    if (sd_bus_match_signal(m_bus, &m_match, kDest, kManagerPath, kManager, "JobRemoved", &SystemdServices::OnJobRemoved,
                            this) >= 0) {
      BusError err;
      sd_bus_call_method(m_bus, kDest, kManagerPath, kManager, "Subscribe", &err.e, nullptr, "");
    }
  }
  ~SystemdServices() override {
    sd_bus_slot_unref(m_match);
    sd_bus_flush_close_unref(m_bus);
  }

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
    if (!UnitPath(serviceName, path)) return false;
    // The job first: once it has ended, the unit's state is the outcome.
    bool starting = false, running = false;
    const bool pending = JobPending(serviceName, starting, running);
    if (!GetString(path, kUnit, "ActiveState", active)) return false;
    status = {};
    uint64_t timeoutUs = 0;
    if (pending) {
      status.currentState = starting ? SERVICE_START_PENDING : SERVICE_STOP_PENDING;
      GetU64(path, kService, starting ? "TimeoutStartUSec" : "TimeoutStopUSec", timeoutUs);
      // A queued job that begins to run is progress.
      status.checkPoint = running ? 2 : 1;
    } else if (active == "active" || active == "reloading") {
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

  bool StartService(const std::string& serviceName) override { return Job("StartUnit", serviceName, true); }
  bool ControlStop(const std::string& serviceName) override { return Job("StopUnit", serviceName, false); }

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
  // While a job is followed the wait ends early when a job ends.
  void Sleep(uint32_t ms) override {
    const auto step = std::chrono::milliseconds(std::clamp<uint32_t>(ms, 10, 1000));
    if (!m_bus || m_jobs.empty()) {
      std::this_thread::sleep_for(step);
      return;
    }
    const auto end = std::chrono::steady_clock::now() + step;
    const size_t ended = m_ended.size();
    for (;;) {
      Dispatch();
      const auto now = std::chrono::steady_clock::now();
      if (m_ended.size() != ended || now >= end) return;
      const uint64_t us = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
      if (sd_bus_wait(m_bus, us) < 0) {
        std::this_thread::sleep_for(end - now);
        return;
      }
    }
  }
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
  bool Job(const char* method, const std::string& name, bool start) {
    if (!Ready()) return false;
    if (auto old = m_jobs.find(name); old != m_jobs.end()) {
      m_ended.erase(old->second.path);
      m_jobs.erase(old);
    }
    BusError err;
    Reply reply;
    int r = sd_bus_call_method(m_bus, kDest, kManagerPath, kManager, method, &err.e, &reply.m, "ss",
                               UnitName(name).c_str(), "replace");
    if (r < 0) return Fail(r);
    const char* job = nullptr;
    if (sd_bus_message_read(reply.m, "o", &job) > 0 && job) m_jobs[name] = {job, start};
    return true;
  }

  // Whether the job of the last start or stop of name still exists.
  bool JobPending(const std::string& name, bool& starting, bool& running) {
    auto it = m_jobs.find(name);
    if (it == m_jobs.end()) return false;
    Dispatch();
    const std::string path = it->second.path;
    starting = it->second.start;
    if (m_ended.erase(path) > 0) {
      m_jobs.erase(it);
      return false;
    }
    // A job whose object is gone has ended, signal or not.
    BusError err;
    char* state = nullptr;
    if (sd_bus_get_property_string(m_bus, kDest, path.c_str(), kJob, "State", &err.e, &state) < 0) {
      m_jobs.erase(it);
      m_ended.erase(path);
      return false;
    }
    running = std::strcmp(state, "running") == 0;
    free(state);
    return true;
  }

  // Runs the signal handlers of what has arrived, without waiting.
  void Dispatch() {
    while (sd_bus_process(m_bus, nullptr) > 0) {
    }
  }

  static int OnJobRemoved(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* me = static_cast<SystemdServices*>(self);
    uint32_t id = 0;
    const char *job = nullptr, *unit = nullptr, *result = nullptr;
    if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) < 0 || !job) return 0;
    // Only the jobs followed are kept: the list doesn't grow with other clients' jobs.
    for (const auto& [name, j] : me->m_jobs)
      if (j.path == job) me->m_ended.insert(job);
    return 0;
  }

  struct FollowedJob {
    std::string path;
    bool start = false;
  };
  sd_bus* m_bus = nullptr;
  sd_bus_slot* m_match = nullptr;
  std::map<std::string, FollowedJob> m_jobs;  // by the name the caller used
  std::set<std::string> m_ended;              // job paths of followed jobs that ended
  uint32_t m_error = 0;
};

}  // namespace

std::shared_ptr<IServiceBackend> MakeSystemdServiceBackend() { return std::make_shared<SystemdServices>(""); }

std::shared_ptr<IServiceBackend> MakeSystemdServiceBackend(const std::string& busAddress) {
  return std::make_shared<SystemdServices>(busAddress);
}
