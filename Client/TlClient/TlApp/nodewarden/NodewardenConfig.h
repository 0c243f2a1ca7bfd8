#pragma once
// The agent's configuration in memory: filled from tilora.cfg, from the signage player's
// settings file, from the value store and from the last applied wall template.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class TlRtContent;

// Change flags: set when a load finds a value that differs from the held one.
constexpr uint16_t kCfgChangedBaseDir = 0x0001;
constexpr uint16_t kCfgChangedBindAddr = 0x0002;
constexpr uint16_t kCfgChangedRepository = 0x0004;
constexpr uint16_t kCfgChangedGroupAddr = 0x0008;
constexpr uint16_t kCfgChangedGroupPort = 0x0010;
constexpr uint16_t kCfgChangedServerAddr = 0x0020;
constexpr uint16_t kCfgChangedControlPort = 0x0080;
constexpr uint16_t kCfgChangedDownloadPort = 0x0100;

class NodewardenConfig {
 public:
  // Where the signage player keeps its base folder (read in this order by LoadPlayerConfig).
  static constexpr const char* kPlayerKeyA = "SOFTWARE\\Dravik\\Lumetra Ostrel e\\Player";
  static constexpr const char* kPlayerKeyB = "SOFTWARE\\Dravik\\Lumetra-e_Ostrel\\Player";
  static constexpr const char* kConfigMainPath = "ConfigMainPath";
  static constexpr const char* kTcpipKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\parameters\\interfaces\\";
  static constexpr const char* kFileName = "tilora.cfg";

  NodewardenConfig();
  ~NodewardenConfig();
  NodewardenConfig(const NodewardenConfig&) = delete;
  NodewardenConfig& operator=(const NodewardenConfig&) = delete;

  // Full load; valueName and prefix may be empty (see the command line).
  bool LoadConfig(std::string_view valueName, std::string_view prefix);
  bool LoadPlayerConfig();

  std::string m_baseDir;         // the "ConfigMainPath" data as stored
  std::string m_bindAddr;        // IPv4 text of the adapter the agent works on
  std::string m_repositoryDir;   // the agent's repository folder (mapped below the data root)
  std::string m_contentsDir;
  std::string m_latestScheduleId;
  std::string m_latestScheduleFile;
  std::string m_groupAddr;
  std::string m_serverAddr;
  std::string m_vmid;
  bool m_signage = false;
  bool m_editMode = false;
  bool m_startWithSync = false;
  std::array<uint8_t, 6> m_nodeId{};
  int m_groupPort = 51004;
  int m_controlPort = 51002;
  int m_downloadPort = 51005;
  int m_wallId = 0;
  int m_downSyncPort = 20005;
  int m_captureSyncPort = 20007;
  int m_downSyncTimeout = 10000;
  int m_waitDownThreadTimeout = 180000;
  uint16_t m_changed = 0;
  std::string m_regValueName;  // from "-s", kept for reloads
  std::string m_filePrefix;
  std::string m_playerRepositoryDir = "D:\\Repository";
  std::string m_configDir;     // derived folders (paths below the data root)
  std::string m_playerContentsDir;
  std::string m_playerMessagesDir;
  std::string m_playerTllDir;
  std::string m_logDir;
  std::string m_selectedAdapter;
  std::string m_lastTemplatePath;
  std::string m_devId;
  std::string m_lastTltId;
  std::string m_lastTltName;
  std::unique_ptr<TlRtContent> m_lastTemplate;

 private:
  bool FindBindingAddress();
};
