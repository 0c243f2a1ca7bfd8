// Three wall players, each the real program on a PC of its own (tools/wallsim), play one
// layout whose screen shows a playlist of three pictures in one sync group: the wall's
// clock and media reports advance the playlist on every PC together.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <hostkit/RegHandler.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>
#include <wallsim/Wall.h>

#include "tests/LayoutFiles.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using namespace layoutfiles;

fs::path Bin(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// One scene of a minute; its one screen shows group 1, three pictures of `ms` each.
std::string PlaylistLayout(int ms) {
  std::string x = "<?xml version='1.0' encoding='utf-8'?>\n<Content id=\"c0ffee00-0000-0000-0000-000000000002\" "
                  "version=\"3\"><Name>Playlist</Name><FileID>f1</FileID><NaturalFill>False</NaturalFill>"
                  "<Boundary><Width>1920</Width><Height>1080</Height></Boundary>"
                  "<MonitorMap><Monitor><Model><Name>P</Name><Resolution><Width>1920</Width><Height>1080</Height>"
                  "</Resolution><PanelSize><Width>1</Width><Height>1</Height></PanelSize><BezelSize><LeftRight>0"
                  "</LeftRight><TopBottom>0</TopBottom></BezelSize></Model><ID>MON-1</ID><MapID>VM001</MapID>"
                  "<PositionX>0</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height><Angle>0"
                  "</Angle></Monitor></MonitorMap>"
                  "<MediaContents id=\"1\"><Name>g</Name><Size>3</Size><Z-Order>0</Z-Order><Resolution><PositionX>0"
                  "</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height></Resolution>";
  int i = 0;
  for (const char* file : {"red.bmp", "green.bmp", "blue.bmp"})
    x += "<MediaSource name=\"p\" type=\"Image\" typeGUID=\"g-" + std::to_string(++i) +
         "\"><Filename FileID=\"media\"><![CDATA[" + std::string(file) +
         "]]></Filename><StartTime>0</StartTime><Duration>" + std::to_string(ms) + "</Duration></MediaSource>";
  x += "</MediaContents><SceneSize>1</SceneSize><Scene no=\"1\" name=\"s\"><PlayTime>60000</PlayTime><Hide>FALSE"
       "</Hide><Continue>FALSE</Continue><ScreenSize>1</ScreenSize><Screen name=\"s\" duration=\"60000\"><ID>MON-1"
       "</ID><Z-Order>0</Z-Order><StartTime>0</StartTime><Duration>60000</Duration><McID>1</McID><SyncGroupId>1"
       "</SyncGroupId><Resolution><PositionX>0</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080"
       "</Height></Resolution><Angle>0</Angle><Source><PositionX>0</PositionX><PositionY>0</PositionY><Width>1"
       "</Width><Height>1</Height></Source><Destination><PositionX>0</PositionX><PositionY>0</PositionY><Width>1920"
       "</Width><Height>1080</Height></Destination></Screen></Scene></Content>\n";
  return x;
}

// A PC's data root as the wall agent leaves it: settings, the signage player's folder,
// the repository with the layout and its pictures.
void Seed(const wallsim::Pc& pc, int ms) {
  const fs::path root = pc.DataRoot();
  ::setenv("TILORA_ROOT", root.c_str(), 1);
  fs::path base = root / "base";
  fs::create_directories(base / "Config");
  RegHandler reg;
  ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", base.string(),
                                 static_cast<unsigned long>(2 * base.string().size() + 2)));
  std::ofstream(base / "Config" / "tilora.cfg") << TiloraDefaultConfigText();
  std::ofstream(base / "Config" / "Configuration.ini")
      << "[Admin]\r\nRepositoryDir=" << (root / "repo").string() << "\r\n[Network]\r\nSelectedAdapter="
      << pc.IfName() << "\r\n";
  fs::path contents = root / "repo" / "Contents";
  WriteBmp(contents / "media" / "red.bmp", kRed);
  WriteBmp(contents / "media" / "green.bmp", kGreen);
  WriteBmp(contents / "media" / "blue.bmp", kBlue);
  fs::create_directories(contents / "L1");
  std::ofstream(contents / "L1" / "playlist.tll") << PlaylistLayout(ms);
}

// A datagram to the PC's scene-control port, sent from inside the PC.
bool SendToPlayer(const wallsim::Pc& pc, const std::vector<uint8_t>& data) {
  bool sent = false;
  std::string addr = pc.Address();
  pc.RunInside([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(51007);
    ::inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
    sent = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(data.size());
    ::close(fd);
  });
  return sent;
}

TEST(WallPlayersTest, ThreePlayersAdvanceOnePlaylistTogether) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kItemMs = 5000;
  wallsim::WallOptions opt;
  opt.pcs = 3;
  wallsim::Wall wall(opt);
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  for (size_t i = 0; i < wall.Size(); ++i) Seed(wall.pc(i), kItemMs);
  std::vector<std::unique_ptr<wallsim::Child>> players;
  for (size_t i = 0; i < wall.Size(); ++i) {
    players.push_back(wall.pc(i).Start({Bin("screenrunner").string(), "restart"}, {"TILORA_HEADLESS=1"}));
    ASSERT_NE(players.back(), nullptr);
  }
  auto all = [&](const std::string& what) {
    for (auto& p : players)
      if (p->Output().find(what) == std::string::npos) return false;
    return true;
  };
  auto until = [](const std::function<bool()>& ok, std::chrono::seconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms))
      if (ok()) return true;
    return ok();
  };
  ASSERT_TRUE(until([&] { return all("START WITH"); }, 60s)) << players[0]->Output();
  for (size_t i = 0; i < wall.Size(); ++i)
    ASSERT_TRUE(SendToPlayer(wall.pc(i), PlayMessage("L1", "playlist.tll", 0, "VM001")));

  // When each player first loaded each picture, as seen from here.
  std::vector<std::vector<std::optional<Clock::time_point>>> seen(players.size(),
                                                                 std::vector<std::optional<Clock::time_point>>(3));
  const char* files[] = {"red.bmp]", "green.bmp]", "blue.bmp]"};
  auto done = [&] {
    bool complete = true;
    for (size_t p = 0; p < players.size(); ++p) {
      std::string out = players[p]->Output();
      for (int f = 0; f < 3; ++f) {
        if (!seen[p][f] && out.find(files[f]) != std::string::npos) seen[p][f] = Clock::now();
        complete = complete && seen[p][f];
      }
    }
    return complete;
  };
  bool complete = until(done, 60s);
  for (size_t p = 0; p < players.size(); ++p)
    EXPECT_EQ(players[p]->Output().find("Can't load media"), std::string::npos) << players[p]->Output();
  ASSERT_TRUE(complete) << players[0]->Output();
  // Each picture change came to all three within the media sync's hold-off.
  for (int f = 1; f < 3; ++f) {
    auto lo = *seen[0][f], hi = *seen[0][f];
    for (size_t p = 1; p < players.size(); ++p) {
      lo = std::min(lo, *seen[p][f]);
      hi = std::max(hi, *seen[p][f]);
    }
    auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(hi - lo);
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(lo - *seen[0][f - 1]);
    std::printf("%s on every player within %lld ms, %lld ms after the picture before\n", files[f],
                static_cast<long long>(spread.count()), static_cast<long long>(after.count()));
    EXPECT_LT(spread, 1500ms) << files[f];
    // The playlist moved on when the picture before had played its time, not at once.
    EXPECT_GT(after, std::chrono::milliseconds(kItemMs - 1500)) << files[f];
  }
  for (auto& p : players) p->Kill(SIGTERM);
  for (auto& p : players) EXPECT_TRUE(p->Wait(30s).has_value());
}

}  // namespace
