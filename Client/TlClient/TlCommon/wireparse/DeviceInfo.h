#pragma once
// A PC's system facts, adapters, disks and applications written as one fragment of
// object and attribute elements, for the job agent's device-information message.
// Every value is escaped, so the reader gets back exactly what was added.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class DeviceInfo {
 public:
  DeviceInfo() = default;
  virtual ~DeviceInfo() = default;

  // False for an empty name or value, or one longer than its field.
  bool AddSysInfo(std::string_view name, std::string_view value);
  bool AddSysInfo(std::string_view name, int value) { return AddSysInfo(name, std::to_string(value)); }
  bool AddSysInfo(std::string_view name, uint64_t value) { return AddSysInfo(name, std::to_string(value)); }
  bool AddSysInfo(std::string_view name, int64_t value) { return AddSysInfo(name, std::to_string(value)); }
  bool AddSysInfo(std::string_view name, bool value) { return AddSysInfo(name, std::string_view(value ? "true" : "false")); }
  bool AddSysInfo(std::string_view name, const char* value) { return AddSysInfo(name, std::string_view(value ? value : "")); }
  bool AddVideoAdapterInfo(std::string_view adapterName, std::string_view driverVersion, int64_t videoMemory,
                           std::string_view resolution, int rotationAngle);
  bool AddNetworkAdapterInfo(std::string_view adapterName, std::string_view description,
                             std::string_view driverVersion, std::string_view macAddress, std::string_view ipType,
                             std::string_view ipAddress, std::string_view subnetMask, std::string_view gateway,
                             std::string_view dnsList, int networkUsage);
  bool AddApplicationInfo(std::string_view name, std::string_view version);
  // The drive letter is one character.
  bool AddLocalDiskInfo(std::string_view driveLetter, uint64_t totalSize, uint64_t freeSize);

  // The document; its length in UTF-16 units, or 0 (and out empty) when it would not
  // fit a 65,535-byte body.
  int GetString(std::string& out) const;

 private:
  struct SysEntry {
    std::string name, value;
  };
  struct VideoAdapter {
    std::string name, driverVersion, resolution;
    int64_t videoMemory = 0;
    int rotationAngle = 0;
  };
  struct NetworkAdapter {
    std::string name, description, driverVersion, mac, ipType, ip, mask, gateway, dns;
    int usage = -1;
  };
  struct LocalDisk {
    std::string letter;
    uint64_t total = 0, free = 0;
  };
  struct Application {
    std::string name, version;
  };
  std::vector<SysEntry> m_system;
  std::vector<VideoAdapter> m_video;
  std::vector<NetworkAdapter> m_network;
  std::vector<LocalDisk> m_disks;
  std::vector<Application> m_apps;
};
