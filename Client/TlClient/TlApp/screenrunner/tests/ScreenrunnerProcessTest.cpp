// The player as a program, in a network namespace of its own (its own "PC") beside a
// stand-in for the wall agent and the signage player's agent on the window bus.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <hostkit/RegHandler.h>
#include <nstest/NsTest.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>

#include "tests/LayoutFiles.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAddr = "10.231.0.1";

using nstest::Bin;
using nstest::Child;
using nstest::Hex;
using nstest::Sh;

std::string WallMessageHex(uint16_t id) {
  std::vector<uint8_t> m = {'Q', 'R', 'T', 'A', 2, 2, 1, 2, 3, 4, 5, 6,
                            static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
  m.resize(24, 0);
  return Hex(m);
}

class PlayerProcessTest : public nstest::NetnsTest {
 protected:
  PlayerProcessTest() : NetnsTest("tlsr", kAddr) {}
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_.push_back("TILORA_HEADLESS=1");
  }
  // The agent's default tilora.cfg and the signage player's settings file.
  void Seed() {
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    fs::path base = root_ / "base";
    fs::create_directories(base / "Config");
    fs::create_directories(root_ / "repo");
    RegHandler reg;
    ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", base.string(),
                                   static_cast<unsigned long>(2 * base.string().size() + 2)));
    std::ofstream(base / "Config" / "tilora.cfg") << TiloraDefaultConfigText();
    std::ofstream(base / "Config" / "Configuration.ini")
        << "[Admin]\r\nRepositoryDir=" << (root_ / "repo").string() << "\r\n[Network]\r\nSelectedAdapter=v0\r\n";
  }
};

TEST_F(PlayerProcessTest, WithoutConfigurationTheLoadFails) {
  auto player = Start({Bin("screenrunner").string()});
  int st = player->Wait(60s);
  ASSERT_NE(st, -1) << player->Text();
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_NE(WEXITSTATUS(st), 0);
  EXPECT_NE(player->Text().find("Failed to load config"), std::string::npos) << player->Text();
}

TEST_F(PlayerProcessTest, RunsBesideTheAgentsAndEndsOnTerm) {
  Seed();
  auto peer = Start({Bin("tl_buspeer").string(), "Lumetra Player E - Agent", "Lumetra Player E - Temp Window",
                     "Lumetra Tilora Agent RL"});
  ASSERT_TRUE(peer->WaitText("ready", 20s)) << peer->Text();
  auto player = Start({Bin("screenrunner").string(), "restart"});

  // Started: one notice to each of the signage player's windows, a heartbeat at once.
  ASSERT_TRUE(peer->WaitText("got Lumetra Player E - Agent msg=3956 ", 60s)) << peer->Text() << player->Text();
  auto firstBeat = Clock::now();
  EXPECT_TRUE(peer->WaitText("got Lumetra Player E - Temp Window msg=3956 ", 10s));
  EXPECT_TRUE(peer->WaitText("got Lumetra Player E - Agent msg=3141 ", 10s));
  // Request intake, wall clock, scene sync, media sync, ticker sync and stream re-sync listen.
  std::string ports = UdpPorts();
  for (const char* port : {":51007 ", ":20001 ", ":20002 ", ":20003 ", ":20004 ", ":20006 "})
    EXPECT_NE(ports.find(port), std::string::npos) << port << "\n" << ports;

  // A second player on this PC ends at once and leaves the first alone.
  {
    auto second = Start({Bin("screenrunner").string()});
    int st = second->Wait(30s);
    ASSERT_NE(st, -1);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0);
    EXPECT_NE(second->Text().find("Tilora Player is alreay running....\n"), std::string::npos) << second->Text();
  }

  // One heartbeat request, one response of the player's program file.
  peer->Send("copydata 1 " + WallMessageHex(0x5001) + " Lumetra Tilora Player RL");
  ASSERT_TRUE(peer->WaitText("got Lumetra Tilora Agent RL msg=74 ", 15s)) << peer->Text() << player->Text();
  std::smatch m;
  std::string text = peer->Text();
  ASSERT_TRUE(std::regex_search(text, m, std::regex("got Lumetra Tilora Agent RL msg=74 \\S+ \\S+ dwdata=(\\d+) size=(\\d+) hex=([0-9a-f]+)")));
  EXPECT_EQ(m[1].str(), "11");
  std::string hex = m[3].str();
  ASSERT_GE(hex.size(), 48u);
  EXPECT_EQ(hex.substr(0, 12), "515254410202");  // "QRTA", version 2.2
  EXPECT_EQ(hex.substr(24, 4), "0250");          // message id 0x5002
  size_t bodyLen = std::stoul(hex.substr(30, 2) + hex.substr(28, 2), nullptr, 16);
  EXPECT_EQ(hex.size() / 2, 24 + bodyLen);
  EXPECT_EQ(std::to_string(hex.size() / 2), m[2].str());
  std::string wideName;
  for (char c : std::string("screenrunner.exe")) wideName += Hex({static_cast<uint8_t>(c), 0});
  EXPECT_NE(hex.find(wideName), std::string::npos);

  // A new scene-control port moves the datagram intake there.
  fs::path cfg = root_ / "base" / "Config" / "tilora.cfg";
  std::ifstream in(cfg);
  std::string xml((std::istreambuf_iterator<char>(in)), {});
  in.close();
  xml = std::regex_replace(xml, std::regex("<scenectrlport>51007</scenectrlport>"), "<scenectrlport>51017</scenectrlport>");
  std::ofstream(cfg) << xml;
  peer->Send("copydata 1 " + WallMessageHex(0x6001) + " Lumetra Tilora Player RL");
  bool moved = false;
  for (int i = 0; i < 200 && !moved; ++i) {
    std::string ports = UdpPorts();
    moved = ports.find(":51017 ") != std::string::npos && ports.find(":51007 ") == std::string::npos;
    if (!moved) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(moved) << UdpPorts();
  // Queued and dispatched to the layout locator's side of the dispatcher.
  size_t before = player->Count("Show Identify..");
  peer->Send(std::string("udp ") + kAddr + " 51017 " + WallMessageHex(0x3101));
  EXPECT_TRUE(player->WaitText("Show Identify..", 15s, before + 1)) << player->Text();

  // The heartbeat to the signage player's agent repeats every 10 s.
  ASSERT_TRUE(peer->WaitText("got Lumetra Player E - Agent msg=3141 ", 30s, 2));
  EXPECT_GE(Clock::now() - firstBeat, 8s);
  EXPECT_EQ(peer->Count("msg=3956 "), 2u);
  EXPECT_EQ(peer->Count("got Lumetra Tilora Agent RL msg=74 "), 1u);

  auto t0 = Clock::now();
  player->Signal(SIGTERM);
  int st = player->Wait(30s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  ASSERT_NE(st, -1) << player->Text();
  EXPECT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0) << player->Text();
  std::printf("player ended %lld ms after SIGTERM\n", static_cast<long long>(took));
  peer->Send("quit");
}

// A layout played over the bus runs on the wall's parts: the clock starts it, the media sync
// loads each scene's picture on the wall's ticks, and the scene sync moves to the next scene
// when the first one's time is up.
TEST_F(PlayerProcessTest, PlaysALayoutOnTheWallSyncParts) {
  Seed();
  using namespace layoutfiles;
  fs::path contents = root_ / "repo" / "Contents";
  WriteBmp(contents / "media" / "red.bmp", kRed);
  WriteBmp(contents / "media" / "green.bmp", kGreen);
  fs::create_directories(contents / "L1");
  std::ofstream(contents / "L1" / "two.tll")
      << Layout({{1, "red.bmp"}, {2, "green.bmp"}},
                {{1, false, {{1, 0, 0, 0, 1920, 1080}}}, {2, false, {{2, 0, 0, 0, 1920, 1080}}}}, -1, 6000);
  auto peer = Start({Bin("tl_buspeer").string(), "Lumetra Player E - Agent", "Lumetra Player E - Temp Window",
                     "Lumetra Tilora Agent RL"});
  ASSERT_TRUE(peer->WaitText("ready", 20s)) << peer->Text();
  auto player = Start({Bin("screenrunner").string(), "restart"});
  ASSERT_TRUE(peer->WaitText("got Lumetra Player E - Agent msg=3956 ", 60s)) << peer->Text() << player->Text();

  peer->Send("copydata 1 " + Hex(PlayMessage("L1", "two.tll", 0, "VM001")) + " Lumetra Tilora Player RL");
  // The media step, not the locator, loads the first scene's picture.
  ASSERT_TRUE(player->WaitText("Trying to Load Content", 30s)) << player->Text();
  EXPECT_TRUE(player->WaitText("red.bmp]", 10s)) << player->Text();
  // Six seconds on, the clock moves the wall to scene 2 and the media step loads its picture.
  EXPECT_TRUE(player->WaitText("green.bmp]", 30s)) << player->Text();
  // The load line follows the picture's line.
  EXPECT_TRUE(player->WaitText("Trying to Load Content", 10s, 2)) << player->Text();
  // The playing content's tick reports reach this PC's own media sync.
  EXPECT_EQ(player->Count("Can't load media"), 0u) << player->Text();

  // A text layout over it: the ticker plays, and the clock caster sends its datagram on the
  // ticks that follow.
  std::time_t t = std::time(nullptr);
  std::tm day{};
  ::localtime_r(&t, &day);
  char start[32];
  std::snprintf(start, sizeof start, "%04d:%02d:%02d-00:00:00", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  fs::create_directories(contents / "T1");
  fs::create_directories(contents / "m1");
  std::ofstream(contents / "T1" / "ticker.tlx")
      << "<?xml version=\"1.0\"?><textcontent id=\"TEXT-1\" version=\"1\"><starttime>" << start
      << "</starttime><messagefiles><filename id=\"m1\">one.xml</filename></messagefiles></textcontent>";
  std::ofstream(contents / "m1" / "one.xml")
      << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<message id=\"m1\" version=\"1\"><wallsize><columns>1"
         "</columns><rows>1</rows></wallsize><position>bottom</position><boundary><width>1000</width><height>600"
         "</height></boundary><resolution><width>640</width><height>360</height></resolution><font><name>Liberation "
         "Sans</name><size>30</size><style>none</style><color>16777215</color></font><screenmap><screen id=\"VM001\">"
         "<resolution><width>640</width><height>360</height></resolution><column>0</column><row>0</row><source>"
         "<PositionX>0</PositionX><PositionY>0</PositionY><Width>1</Width><Height>1</Height></source><destination>"
         "<PositionX>0</PositionX><PositionY>300</PositionY><Width>640</Width><Height>60</Height></destination>"
         "</screen></screenmap><bgcolor>128</bgcolor><align>left</align><crawl><direction>left</direction><speed>"
         "normal</speed></crawl><duration>86400000</duration><text><![CDATA[A ticker across the wall]]></text>"
         "</message>\n";
  peer->Send("copydata 1 " + Hex(PlayMessage("T1", "ticker.tlx", 0, "VM001")) + " Lumetra Tilora Player RL");
  EXPECT_TRUE(player->WaitText("Play Success", 30s)) << player->Text();
  EXPECT_TRUE(player->WaitText("Sending Text Sync[0x86]", 15s, 2)) << player->Text();

  player->Signal(SIGTERM);
  int st = player->Wait(30s);
  ASSERT_NE(st, -1) << player->Text();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << player->Text();
  peer->Send("quit");
}

}  // namespace
