// The agent's configuration load on a data root of the test's own.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <hostkit/NetworkMgr.h>
#include <hostkit/RegHandler.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>

#include "NodewardenConfig.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The size is in bytes, two for each character plus two for the terminator, so VM999 would give
// 12.
bool SetString(const std::string& key, const std::string& name, const std::string& value) {
  RegHandler reg;
  return reg.SetStringValue(HKEY_LOCAL_MACHINE, key, name, value, static_cast<unsigned long>(2 * value.size() + 2));
}

class NodewardenConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nwconfig." + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    base_ = root_ / "base";
    fs::create_directories(base_ / "config");
    ASSERT_TRUE(SetString(CConfigManager::kPlayerKey1, "ConfigMainPath", base_.string()));
    // The adapter's settings as the system keeps them: the fixed address of an adapter
    // of this PC that has a hardware address.
    for (const NetAdapter& a : NetworkMgr::ListAdapters()) {
      // Joining the six bytes with OR gives 0 only for an all-zero hardware address, such as the
      // loopback's, which is passed over.
      bool mac = a.mac.size() == 6 && (a.mac[0] | a.mac[1] | a.mac[2] | a.mac[3] | a.mac[4] | a.mac[5]) != 0;
      // The first match is kept, because adapter_ is no longer empty after it.
      if (mac && !a.ipv4.empty() && adapter_.empty()) {
        adapter_ = a.name;
        addr_ = a.ipv4.front();
      }
    }
    // A skip in SetUp keeps the test body from running, so the tests can rely on addr_ being set.
    if (adapter_.empty()) GTEST_SKIP() << "no adapter with an address and a hardware address";
    RegHandler reg;
    std::string key = std::string(NodewardenConfig::kTcpipKey) + "nic0";
    // The key is called nic0 to agree with SelectedAdapter in WriteSettings. With DHCP off, the
    // fixed IPAddress is used, and it belongs to a real adapter of this PC.
    ASSERT_TRUE(reg.SetDWORDValue(HKEY_LOCAL_MACHINE, key, "EnableDHCP", 0));
    ASSERT_TRUE(SetString(key, "IPAddress", addr_));
  }
  void TearDown() override { fs::remove_all(root_); }
  // Kept out of SetUp so that one test can load without the player's settings.
  void WriteSettings() {
    std::ofstream(base_ / "config" / "Configuration.ini")
        << "[Admin]\r\nRepositoryDir=" << (root_ / "repo").string() << "\r\n[Network]\r\nSelectedAdapter=nic0\r\n";
  }
  void WriteCfg(const std::string& name, const std::string& xml) { std::ofstream(base_ / "config" / name) << xml; }

  fs::path root_;
  fs::path base_;
  std::string adapter_;
  std::string addr_;
};

TEST_F(NodewardenConfigTest, MissingFileIsWrittenWithTheDefaultTextIntoTheOneConfigFolder) {
  WriteSettings();
  NodewardenConfig cfg;
  ASSERT_TRUE(cfg.LoadConfig("", ""));
  // "config" and "Config" are one folder: the file goes into the one that exists.
  EXPECT_EQ(ReadFile(base_ / "config" / "tilora.cfg"), std::string(TiloraDefaultConfigText()));
  int folders = 0;
  // A second folder differing only in case would make this 2. It also shows that the load names
  // the Log folder without creating it.
  for (const auto& e : fs::directory_iterator(base_)) folders += e.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 1);
  EXPECT_EQ(cfg.m_bindAddr, addr_);
  EXPECT_EQ(cfg.m_serverAddr, "0.0.0.0");
  EXPECT_EQ(cfg.m_groupAddr, "0.0.0.0");
  EXPECT_EQ(cfg.m_groupPort, 51004);
  EXPECT_EQ(cfg.m_controlPort, 51002);
  EXPECT_EQ(cfg.m_downloadPort, 51005);
  EXPECT_EQ(cfg.m_downSyncPort, 20005);
  EXPECT_EQ(cfg.m_captureSyncPort, 20007);
  EXPECT_EQ(cfg.m_downSyncTimeout, 10000);
  EXPECT_EQ(cfg.m_waitDownThreadTimeout, 180000);
  EXPECT_EQ(cfg.m_vmid, "VM999");
  EXPECT_EQ(cfg.m_latestScheduleFile, "Schedule.sch");
  EXPECT_TRUE(cfg.m_signage);
  EXPECT_FALSE(cfg.m_editMode);
  EXPECT_TRUE(cfg.m_startWithSync);
  EXPECT_EQ(cfg.m_wallId, 0);
  // This is not the repo folder that Configuration.ini names. The load creates it below the data
  // root together with its contents folder.
  EXPECT_EQ(cfg.m_repositoryDir, (root_ / "d" / "tilora2").string());
  EXPECT_TRUE(fs::is_directory(root_ / "d" / "tilora2" / "contents"));
  EXPECT_EQ(cfg.m_logDir, (base_ / "Log").string());
  EXPECT_EQ(cfg.m_changed, kCfgChangedBaseDir | kCfgChangedBindAddr | kCfgChangedRepository | kCfgChangedGroupAddr |
                               kCfgChangedServerAddr);
  // A second load of the same file changes nothing but the bind address it always sets.
  cfg.m_changed = 0;
  ASSERT_TRUE(cfg.LoadConfig("", ""));
  EXPECT_EQ(cfg.m_changed, kCfgChangedBindAddr);
}

TEST_F(NodewardenConfigTest, WithoutThePlayersSettingsTheLoadFails) {
  NodewardenConfig cfg;
  EXPECT_FALSE(cfg.LoadConfig("", ""));
  // The load stops before it would write the default file, so a failed start leaves no
  // configuration behind.
  EXPECT_FALSE(fs::exists(base_ / "config" / "tilora.cfg"));
}

TEST_F(NodewardenConfigTest, PrefixedFileMustExistAndIsRememberedForReloads) {
  WriteSettings();
  NodewardenConfig cfg;
  // The prefix turns the file name into wall2_tilora.cfg, which is not there yet.
  EXPECT_FALSE(cfg.LoadConfig("ConfigMainPath", "wall2"));
  EXPECT_FALSE(fs::exists(base_ / "config" / "tilora.cfg"));  // no default for a named file

  std::string xml(TiloraDefaultConfigText());
  // The search text runs on to controlport to find the server's address and not the group's. The
  // 30 replaced characters are the ipaddress element alone, so the tabs and controlport stay.
  xml.replace(xml.find("<ipaddress>0.0.0.0</ipaddress>\n\t\t\t<controlport>"), 30, "<ipaddress>10.0.0.9</ipaddress>");
  WriteCfg("wall2_tilora.cfg", xml);
  ASSERT_TRUE(cfg.LoadConfig("ConfigMainPath", "wall2"));
  EXPECT_EQ(cfg.m_serverAddr, "10.0.0.9");
  // A reload without names opens the remembered prefixed file again.
  ASSERT_TRUE(cfg.LoadConfig("", ""));
  EXPECT_EQ(cfg.m_serverAddr, "10.0.0.9");
  EXPECT_FALSE(fs::exists(base_ / "config" / "tilora.cfg"));
}

TEST_F(NodewardenConfigTest, ValueNameOfMinusCIsNotRemembered) {
  WriteSettings();
  fs::path other = root_ / "other";
  // Spelled with a capital here, while the fixture's own folder is lower case; the load finds
  // both.
  fs::create_directories(other / "Config");
  ASSERT_TRUE(SetString(CConfigManager::kPlayerKey1, "OtherPath", other.string()));
  std::string xml(TiloraDefaultConfigText());
  // The vmid element is 18 characters long, and its replacement has the same length.
  xml.replace(xml.find("<vmid>VM999</vmid>"), 18, "<vmid>VM777</vmid>");
  std::ofstream(other / "Config" / "tilora.cfg") << xml;
  NodewardenConfig cfg;
  ASSERT_TRUE(cfg.LoadConfig("OtherPath", ""));
  EXPECT_EQ(cfg.m_vmid, "VM777");
  // With both names empty the load goes back to ConfigMainPath, unlike a prefix, which stays in
  // force for reloads.
  ASSERT_TRUE(cfg.LoadConfig("", ""));
  EXPECT_EQ(cfg.m_vmid, "VM999");  // the default file under ConfigMainPath, written now
}

TEST_F(NodewardenConfigTest, ValuesAreReadAsTheKeyTableSays) {
  WriteSettings();
  // Each value tries one reading rule: case in mode and startwithsync, length in the server
  // address and vmid, trailing text in controlport, and absent keys that must fall back to
  // defaults.
  WriteCfg("tilora.cfg",
           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<tilora>\n<mode>signage</mode>\n<agent>\n"
           "<group><ipaddress>239.1.2.3</ipaddress><port>51014</port></group>\n"
           "<tiloraserver><ipaddress>192.168.100.200.7</ipaddress><controlport>7x</controlport></tiloraserver>\n"
           "<latestschedule><id>sched-1</id><filename>a.sch</filename></latestschedule>\n"
           "<capturesyncport>20017</capturesyncport>\n</agent>\n"
           "<player><editmode>Edit</editmode><vmid>VM1234567</vmid><startwithsync>True</startwithsync></player>\n"
           "</tilora>\n");
  NodewardenConfig cfg;
  ASSERT_TRUE(cfg.LoadConfig("", ""));
  EXPECT_FALSE(cfg.m_signage);  // only "Signage" exactly
  EXPECT_EQ(cfg.m_groupAddr, "239.1.2.3");
  EXPECT_EQ(cfg.m_groupPort, 51014);
  EXPECT_EQ(cfg.m_serverAddr, "192.168.100.200");  // 15 characters at most
  // Reading stops at the first character that is not a digit, so 7x gives 7 and is not replaced by
  // the default port.
  EXPECT_EQ(cfg.m_controlPort, 7);
  EXPECT_EQ(cfg.m_downloadPort, 51005);  // absent: the reading default
  EXPECT_EQ(cfg.m_captureSyncPort, 20017);
  EXPECT_EQ(cfg.m_latestScheduleId, "sched-1");
  EXPECT_EQ(cfg.m_latestScheduleFile, "a.sch");
  EXPECT_TRUE(cfg.m_editMode);
  // Cut to seven characters, from VM1234567.
  EXPECT_EQ(cfg.m_vmid, "VM12345");
  EXPECT_FALSE(cfg.m_startWithSync);  // only "true" exactly
  // The file has no entry for the last layout, so both its ID and its name come from the reading
  // defaults.
  EXPECT_EQ(cfg.m_lastTltId, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(cfg.m_lastTltName, "Undefined.tll");
  // Masked to the two ports under test, as other bits may be set as well. 51014 and 7 differ from
  // the starting values 51004 and 51002.
  EXPECT_EQ(cfg.m_changed & (kCfgChangedGroupPort | kCfgChangedControlPort),
            kCfgChangedGroupPort | kCfgChangedControlPort);
}

}  // namespace
