#pragma once
// The player's configuration record: tilora.cfg, the signage player's settings file, the
// binding adapter and the last wall template.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TlRtContent;

// Configuration file name of the player and the agent.
inline constexpr const char* kTiloraCfg = "tilora.cfg";

class ScreenrunnerConfig {
 public:
  ScreenrunnerConfig();
  virtual ~ScreenrunnerConfig();
  ScreenrunnerConfig(const ScreenrunnerConfig&) = delete;
  ScreenrunnerConfig& operator=(const ScreenrunnerConfig&) = delete;

  // The display and simulation options; the address (only in the "-s" mode) names the
  // instance's file "<address>_tilora.cfg".
  static void LoadDisplayOptions(std::string_view valueName, std::string_view address, ScreenrunnerConfig* config);
  // Loads everything; both may be empty (then the remembered ones, else the default file).
  bool Load(std::string_view address = {}, std::string_view valueName = {});
  bool LoadPlayerSettings();

  // The "-s" address names a file: only a dotted IPv4 address may do that.
  static bool IsValidAddress(std::string_view address);

  std::string m_baseDir;
  uint16_t m_changed = 0;  // bit 0: base folder changed in the last load
  std::string m_contentsDir;
  std::string m_bindAddr;
  std::vector<uint8_t> m_nodeId = std::vector<uint8_t>(6, 0);
  std::string m_vmid;
  std::string m_defaultContentsPath;
  std::string m_alternativeImage;
  bool m_windowed = true;
  bool m_editMode = false;
  bool m_displayFps = false;
  bool m_displayZavo = false;
  int m_syncClockPort = 20001;
  int m_sceneSyncPort = 20002;
  int m_mediaSyncPort = 20003;
  int m_textSyncPort = 20004;
  int m_sceneCtrlPort = 51007;
  int m_rtpSyncPort = 20006;
  int m_divide = 1;
  int m_position = 0;
  int m_columns = 0;
  int m_rows = 0;
  int m_wndX = 0;
  int m_wndY = 0;
  int m_contentRotation = 0;
  uint16_t m_wallId = 255;
  int m_termForLoading = 5000;
  int m_termForMediaSync = 2500;
  int m_termForMediaChanging = 1500;
  int m_clockTickTime = 1000;
  int m_watingSrcCheck = 300;
  int m_watingStateCheck = 700;
  int64_t m_sceneSyncMargin = 500;
  int m_mpeg2SyncDelay = 20;
  std::string m_rememberedValueName;
  std::string m_rememberedAddress;
  std::string m_repositoryDir;
  std::string m_configDir;
  std::string m_statusDir;
  std::string m_messagesDir;
  std::string m_tllDir;
  std::string m_logDir;
  std::string m_lastTltId;
  std::string m_lastTltName;
  std::string m_devId;
  std::string m_selectedAdapter;
  std::string m_templatePath;
  std::unique_ptr<TlRtContent> m_templateContent;
  // The screen's size: a display narrower than high plays the upright intro.
  int m_screenWidth = 1920;
  int m_screenHeight = 1080;

 private:
  bool FindBindingAddress();
};

// The MAC address of the first adapter as 12 upper-case hexadecimal digits; 1 or -1.
int GetFirstAdapterMac(std::string* mac, int* length);
