/*
 * Fills the player's settings from the registry, Configuration.ini and the tilora.cfg of the
 * instance. Load runs the steps in a fixed order: LoadPlayerSettings finds the folders and the
 * selected adapter, FindBindingAddress turns that adapter into an address and a node id, then the
 * cfg gives ports, timings and the last template, which is parsed at the end. Later steps build on
 * members set by earlier ones, so the order matters. Load remembers which instance it opened, so a
 * call without arguments reloads the same one. LoadDisplayOptions stands apart and reads only the
 * window options and the simulation layout.
 */
#include "ScreenrunnerConfig.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <hostkit/NetworkMgr.h>
#include <hostkit/RegHandler.h>
#include <layoutcore/RtTllHelper.h>
#include <layoutcore/TlRtContent.h>
#include <platform/DebugOut.h>
#include <platform/IniFile.h>
#include <platform/LdLog.h>
#include <platform/Paths.h>
#include <platform/Text.h>
#include <settingstore/CConfigManager.h>


namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigSource = "screenrunner";
constexpr const char* kPlayerKeyA = "SOFTWARE\\Dravik\\Lumetra Ostrel e\\Player";
constexpr const char* kPlayerKeyB = "SOFTWARE\\Dravik\\Lumetra-e_Ostrel\\Player";
constexpr const char* kTcpipKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\parameters\\interfaces\\";
constexpr const char* kIdleHori = "Intro_Cube_Hori_Ostrel.wmv";
constexpr const char* kIdleVerti = "Intro_Cube_Verti_Ostrel.wmv";
constexpr const char* kFlashExts[] = {".swf", ".fla", ".as",  ".swd", ".asc", ".flv", ".swc",
                                      ".jsfl", ".swt", ".flp", ".spl", ".aso", ".lmv"};

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: tolower is undefined for a negative char, which bytes above 127 can be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Decimal text to integer as the C library reads it: no digits give 0.
long ToInt(const std::string& s) { return std::strtol(s.c_str(), nullptr, 10); }

// A missing key returns false and leaves out untouched, so the caller's old value or default
// stands. A key that is there counts as read whatever its text: "42ms" gives 42, "abc" gives 0.
bool ReadInt(CConfigManager& cfg, const char* section, const char* key, int& out) {
  std::string v;
  if (!cfg.Read(section, key, v)) return false;
  out = static_cast<int>(ToInt(v));
  return true;
}

// Opens the instance's file "<address>_tilora.cfg" or tilora.cfg below the folder the
// value names, or tilora.cfg in the default base folder.
bool OpenConfig(CConfigManager& cfg, std::string_view valueName, std::string_view address) {
  if (!address.empty()) {
    if (!ScreenrunnerConfig::IsValidAddress(address)) return false;
    std::string name = std::string(address) + "_" + kTiloraCfg;
    return cfg.Open(name, valueName) != 0;
  }
  if (!valueName.empty()) return cfg.Open(kTiloraCfg, valueName) != 0;
  return cfg.Open(kTiloraCfg) != 0;
}

}  // namespace

ScreenrunnerConfig::ScreenrunnerConfig() = default;
ScreenrunnerConfig::~ScreenrunnerConfig() = default;

// 15 characters is the longest dotted form, as in 255.255.255.255. The loop lets only digits and
// dots through; inet_pton then refuses what still is no address, such as 1.2.3 or 256.1.1.1.
bool ScreenrunnerConfig::IsValidAddress(std::string_view address) {
  if (address.empty() || address.size() > 15) return false;
  for (char c : address)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.')) return false;
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(address).c_str(), &a) == 1;
}

void ScreenrunnerConfig::LoadDisplayOptions(std::string_view valueName, std::string_view address,
                                            ScreenrunnerConfig* config) {
  if (config == nullptr) return;
  CConfigManager cfg;
  if (!cfg.Open(kTiloraCfg)) {
    // Without the file or the key the player runs in a window.
    config->m_windowed = true;
    return;
  }
  std::string v;
  if (!cfg.Read("player", "dxwindowed", v)) {
    config->m_windowed = true;
    return;
  }
  // Only "false", in any case, turns the window off; other text keeps it on.
  config->m_windowed = !EqualNoCase(v, "false");
  // These two are read only when no instance is named. A missing displayzavo switches it off,
  // because v was cleared; a missing displayfps keeps the value it had.
  if (valueName.empty() && address.empty()) {
    v.clear();
    cfg.Read("player", "displayzavo", v);
    config->m_displayZavo = EqualNoCase(v, "true");
    v.clear();
    if (!cfg.Read("player", "displayfps", v)) return;
    config->m_displayFps = EqualNoCase(v, "true");
  }
  cfg.Close();
  if (address.empty()) return;
  if (!IsValidAddress(address)) {
    TL_DBG("refused simulation address [%.*s]: not an IPv4 address\n", static_cast<int>(address.size()), address.data());
    return;
  }
  CConfigManager sim;
  if (!OpenConfig(sim, valueName, address)) return;
  // The chain stops at the first missing key: without "columns", divide and position are taken,
  // while rows, wnd_x and wnd_y keep their values even if the file has them.
  ReadInt(sim, "simulation", "divide", config->m_divide) && ReadInt(sim, "simulation", "position", config->m_position) &&
      ReadInt(sim, "simulation", "columns", config->m_columns) && ReadInt(sim, "simulation", "rows", config->m_rows) &&
      ReadInt(sim, "simulation", "wnd_x", config->m_wndX) && ReadInt(sim, "simulation", "wnd_y", config->m_wndY);
}

bool ScreenrunnerConfig::LoadPlayerSettings() {
  RegHandler reg;
  std::string base;
  // The second key is tried only when the first has no ConfigMainPath; without either the settings
  // cannot be loaded.
  if (!reg.GetStringValue(HKEY_LOCAL_MACHINE, kPlayerKeyA, "ConfigMainPath", base, 520) &&
      !reg.GetStringValue(HKEY_LOCAL_MACHINE, kPlayerKeyB, "ConfigMainPath", base, 520))
    return false;
  fs::path baseDir = plat::MapWindowsPath(base);
  // The registry holds a Windows path, where case does not matter, but the file system here may
  // tell "Config" from "config". Folder and file are therefore each looked up without regard to
  // case, and the plain spelling is used when nothing matches.
  std::optional<fs::path> ini = plat::FindNoCase(baseDir, "config");
  fs::path iniPath = (ini ? *ini : baseDir / "config") / "Configuration.ini";
  if (auto f = plat::FindNoCase(iniPath.parent_path(), "Configuration.ini")) iniPath = *f;
  plat::IniFile file;
  if (!file.Load(iniPath)) return false;
  std::string repo = file.Get("Admin", "RepositoryDir", "D:\\Repository");
  // An empty entry keeps the earlier folder. Contents, Messages and TLL hang below this one, while
  // Config, Status and Log hang below the base folder.
  if (!repo.empty()) m_repositoryDir = repo;
  fs::path repoDir = plat::MapWindowsPath(m_repositoryDir);
  m_configDir = (baseDir / "Config").string();
  m_statusDir = (baseDir / "Status").string();
  m_contentsDir = (repoDir / "Contents").string();
  m_messagesDir = (repoDir / "Messages").string();
  m_tllDir = (repoDir / "TLL").string();
  m_logDir = (baseDir / "Log").string();
  std::string adapter = file.Get("Network", "SelectedAdapter", "00000000-0000-0000-0000-000000000000");
  if (!adapter.empty()) m_selectedAdapter = adapter;
  std::string def = file.Get("Play", "DefaultContentsPath", "");
  // The text "NULL" is a marker, not a path: Load tests for it and puts the intro clip in its
  // place.
  m_defaultContentsPath = def.empty() ? "NULL" : def;
  return true;
}

bool ScreenrunnerConfig::FindBindingAddress() {
  RegHandler reg;
  std::string key = std::string(kTcpipKey) + m_selectedAdapter;
  unsigned long dhcp = 0;
  std::string addr;
  // EnableDHCP decides which value holds the address: nonzero reads DhcpIPAddress, 0 reads
  // IPAddress. The live adapters are asked only when EnableDHCP itself cannot be read.
  if (reg.GetDWORDValue(HKEY_LOCAL_MACHINE, key, "EnableDHCP", &dhcp)) {
    reg.GetStringValue(HKEY_LOCAL_MACHINE, key, dhcp != 0 ? "DhcpIPAddress" : "IPAddress", addr, 520);
  } else {
    // No adapter settings in the value store: the selected adapter by interface name,
    // else the first adapter that has an address.
    NetworkMgr net;
    if (!net.GetLocalIpAddress(&addr, m_selectedAdapter)) {
      addr.clear();
      for (const NetAdapter& a : NetworkMgr::ListAdapters()) {
        for (const std::string& ip : a.ipv4) {
          // Loopback addresses are passed over, since other machines cannot reach the player
          // through them.
          if (ip.rfind("127.", 0) != 0) {
            addr = ip;
            break;
          }
        }
        if (!addr.empty()) break;
      }
      if (addr.empty()) return false;
    }
  }
  // An empty address from the registry is no failure: m_bindAddr and m_nodeId keep what they had,
  // and the result is still true.
  if (!addr.empty()) {
    if (addr.size() > 15) addr.resize(15);
    NetworkMgr net;
    std::vector<uint8_t> mac;
    // Doubles as a check of the address: it must lead to an adapter's node id. Address and id are
    // stored only after that, so the two stay a pair.
    if (net.GetNodeID(&mac, addr) != 1 || mac.empty()) {
      plat::LdLogWriter::Write(kConfigSource, __LINE__, 5, "Invalid Binding IP Address.\n");
      return false;
    }
    m_bindAddr = addr;
    m_nodeId = mac;
  }
  plat::LdLogWriter::Printf(kConfigSource, __LINE__, 5, "%s()-#%d: Assigned IP Address: [%s]\n", "ScreenrunnerConfig::Load",
                            __LINE__, m_bindAddr.c_str());
  return true;
}

bool ScreenrunnerConfig::Load(std::string_view address, std::string_view valueName) {
  m_changed = 0;
  {
    CConfigManager probe;
    std::string base;
    // Bit 1 of m_changed tells the caller that the base folder differs from the one seen at the
    // load before.
    if (probe.GetBaseDir(base) && base != m_baseDir) {
      m_baseDir = base;
      m_changed |= 1;
    }
  }
  if (!LoadPlayerSettings()) {
    plat::LdLogWriter::Printf(kConfigSource, __LINE__, 5, "%s()-#%d: Failed to load Ostrel-e Player Configuration.\n",
                              "ScreenrunnerConfig::Load", __LINE__);
    return false;
  }
  m_contentsDir = (plat::MapWindowsPath(m_repositoryDir) / "Contents").string();
  if (!FindBindingAddress()) return false;

  // Checked before anything is remembered, so a refused address cannot come back at a later
  // reload.
  if (!address.empty() && !IsValidAddress(address)) {
    plat::LdLogWriter::Printf(kConfigSource, __LINE__, 5, "%s()-#%d: refused address [%.*s]: not an IPv4 address\n",
                              "ScreenrunnerConfig::Load", __LINE__, static_cast<int>(address.size()), address.data());
    return false;
  }
  std::string useValue(valueName);
  std::string useAddress(address);
  if (!valueName.empty() && !address.empty()) {
    m_rememberedValueName = useValue;
    m_rememberedAddress = useAddress;
  } else if (!valueName.empty()) {
    m_rememberedValueName = useValue;
  } else {
    useValue = m_rememberedValueName;
    useAddress = m_rememberedAddress;
  }
  CConfigManager cfg;
  // The address counts only together with a value name; with none remembered, the plain tilora.cfg
  // in the default base folder is opened.
  if (!OpenConfig(cfg, useValue, useValue.empty() ? std::string() : useAddress)) return false;

  std::string v;
  if (cfg.Read("player", "vmid", v)) {
    // At most 7 characters are kept. The value selects what ParseTLT reads below, and the
    // template's own id then replaces it.
    if (v.size() > 7) v.resize(7);
    m_vmid = v;
  } else {
    m_vmid = "VM999";
  }
  bool useIdle = EqualNoCase(m_defaultContentsPath, "NULL");
  for (const char* ext : kFlashExts)
    if (m_defaultContentsPath.find(ext) != std::string::npos) useIdle = true;
  // Reached for the "NULL" marker or a path that contains a Flash extension. A 1080x1920 screen
  // gets the upright clip; a wide or square one gets the horizontal clip. The screen size must
  // therefore be known before Load.
  if (useIdle)
    m_defaultContentsPath =
        (plat::InstallDir() / "DefaultContents" / (m_screenWidth < m_screenHeight ? kIdleVerti : kIdleHori)).string();
  if (cfg.Read("player", "alternativeimage", v)) m_alternativeImage = v;
  // The ports fall back to a fixed number when their key is missing, so a reload after a key was
  // removed returns to the default. The timings further down instead keep the value they had.
  if (!ReadInt(cfg, "player", "syncclockport", m_syncClockPort)) m_syncClockPort = 20001;
  if (!ReadInt(cfg, "player", "scenesyncport", m_sceneSyncPort)) m_sceneSyncPort = 20002;
  if (!ReadInt(cfg, "player", "mediasyncport", m_mediaSyncPort)) m_mediaSyncPort = 20003;
  if (!ReadInt(cfg, "player", "textsyncport", m_textSyncPort)) m_textSyncPort = 20004;
  if (!ReadInt(cfg, "player", "rtpsyncport", m_rtpSyncPort)) m_rtpSyncPort = 20006;
  if (!ReadInt(cfg, "player", "scenectrlport", m_sceneCtrlPort)) m_sceneCtrlPort = 51007;
  if (!cfg.Read("player", "streamctrlport", v)) {
    // The playback step reads this key from the file itself; the file gains it once.
    if (cfg.Add("player", "streamctrlport", "51010")) cfg.Save();
  }
  // Compared exactly, case included: "Edit" switches edit mode on, "edit" or other text switches
  // it off, and a missing key leaves it as it was.
  if (cfg.Read("player", "editmode", v)) m_editMode = v == "Edit";
  ReadInt(cfg, "player", "termforloading", m_termForLoading);
  ReadInt(cfg, "player", "termformediasync", m_termForMediaSync);
  ReadInt(cfg, "player", "termformediachanging", m_termForMediaChanging);
  ReadInt(cfg, "player", "clockticktime", m_clockTickTime);
  ReadInt(cfg, "player", "watingsrccheck", m_watingSrcCheck);
  ReadInt(cfg, "player", "watingstatecheck", m_watingStateCheck);
  // Read as a 64-bit number, which is why it does not go through ReadInt.
  if (cfg.Read("player", "scenesyncmargin", v)) m_sceneSyncMargin = std::strtoll(v.c_str(), nullptr, 10);
  ReadInt(cfg, "player", "mpeg2syncdelay", m_mpeg2SyncDelay);
  if (!cfg.Read("tilora", "lasttltid", m_lastTltId) || m_lastTltId.empty())
    m_lastTltId = "11111111-2222-3333-4444-555555555555";
  if (!cfg.Read("tilora", "lasttltname", m_lastTltName) || m_lastTltName.empty()) m_lastTltName = "Undefined.tll";
  cfg.Close();

  // Template id and name come from the file: only plain names below the layout folder.
  std::optional<fs::path> tpl = plat::ConfineName(plat::MapWindowsPath(m_repositoryDir) / "TLL", m_lastTltId);
  // The name is confined below the folder found for the id, so both must pass. If either is
  // refused, m_templatePath stays empty and the parse below is skipped.
  if (tpl) tpl = plat::ConfineName(*tpl, m_lastTltName);
  m_templatePath = tpl ? tpl->string() : std::string();

  // The old template goes before the new one is read, so after a failed parse the member is null
  // instead of holding content of an earlier file.
  m_templateContent.reset();
  auto content = std::make_unique<TlRtContent>();
  NetworkMgr net;
  // A missing device id is only logged; the parse goes on with m_devId as it stands.
  if (!net.GetDevID(&m_devId))
    plat::LdLogWriter::Printf(kConfigSource, __LINE__, 5, "%s()-#%d: Failed to get DevID\n", "ScreenrunnerConfig::Load",
                              __LINE__);
  RtTllHelper helper;
  struct stat st {};
  // A template that is absent or does not parse is not fatal: Load still returns true with
  // m_templateContent null, which callers must test. A template that parses but has no VMID does
  // fail the load, and by then m_wallId has already been set.
  if (!m_templatePath.empty() && ::stat(m_templatePath.c_str(), &st) == 0 &&
      helper.ParseTLT(m_templatePath, m_vmid, m_devId, content.get())) {
    m_wallId = static_cast<uint16_t>(content->GetWallID());
    std::string vmid;
    content->GetVmID(vmid);
    if (vmid.empty()) {
      plat::LdLogWriter::Printf(kConfigSource, __LINE__, 5, "%s()-#%d: Failed to load VMID from TLT file\n",
                                "ScreenrunnerConfig::Load", __LINE__);
      return false;
    }
    m_vmid = vmid;
    // Handed over only once the VMID is known to be there, so a non-null template comes with its
    // own id in m_vmid.
    m_templateContent = std::move(content);
  } else {
    plat::LdLogWriter::Printf(kConfigSource, __LINE__, 5, "%s()-#%d: Failed to load TLT file\n", "ScreenrunnerConfig::Load",
                              __LINE__);
  }
  return true;
}

// Writes the first six id bytes as upper-case hex without separators: 00 1A 2B 3C 4D 5E becomes
// 001A2B3C4D5E. That is 12 characters, and the 13th place of the buffer holds the terminator. On
// failure it returns -1 and leaves both outputs untouched; length may be null.
int GetFirstAdapterMac(std::string* mac, int* length) {
  if (mac == nullptr) return -1;
  NetworkMgr net;
  std::vector<uint8_t> id;
  if (net.GetNodeID(&id) != 1 || id.size() < 6) return -1;
  char text[13];
  std::snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", id[0], id[1], id[2], id[3], id[4], id[5]);
  *mac = text;
  if (length != nullptr) *length = 12;
  return 1;
}
