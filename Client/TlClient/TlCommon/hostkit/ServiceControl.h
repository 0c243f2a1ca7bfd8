#pragma once
// Starting and stopping system services by name or by display name, waiting for them
// to reach the new state and stopping active dependent services first. The services
// are systemd units over D-Bus; a test hands in a backend of its own.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Service states, as the status reports them.
constexpr uint32_t SERVICE_STOPPED = 1;
constexpr uint32_t SERVICE_START_PENDING = 2;
constexpr uint32_t SERVICE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_RUNNING = 4;

struct ServiceStatus {
  uint32_t currentState = 0;
  uint32_t exitCode = 0;
  uint32_t checkPoint = 0;  // grows while a pending state makes progress
  uint32_t waitHint = 0;    // ms the pending state is expected to take
};

// What the algorithm needs of the system. Failures leave an error number in LastError.
class IServiceBackend {
 public:
  virtual ~IServiceBackend() = default;
  virtual bool GetServiceKeyName(std::string_view displayName, std::string& serviceName) = 0;
  virtual bool OpenService(const std::string& serviceName) = 0;
  virtual bool QueryStatus(const std::string& serviceName, ServiceStatus& status) = 0;
  virtual bool StartService(const std::string& serviceName) = 0;
  virtual bool ControlStop(const std::string& serviceName) = 0;
  // The services that depend on this one and are not stopped.
  virtual bool ActiveDependents(const std::string& serviceName, std::vector<std::string>& dependents) = 0;
  virtual uint32_t LastError() = 0;
  // Time, so a test can run the waits without waiting.
  virtual void Sleep(uint32_t ms) = 0;
  virtual uint64_t NowMs() = 0;
};

// The systemd manager on the system bus, or on the bus at busAddress.
std::shared_ptr<IServiceBackend> MakeSystemdServiceBackend();
std::shared_ptr<IServiceBackend> MakeSystemdServiceBackend(const std::string& busAddress);

class ServiceControl {
 public:
  static constexpr uint32_t kStopLimitMs = 30000;

  // Without a backend the systemd manager is used.
  explicit ServiceControl(std::shared_ptr<IServiceBackend> backend = nullptr);
  virtual ~ServiceControl();

  bool StartSvc(std::string_view serviceName);
  bool StopSvc(std::string_view serviceName);
  bool StartSvcByDispName(std::string_view displayName);
  bool StopSvcByDispName(std::string_view displayName);

 private:
  bool Start(const std::string& name, uint32_t hintFactor);
  bool Stop(const std::string& name);
  int StopDependentServices(const std::string& name);
  void WaitStep(const ServiceStatus& st);
  bool Query(const std::string& name, ServiceStatus& st);
  void Say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  IServiceBackend& Backend();

  std::shared_ptr<IServiceBackend> m_backend;
};
