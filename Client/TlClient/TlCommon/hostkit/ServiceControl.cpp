/*
 * Drives services to the running or stopped state by polling a backend. The public calls reject
 * empty names, turn a display name into a service name where needed, and hand over to Start or
 * Stop. Those open the service, send the request and then alternate sleeps and status queries
 * until the state changes or a time limit on the backend's clock runs out. Progress and errors go
 * to the debug output through Say; the caller gets just a bool. The backend pointer is the sole
 * state kept between calls.
 */
#include "hostkit/ServiceControl.h"

#include <platform/DebugOut.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

// The backend may be null; Backend() then makes the systemd one at first use, so constructing this
// object opens no bus connection.
ServiceControl::ServiceControl(std::shared_ptr<IServiceBackend> backend) : m_backend(std::move(backend)) {}

ServiceControl::~ServiceControl() = default;

IServiceBackend& ServiceControl::Backend() {
  if (!m_backend) m_backend = MakeSystemdServiceBackend();
  return *m_backend;
}

void ServiceControl::Say(const char* fmt, ...) {
  // Longer messages are cut to 511 characters and the terminator.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  plat::DebugOut(buf);
}

bool ServiceControl::Query(const std::string& name, ServiceStatus& st) {
  if (Backend().QueryStatus(name, st)) return true;
  Say("QueryServiceStatusEx failed (%u)\n", Backend().LastError());
  return false;
}

// A tenth of the hint, between one and ten seconds.
void ServiceControl::WaitStep(const ServiceStatus& st) {
  // A hint of 30000 ms gives 3 s, a hint of 0 gives 1 s, and 600000 ms is capped at 10 s. The
  // systemd backend shortens each sleep further, to one second at most.
  Backend().Sleep(std::clamp<uint32_t>(st.waitHint / 10, 1000, 10000));
}

bool ServiceControl::StartSvc(std::string_view serviceName) {
  if (serviceName.empty()) return false;
  return Start(std::string(serviceName), 1);
}

bool ServiceControl::StopSvc(std::string_view serviceName) {
  if (serviceName.empty()) return false;
  return Stop(std::string(serviceName));
}

bool ServiceControl::StartSvcByDispName(std::string_view displayName) {
  if (displayName.empty()) return false;
  std::string name;
  if (!Backend().GetServiceKeyName(displayName, name)) {
    // The view need not end in a terminator, so the print is bounded by its size.
    Say("GetServiceKeyName failed (%u) [%.*s]\n", Backend().LastError(), static_cast<int>(displayName.size()),
        displayName.data());
    return false;
  }
  // Factor 2 doubles the patience in the start-pending wait: with a hint of 90000 ms, 180 s
  // without progress instead of the 90 s StartSvc allows.
  return Start(name, 2);
}

bool ServiceControl::StopSvcByDispName(std::string_view displayName) {
  if (displayName.empty()) return false;
  std::string name;
  if (!Backend().GetServiceKeyName(displayName, name)) {
    Say("GetServiceKeyName failed (%u) [%.*s]\n", Backend().LastError(), static_cast<int>(displayName.size()),
        displayName.data());
    return false;
  }
  return Stop(name);
}

// True means the service was seen running after this call's start request. A service already
// running or starting gives false, so false alone doesn't say that it is down.
bool ServiceControl::Start(const std::string& name, uint32_t hintFactor) {
  IServiceBackend& b = Backend();
  if (!b.OpenService(name)) {
    Say("OpenService failed (%u) [%s]\n", b.LastError(), name.c_str());
    return false;
  }
  ServiceStatus st;
  if (!Query(name, st)) return false;
  if (st.currentState != SERVICE_STOPPED && st.currentState != SERVICE_STOP_PENDING) {
    Say("Cannot start the service because it is already running\n");
    return false;
  }
  uint64_t since = b.NowMs();
  uint32_t lastCheck = st.checkPoint;
  while (st.currentState == SERVICE_STOP_PENDING) {
    WaitStep(st);
    if (!Query(name, st)) return false;
    if (st.checkPoint > lastCheck) {
      lastCheck = st.checkPoint;
      since = b.NowMs();
    } else if (b.NowMs() - since > st.waitHint) {
      Say("Timeout waiting for service to stop\n");
      return false;
    }
  }
  if (!b.StartService(name)) {
    Say("StartService failed (%u)\n", b.LastError());
    return false;
  }
  Say("Service start pending...\n");
  if (!Query(name, st)) return false;
  // Clock and checkpoint begin anew, so time spent on an earlier stop isn't charged to the start.
  // Each growth of the checkpoint restarts the clock.
  since = b.NowMs();
  lastCheck = st.checkPoint;
  while (st.currentState == SERVICE_START_PENDING) {
    WaitStep(st);
    // Unlike the queries before, a failure here goes on to the report below, which prints the
    // state in st.
    if (!Query(name, st)) break;
    if (st.checkPoint > lastCheck) {
      lastCheck = st.checkPoint;
      since = b.NowMs();
    } else if (b.NowMs() - since > static_cast<uint64_t>(st.waitHint) * hintFactor) {
      // Leaves the loop rather than the method: this test also runs after the query that found the
      // service running, and the check below must still count that as success.
      break;
    }
  }
  if (st.currentState == SERVICE_RUNNING) {
    Say("Service started successfully.\n");
    return true;
  }
  Say("Service not started. \n");
  Say("  Current State: %u\n", st.currentState);
  Say("  Exit Code: %u\n", st.exitCode);
  Say("  Check Point: %u\n", st.checkPoint);
  Say("  Wait Hint: %u\n", st.waitHint);
  return false;
}

// True means that the stop requested here was seen to finish. A service already stopped, or one
// whose earlier stop ends while this waits, gives false.
bool ServiceControl::Stop(const std::string& name) {
  IServiceBackend& b = Backend();
  // One 30 s limit covers the whole call: if the dependents take 20 s, 10 s remain for the service
  // itself.
  uint64_t start = b.NowMs();
  if (!b.OpenService(name)) {
    Say("OpenService failed (%u) [%s]\n", b.LastError(), name.c_str());
    return false;
  }
  ServiceStatus st;
  if (!Query(name, st)) return false;
  if (st.currentState == SERVICE_STOPPED) {
    Say("Service is already stopped.\n");
    return false;
  }
  // Should the service leave this state without being stopped, the loop ends and a stop is
  // requested below.
  while (st.currentState == SERVICE_STOP_PENDING) {
    Say("Service stop pending...\n");
    WaitStep(st);
    if (!Query(name, st)) return false;
    if (st.currentState == SERVICE_STOPPED) {
      Say("Service stopped successfully.\n");
      return false;
    }
    if (b.NowMs() - start > kStopLimitMs) {
      Say("Service stop timed out.\n");
      return false;
    }
  }
  // The result is not looked at; if a dependent stays up, ControlStop is still tried and its
  // answer decides.
  StopDependentServices(name);
  if (!b.ControlStop(name)) {
    Say("ControlService failed (%u)\n", b.LastError());
    return false;
  }
  if (!Query(name, st)) return false;
  while (st.currentState != SERVICE_STOPPED) {
    b.Sleep(st.waitHint);
    if (!Query(name, st)) return false;
    // Tested before the time limit, so a stop that is seen late still counts.
    if (st.currentState == SERVICE_STOPPED) break;
    if (b.NowMs() - start > kStopLimitMs) {
      Say("Wait timed out\n");
      return false;
    }
  }
  Say("Service stopped successfully\n");
  return true;
}

// Stops the dependents one after another, each fully before the next. Returns 1 when all are
// stopped or there are none, and 0 at the first failure, leaving the rest of the list untouched.
int ServiceControl::StopDependentServices(const std::string& name) {
  IServiceBackend& b = Backend();
  // Taken once, so the dependents share a single 30 s limit; it is separate from the one in Stop.
  uint64_t start = b.NowMs();
  std::vector<std::string> deps;
  if (!b.ActiveDependents(name, deps)) return 0;
  for (const std::string& dep : deps) {
    if (!b.OpenService(dep) || !b.ControlStop(dep)) return 0;
    ServiceStatus st;
    if (!b.QueryStatus(dep, st)) return 0;
    while (st.currentState != SERVICE_STOPPED) {
      b.Sleep(st.waitHint);
      if (!b.QueryStatus(dep, st)) return 0;
      if (st.currentState == SERVICE_STOPPED) break;
      if (b.NowMs() - start > kStopLimitMs) return 0;
    }
  }
  return 1;
}
