/*
 * Checks how the player's command line is split into a mode, a value name and an address, and how
 * its settings load from files on disk. The loading tests share a fixture that builds a temporary
 * tree, points TILORA_ROOT at it and then writes the registry values naming its directories. Each
 * of them writes its settings files before calling Load, then checks the resulting fields or the
 * load's refusal.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <hostkit/NetworkMgr.h>
#include <hostkit/RegHandler.h>
#include <settingstore/CConfigManager.h>

#include "CscreenrunnerApp.h"
#include "ScreenrunnerConfig.h"

namespace fs = std::filesystem;

namespace {

TEST(CommandLine, OptionsAndTheirArguments) {
  struct Case {
    const char* line;
    PlayerCommandLine::Mode mode;
    const char* value;
    const char* address;
  };
  const Case cases[] = {
      {"", PlayerCommandLine::kDefault, "", ""},
      {"-b", PlayerCommandLine::kDefault, "", ""},
      {"restart", PlayerCommandLine::kDefault, "", ""},
      {"-c cfgA", PlayerCommandLine::kValue, "cfgA", ""},
      {"-C cfgA", PlayerCommandLine::kValue, "cfgA", ""},
      {"-s cfgA 10.0.0.7", PlayerCommandLine::kSimulation, "cfgA", "10.0.0.7"},
      {"-s cfgA 10.0.0.7/../../../../etc/x", PlayerCommandLine::kSimulation, "cfgA", "10.0.0.7/../../"},
      {"-sx cfgA 10.0.0.7", PlayerCommandLine::kDefault, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PlayerCommandLine cl = CscreenrunnerApp::ParseCommandLine(c.line);
    EXPECT_EQ(cl.mode, c.mode);
    EXPECT_EQ(cl.valueName, c.value);
    EXPECT_EQ(cl.address, c.address);
  }
}

TEST(CommandLine, OnlyIpv4AddressesNameAnInstanceFile) {
  for (const char* ok : {"10.0.0.7", "192.168.100.200", "0.0.0.0"}) EXPECT_TRUE(ScreenrunnerConfig::IsValidAddress(ok)) << ok;
  // Near misses: too few parts, a part above 255, trailing text or a space, and a four-digit part.
  for (const char* bad : {"", "10.0.0", "10.0.0.256", "../../x", "10.0.0.7/..", "a.b.c.d", "1.2.3.4 ", "010.0.0.1111"})
    EXPECT_FALSE(ScreenrunnerConfig::IsValidAddress(bad)) << bad;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's tree.
    root_ = fs::temp_directory_path() / ("srcfg." + std::to_string(::getpid()));
    fs::remove_all(root_);
    base_ = root_ / "base";
    fs::create_directories(base_ / "Config");
    fs::create_directories(root_ / "alt" / "Config");
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    RegHandler reg;
    auto set = [&](const char* name, const std::string& v) {
      // The size is in bytes, two per character plus a two-byte terminator: a 10-character path
      // gives 22.
      ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, name, v,
                                     static_cast<unsigned long>(2 * v.size() + 2)));
    };
    set("ConfigMainPath", base_.string());
    set("cfgA", (root_ / "alt").string());
    // The name {AD} must equal SelectedAdapter in Configuration.ini below, which is how the load
    // gets from the selected adapter to its address.
    std::string key = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\parameters\\interfaces\\{AD}";
    ASSERT_TRUE(reg.SetDWORDValue(HKEY_LOCAL_MACHINE, key, "EnableDHCP", 0));
    // The binding address must belong to an adapter with a hardware address.
    for (const NetAdapter& a : NetworkMgr::ListAdapters())
      if (a.mac.size() == 6 && !a.ipv4.empty() && addr_.empty()) addr_ = a.ipv4[0];
    // TearDown still runs after a skip, so the tree is removed.
    if (addr_.empty()) GTEST_SKIP() << "no adapter with an IPv4 and a hardware address";
    ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, key, "IPAddress", addr_, 40));
    std::ofstream(base_ / "Config" / "Configuration.ini")
        << "[Admin]\nRepositoryDir=" << (root_ / "repo").string()
        << "\n[Network]\nSelectedAdapter={AD}\n[Play]\nDefaultContentsPath=C:\\a\\clip.swf\n";
  }
  void TearDown() override {
    fs::remove_all(root_);
    ::unsetenv("TILORA_ROOT");
  }
  // The last-title elements stay empty, so a load has to fill in their defaults.
  void WriteCfg(const fs::path& file, const std::string& player) {
    std::ofstream(file) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<tilora>\n<player>" << player
                        << "</player>\n<lasttltid></lasttltid>\n<lasttltname></lasttltname>\n</tilora>\n";
  }
  std::string Read(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  fs::path root_, base_;
  std::string addr_;
};

TEST_F(ConfigTest, KeysDefaultsAndTheRulesOfTheirValues) {
  WriteCfg(base_ / "Config" / "tilora.cfg",
           "<editmode>edit</editmode><scenesyncmargin>-200</scenesyncmargin><scenectrlport>51017</scenectrlport>");
  ScreenrunnerConfig c;
  ASSERT_TRUE(c.Load());
  EXPECT_EQ(c.m_bindAddr, addr_);
  EXPECT_FALSE(c.m_editMode);  // only "Edit" in this case switches it on
  EXPECT_EQ(c.m_sceneSyncMargin, -200);
  EXPECT_EQ(c.m_sceneCtrlPort, 51017);
  // Neither this port nor the VMID is in the file, so both values are defaults.
  EXPECT_EQ(c.m_syncClockPort, 20001);
  EXPECT_EQ(c.m_vmid, "VM999");
  EXPECT_EQ(c.m_lastTltId, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(c.m_lastTltName, "Undefined.tll");
  // Configuration.ini names clip.swf, yet the load must end up with another file.
  EXPECT_EQ(fs::path(c.m_defaultContentsPath).filename(), "Intro_Cube_Hori_Ostrel.wmv");
  EXPECT_EQ(c.m_changed & 1, 1);
  // The file gains the stream-control port once, and keeps its other keys.
  std::string saved = Read(base_ / "Config" / "tilora.cfg");
  EXPECT_NE(saved.find("<streamctrlport>51010</streamctrlport>"), std::string::npos) << saved;
  EXPECT_NE(saved.find("<scenesyncmargin>-200</scenesyncmargin>"), std::string::npos);
  ASSERT_TRUE(c.Load());
  // The second load finds the port already saved, so bit 0 must be clear again on the same object.
  EXPECT_EQ(c.m_changed & 1, 0);
}

TEST_F(ConfigTest, InstanceFilesAreRememberedForReloads) {
  // The three files differ in their port, so the number read tells which file was loaded.
  WriteCfg(base_ / "Config" / "tilora.cfg", "<scenectrlport>1</scenectrlport>");
  WriteCfg(root_ / "alt" / "Config" / "tilora.cfg", "<scenectrlport>2</scenectrlport>");
  WriteCfg(root_ / "alt" / "Config" / "10.0.0.7_tilora.cfg", "<scenectrlport>3</scenectrlport>");
  ScreenrunnerConfig c;
  ASSERT_TRUE(c.Load("10.0.0.7", "cfgA"));
  EXPECT_EQ(c.m_sceneCtrlPort, 3);
  ASSERT_TRUE(c.Load());  // a reload reads the same instance file
  EXPECT_EQ(c.m_sceneCtrlPort, 3);
  ScreenrunnerConfig v;
  ASSERT_TRUE(v.Load({}, "cfgA"));
  EXPECT_EQ(v.m_sceneCtrlPort, 2);
  // A fresh object given no arguments reads the main path's file: the remembered instance belongs
  // to the object that loaded it.
  ScreenrunnerConfig d;
  ASSERT_TRUE(d.Load());
  EXPECT_EQ(d.m_sceneCtrlPort, 1);
  ScreenrunnerConfig bad;
  EXPECT_FALSE(bad.Load("../../../etc", "cfgA"));
}

TEST_F(ConfigTest, MissingSettingsFileFailsTheLoad) {
  // The player's settings file exists, leaving the missing Configuration.ini as the cause of the
  // failure.
  WriteCfg(base_ / "Config" / "tilora.cfg", "");
  fs::remove(base_ / "Config" / "Configuration.ini");
  ScreenrunnerConfig c;
  EXPECT_FALSE(c.Load());
}

}  // namespace
