/*
 * Fills the agent's settings in memory from several sources, in an order where later steps lean on
 * earlier ones. LoadConfig has LoadPlayerConfig find the player's folders and adapter, then has
 * FindBindingAddress turn that adapter into an address and node id. After that it reads the
 * agent's own config file and, last, the stored wall template, which supplies the wall id and
 * VmID. Bits are raised in m_changed along the way and nothing here clears them. A load that
 * returns false may already have updated some members.
 */
#include "NodewardenConfig.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <hostkit/NetworkMgr.h>
#include <hostkit/RegHandler.h>
#include <layoutcore/RtTllHelper.h>
#include <layoutcore/TlRtContent.h>
#include <platform/IniFile.h>
#include <platform/Paths.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>

#include "AgentLog.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kConfigSource = ".\\NodewardenConfig";
constexpr const char* kDefaultRepository = "d:\\tilora2";
constexpr const char* kDefaultAdapter = "00000000-0000-0000-0000-000000000000";
constexpr const char* kDefaultTltId = "11111111-2222-3333-4444-555555555555";
constexpr const char* kDefaultTltName = "Undefined.tll";

#define CFG_LOG(fn, fmt, ...) AGENT_LOG(LDLOG_LEVEL_TRACE, kConfigSource, fn, fmt __VA_OPT__(, ) __VA_ARGS__)

std::string Cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// Decimal text to a number as the settings are read: leading digits, 0 for none.
int ToInt(const std::string& s) { return static_cast<int>(std::strtol(s.c_str(), nullptr, 10)); }

// A folder below base matched without regard to case; the given name when none exists.
fs::path SubFolder(const fs::path& base, std::string_view name) {
  std::error_code ec;
  if (fs::is_directory(base / name, ec)) return base / name;
  if (auto found = plat::FindNoCase(base, name)) return *found;
  return base / name;
}

// The default stands in only for a failed read; text from a successful read is taken as it is,
// even when empty.
std::string ReadOr(CConfigManager& cm, std::string_view section, std::string_view key, const std::string& def) {
  std::string v;
  return cm.Read(section, key, v) ? v : def;
}

// The second key is tried only when the first yields nothing, so kPlayerKeyA wins where both
// exist.
bool ReadPlayerBase(std::string& base) {
  RegHandler reg;
  return reg.GetStringValue(HKEY_LOCAL_MACHINE, NodewardenConfig::kPlayerKeyA, NodewardenConfig::kConfigMainPath, base,
                            520) ||
         reg.GetStringValue(HKEY_LOCAL_MACHINE, NodewardenConfig::kPlayerKeyB, NodewardenConfig::kConfigMainPath, base,
                            520);
}

// The folders of a path ("every folder up to its last separator").
void CreateFoldersOf(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
}

}  // namespace

NodewardenConfig::NodewardenConfig() = default;
NodewardenConfig::~NodewardenConfig() = default;

// Members change only after Configuration.ini has loaded, so a failed call leaves the folders and
// adapter of an earlier load standing.
bool NodewardenConfig::LoadPlayerConfig() {
  std::string base;
  if (!ReadPlayerBase(base)) return false;
  fs::path baseDir = plat::MapWindowsPath(base);
  // One folder, looked up without regard to case: "Config" and "config" name the same.
  fs::path configDir = SubFolder(baseDir, "Config");
  fs::path ini = configDir / "Configuration.ini";
  if (auto f = plat::FindNoCase(configDir, "Configuration.ini")) ini = *f;
  plat::IniFile file;
  if (!file.Load(ini)) return false;
  m_playerRepositoryDir = file.Get("Admin", "RepositoryDir").value_or("D:\\Repository");
  m_selectedAdapter = Cut(file.Get("Network", "SelectedAdapter").value_or(kDefaultAdapter), 259);
  fs::path repo = plat::MapWindowsPath(m_playerRepositoryDir);
  m_configDir = configDir.string();
  m_playerContentsDir = (repo / "Contents").string();
  m_playerMessagesDir = (repo / "Messages").string();
  m_playerTllDir = (repo / "TLL").string();
  m_logDir = SubFolder(baseDir, "Log").string();
  return true;
}

// Needs m_selectedAdapter, so LoadPlayerConfig has to run first.
bool NodewardenConfig::FindBindingAddress() {
  const char* fn = "NodewardenConfig::LoadConfig";
  RegHandler reg;
  std::string key = std::string(kTcpipKey) + m_selectedAdapter;
  unsigned long dhcp = 0;
  std::string addr;
  if (reg.GetDWORDValue(HKEY_LOCAL_MACHINE, key, "EnableDHCP", &dhcp)) {
    // The DHCP flag picks the value to read: a leased address and a fixed one are stored under
    // different names.
    reg.GetStringValue(HKEY_LOCAL_MACHINE, key, dhcp != 0 ? "DhcpIPAddress" : "IPAddress", addr, 520);
  } else {
    // No adapter settings in the value store (nothing writes them on this system): the
    // selected adapter by interface name, else the first adapter with an address.
    NetworkMgr net;
    if (!net.GetLocalIpAddress(&addr, m_selectedAdapter)) {
      addr.clear();
      for (const NetAdapter& a : NetworkMgr::ListAdapters()) {
        // Loopback addresses (127.x) are passed over because other PCs cannot reach them. The
        // break leaves only this adapter's list; the check after it ends the search over the
        // adapters.
        for (const std::string& ip : a.ipv4)
          if (ip.rfind("127.", 0) != 0) {
            addr = ip;
            break;
          }
        if (!addr.empty()) break;
      }
    }
    if (addr.empty()) {
      CFG_LOG(fn, "No address for adapter [%s]\n", m_selectedAdapter.c_str());
      return false;
    }
  }
  // Still empty here only when the value store knows the adapter but gave no address text. The
  // earlier address and node id then stay and the call succeeds.
  if (!addr.empty()) {
    // Fifteen characters hold the longest dotted IPv4 text, 255.255.255.255.
    m_bindAddr = Cut(addr, 15);
    m_changed |= kCfgChangedBindAddr;
    NetworkMgr net;
    std::vector<uint8_t> mac;
    // The node id is looked up by the address just stored, and six bytes are required because
    // exactly six are copied below. On failure m_bindAddr already holds the new address while
    // m_nodeId keeps the old value.
    if (net.GetNodeID(&mac, m_bindAddr) != 1 || mac.size() < 6) {
      CFG_LOG(fn, "Invalid Binding IP Address.\n");
      return false;
    }
    std::copy(mac.begin(), mac.begin() + 6, m_nodeId.begin());
  }
  CFG_LOG(fn, "Assigned IP Address: [%s]\n", m_bindAddr.c_str());
  return true;
}

bool NodewardenConfig::LoadConfig(std::string_view valueName, std::string_view prefix) {
  const char* fn = "NodewardenConfig::LoadConfig";
  CConfigManager cm;
  std::string base;
  if (!cm.GetBaseDir(base)) return false;
  if (base != m_baseDir) {
    m_baseDir = base;
    m_changed |= kCfgChangedBaseDir;
  }
  if (!LoadPlayerConfig()) {
    CFG_LOG(fn, "Failed to load Ostrel-e Player Configuration.\n");
    return false;
  }
  if (!FindBindingAddress()) return false;

  std::string name(valueName), pre(prefix);
  bool opened = false;
  // Chooses the config file. With prefix "a" and value name "b" it opens a_tilora.cfg under "b"
  // and remembers both, so a later call with two empty arguments reopens the same file. A value
  // name without a prefix is used but not remembered. Only the last branch, with nothing given or
  // remembered, writes a default file when the open fails.
  if (!name.empty() && !pre.empty()) {
    m_regValueName = name;
    m_filePrefix = pre;
    opened = cm.Open(pre + "_" + kFileName, name) != 0;
  } else if (!name.empty()) {
    opened = cm.Open(kFileName, name) != 0;
  } else if (!m_regValueName.empty() && !m_filePrefix.empty()) {
    name = m_regValueName;
    opened = cm.Open(m_filePrefix + "_" + kFileName, m_regValueName) != 0;
  } else {
    opened = cm.Open(kFileName) != 0;
    if (!opened) {
      std::string mainBase;
      ReadPlayerBase(mainBase);
      fs::path folder = SubFolder(plat::MapWindowsPath(mainBase), "Config");
      CFG_LOG(fn, "Failed to open config file that generate default config file : [%s]\n",
              (folder / kFileName).string().c_str());
      cm.CreateDefaultConfigFile(kFileName, folder.string(), TiloraDefaultConfigText());
      opened = cm.Open(kFileName) != 0;
      if (!opened) {
        CFG_LOG(fn, "Failed to open config file. Exit.\n");
        return false;
      }
    }
  }
  if (!opened) {
    CFG_LOG(fn, "Failed to open config file [%s]\n", (pre.empty() ? std::string(kFileName) : pre + "_" + kFileName).c_str());
    return false;
  }

  std::error_code ec;
  std::string repo = ReadOr(cm, "tilora", "repositorypath", kDefaultRepository);
  fs::path repoPath = plat::MapWindowsPath(repo);
  // A missing folder is created, and the result is not checked: the path is kept as the setting
  // either way.
  if (!fs::is_directory(repoPath, ec)) {
    CFG_LOG(fn, "Invalid Path [%s]\n", repo.c_str());
    CreateFoldersOf(repoPath);
  }
  if (repoPath.string() != m_repositoryDir) {
    m_repositoryDir = repoPath.string();
    m_changed |= kCfgChangedRepository;
  }
  // The default is built from the repository text as configured, not from the mapped path, so the
  // mapping below is applied once. For d:\tilora2 it is d:\tilora2\contents.
  std::string contents = ReadOr(cm, "tilora", "contentspath", repo + "\\contents");
  fs::path contentsPath = plat::MapWindowsPath(contents);
  if (!fs::is_directory(contentsPath, ec)) {
    CFG_LOG(fn, "Invalid Path [%s]\n", contents.c_str());
    CreateFoldersOf(contentsPath);
  }
  m_contentsDir = contentsPath.string();

  // Raises the bit only on a real difference, so reloading an unchanged file adds none for these
  // fields.
  auto setText = [this](std::string& field, const std::string& v, uint16_t bit) {
    if (v != field) {
      field = v;
      m_changed |= bit;
    }
  };
  auto setInt = [this](int& field, int v, uint16_t bit) {
    if (v != field) {
      field = v;
      m_changed |= bit;
    }
  };
  setText(m_groupAddr, Cut(ReadOr(cm, "group", "ipaddress", "0.0.0.0"), 15), kCfgChangedGroupAddr);
  setInt(m_groupPort, ToInt(ReadOr(cm, "group", "port", "51004")), kCfgChangedGroupPort);
  setText(m_serverAddr, Cut(ReadOr(cm, "tiloraserver", "ipaddress", "0.0.0.0"), 15), kCfgChangedServerAddr);
  setInt(m_controlPort, ToInt(ReadOr(cm, "tiloraserver", "controlport", "51002")), kCfgChangedControlPort);
  setInt(m_downloadPort, ToInt(ReadOr(cm, "tiloraserver", "downloadport", "51005")), kCfgChangedDownloadPort);
  m_downSyncPort = ToInt(ReadOr(cm, "agent", "downsyncport", "20005"));
  m_captureSyncPort = ToInt(ReadOr(cm, "agent", "capturesyncport", "20007"));
  // Only the exact text "Signage" turns this on; a missing key counts as that text.
  m_signage = ReadOr(cm, "tilora", "mode", "Signage") == "Signage";
  std::string v;
  // These keys have no default: when one is absent, the member keeps what it held before the load,
  // unlike the fields read through ReadOr.
  if (cm.Read("latestschedule", "id", v)) m_latestScheduleId = Cut(v, 259);
  if (cm.Read("latestschedule", "filename", v)) m_latestScheduleFile = Cut(v, 259);
  if (cm.Read("player", "editmode", v)) m_editMode = v == "Edit";
  if (cm.Read("player", "vmid", v)) m_vmid = Cut(v, 7);
  if (cm.Read("player", "startwithsync", v)) m_startWithSync = v == "true";
  m_downSyncTimeout = ToInt(ReadOr(cm, "agent", "downsynctimeout", "10000"));
  m_waitDownThreadTimeout = ToInt(ReadOr(cm, "agent", "waitdnthrdtimeout", "180000"));
  m_lastTltId = Cut(ReadOr(cm, "tilora", "lasttltid", ""), 259);
  m_lastTltName = Cut(ReadOr(cm, "tilora", "lasttltname", ""), 259);
  // Covers a key that is present but empty as well as a missing one, so the template path below is
  // built from two non-empty names.
  if (m_lastTltId.empty()) m_lastTltId = kDefaultTltId;
  if (m_lastTltName.empty()) m_lastTltName = kDefaultTltName;
  cm.Close();

  // The last wall template gives this PC's wall id and VmID.
  m_lastTemplate = std::make_unique<TlRtContent>();
  m_lastTemplate->SetUseCriticalSection(false);
  fs::path tll = plat::MapWindowsPath(m_playerRepositoryDir) / "TLL";
  // The id and name come from the config file, so each is confined to its parent folder. If either
  // is refused, tlt is empty, the stored path is empty and the parse below is skipped.
  std::optional<fs::path> folder = plat::ConfineName(tll, m_lastTltId);
  std::optional<fs::path> tlt = folder ? plat::ConfineName(*folder, m_lastTltName) : std::nullopt;
  m_lastTemplatePath = tlt ? tlt->string() : std::string();
  NetworkMgr net;
  std::string devId;
  // Without a device id the load still counts as successful: m_wallId keeps its earlier value and
  // m_lastTemplate stays an unparsed object, not null.
  if (!net.GetDevID(&devId)) {
    CFG_LOG(fn, "Failed to get DevID\n");
    return true;
  }
  m_devId = devId;
  RtTllHelper helper;
  // An unusable template does not fail the load either, but here m_lastTemplate becomes null, so
  // users of it must check. The VmID from the config file or an earlier load stays in force.
  if (!tlt || !helper.ParseTLT(m_lastTemplatePath, m_vmid, m_devId, m_lastTemplate.get())) {
    CFG_LOG(fn, "Failed to load TLT file\n");
    m_lastTemplate.reset();
    return true;
  }
  m_wallId = m_lastTemplate->GetWallID();
  std::string vmid;
  // Unlike the two cases above, a parsed template without a VmID fails the load, although m_wallId
  // has already been replaced.
  if (m_lastTemplate->GetVmID(vmid) < 1) {
    CFG_LOG(fn, "Failed to load VMID from TLT file\n");
    return false;
  }
  // The template's VmID overrides the one from the config file, which served only as input to the
  // parse.
  m_vmid = Cut(vmid, 7);
  return true;
}
