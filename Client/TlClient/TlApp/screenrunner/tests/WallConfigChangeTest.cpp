// A configuration change on a running wall: every player gets new sync ports, a new binding
// address, a new VMID and a new base folder while a playlist plays. The wall's clock, scene
// and media datagrams move to the new ports and addresses and none stay on the old ones, the
// playlist goes on advancing on every PC together, the scene-control port answers on the new
// address, a layout played for the configured VMID finds this PC's screens, and the
// play-state log moves to the new base folder with the record in play.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "sync/StateLogger.h"
#include "tests/WallMediaRig.h"

namespace {

using namespace layoutfiles;
using namespace wallmedia;

constexpr wallsim::SyncPorts kCfgNewPorts{21001, 21002, 21003, 21004, 21006};

std::string CfgReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The PC's base folder as the Windows path the registry names, its tree under the data root.
void CfgSetBase(const wallsim::Pc& pc, const std::string& winPath) {
  ::setenv("TILORA_ROOT", pc.DataRoot().c_str(), 1);
  RegHandler reg;
  ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", winPath,
                                 static_cast<unsigned long>(2 * winPath.size() + 2)));
}

std::optional<wallsync::PlayStateRecord> CfgReadPlayState(const fs::path& file) {
  std::string bytes = CfgReadText(file);
  wallsync::PlayStateRecord r;
  if (!r.Decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return std::nullopt;
  return r;
}

// The wall agent's configuration update: a header-only wall message.
std::vector<uint8_t> ConfigUpdateMessage() {
  std::vector<uint8_t> m = {'Q', 'R', 'T', 'A', 2, 2, 1, 2, 3, 4, 5, 6, 0x01, 0x60};
  m.resize(24, 0);
  return m;
}

// The message to the player's request window over the PC's window bus, as the agent sends it.
bool SendToRequestWindow(const wallsim::Pc& pc, const std::vector<uint8_t>& m) {
  bool sent = false;
  pc.RunInside([&] {
    ::setenv("TILORA_BUS_PREFIX", pc.BusPrefix().c_str(), 1);
    IPCHandler ipc;
    if (ipc.Open(0, "Lumetra Tilora Player RL", 1)) {
      sent = ipc.Send(m.data(), static_cast<int>(m.size()));
      ipc.Close();
    }
  });
  return sent;
}

std::string CfgSecondAddress(const wallsim::Pc& pc) { return "10.61.0." + std::to_string(pc.Index() + 1); }

// A second network for the wall: a bridge of its own in the hub and a second adapter on every
// PC, eth1 with <10.61.0>.<i+1>. Empty when it stands; otherwise what failed.
std::string CfgSecondNetwork(const wallsim::Wall& wall) {
  auto ip = [](const std::string& args) { return std::system(("ip " + args + " 2>&1").c_str()) == 0; };
  const std::string hub = "-n " + wall.HubNetns() + " ";
  if (!ip(hub + "link add name br1 type bridge forward_delay 0 stp_state 0") || !ip(hub + "link set br1 up"))
    return "no second bridge";
  for (size_t i = 0; i < wall.Size(); ++i) {
    const wallsim::Pc& pc = wall.pc(i);
    const std::string port = "r" + std::to_string(i);
    if (!ip(hub + "link add name " + port + " type veth peer name eth1 netns " + pc.Netns()) ||
        !ip(hub + "link set " + port + " master br1") || !ip(hub + "link set " + port + " up") ||
        !pc.Ip({"addr", "add", CfgSecondAddress(pc) + "/24", "broadcast", "10.61.0.255", "dev", "eth1"}) ||
        !pc.Ip({"link", "set", "eth1", "up"}))
      return "no second adapter on pc" + std::to_string(i);
  }
  return {};
}

uint32_t CfgHostOrder(const std::string& addr) {
  in_addr a{};
  ::inet_pton(AF_INET, addr.c_str(), &a);
  return ntohl(a.s_addr);
}

// Destination ports of the datagrams recorded since the last call.
std::set<uint16_t> CfgPortsHeard(wallsim::Observer& o) {
  std::set<uint16_t> ports;
  for (const wallsim::SyncDatagram& d : o.Take()) ports.insert(d.dstPort);
  return ports;
}

TEST(WallConfigChangeTest, SyncPortsAddressVmidAndBaseFolderMoveWhileTheWallPlays) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kItemMs = 4000;
  wallsim::WallOptions opt;
  opt.pcs = 2;
  wallsim::Wall wall(opt);
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  const std::string layout =
      PlaylistLayout({{"red.bmp", kItemMs}, {"green.bmp", kItemMs}, {"blue.bmp", kItemMs}}, 60000);
  for (size_t i = 0; i < wall.Size(); ++i) {
    const wallsim::Pc& pc = wall.pc(i);
    Seed(pc, layout);
    WriteBmp(pc.DataRoot() / "repo/Contents/media/white.bmp", {255, 255, 255});
    std::ofstream(pc.DataRoot() / "repo/Contents/L1/again.tll") << PlaylistLayout({{"white.bmp", kItemMs}}, 60000);
    // The base folders the registry names, each with its own copy of the settings.
    for (const char* d : {"d/Lumetra", "e/Lumetra2"}) {
      fs::create_directories(pc.DataRoot() / d / "log");
      fs::copy(pc.DataRoot() / "base" / "Config", pc.DataRoot() / d / "Config", fs::copy_options::recursive);
    }
    std::string cfg = CfgReadText(pc.DataRoot() / "e/Lumetra2/Config/tilora.cfg");
    for (auto [tag, port] : {std::pair{"syncclockport", kCfgNewPorts.clock}, {"scenesyncport", kCfgNewPorts.scene},
                             {"mediasyncport", kCfgNewPorts.media}, {"textsyncport", kCfgNewPorts.text},
                             {"rtpsyncport", kCfgNewPorts.rtp}}) {
      std::regex re(std::string("<") + tag + ">[0-9]+</" + tag + ">");
      ASSERT_TRUE(std::regex_search(cfg, re)) << tag;
      cfg = std::regex_replace(cfg, re, std::string("<") + tag + ">" + std::to_string(port) + "</" + tag + ">");
    }
    // The layouts name this PC's screens VM001; the settings before the change name none.
    const std::regex vmid("<vmid>VM999</vmid>");
    ASSERT_TRUE(std::regex_search(cfg, vmid));
    cfg = std::regex_replace(cfg, vmid, "<vmid>VM001</vmid>");
    std::ofstream(pc.DataRoot() / "e/Lumetra2/Config/tilora.cfg") << cfg;
    // The new settings bind the player to the PC's second adapter.
    std::string ini = CfgReadText(pc.DataRoot() / "e/Lumetra2/Config/Configuration.ini");
    const std::string sel = "SelectedAdapter=" + pc.IfName();
    ASSERT_NE(ini.find(sel), std::string::npos);
    ini.replace(ini.find(sel), sel.size(), "SelectedAdapter=eth1");
    std::ofstream(pc.DataRoot() / "e/Lumetra2/Config/Configuration.ini") << ini;
    CfgSetBase(pc, "D:\\Lumetra");
  }
  const std::string second = CfgSecondNetwork(wall);
  ASSERT_TRUE(second.empty()) << second;
  // The first network on either set of ports, and the second network on the new ones.
  wallsim::Observer oldPorts(wall), newPortsFirstNet(wall, kCfgNewPorts),
      newPorts(wall.HubNetns(), "br1", kCfgNewPorts);
  for (const wallsim::Observer* o : {&oldPorts, &newPortsFirstNet, &newPorts}) ASSERT_TRUE(o->Error().empty()) << o->Error();
  Players players(wall);
  for (size_t i = 0; i < wall.Size(); ++i) ASSERT_TRUE(players.Start(i));
  ASSERT_TRUE(players.WaitUp()) << players.Outputs();
  for (size_t i = 0; i < wall.Size(); ++i) ASSERT_TRUE(players.Play(i));
  ASSERT_TRUE(players.WaitAll("red.bmp]", 30s)) << players.Outputs();
  const fs::path oldLog = wall.pc(0).DataRoot() / "d/Lumetra/log/playstate.log";
  const fs::path newLog = wall.pc(0).DataRoot() / "e/Lumetra2/log/playstate.log";
  std::optional<wallsync::PlayStateRecord> before;
  ASSERT_TRUE(Until([&] { return (before = CfgReadPlayState(oldLog)) && before->contentId != wallsync::kIdleContentId; },
                    10s))
      << "no play-state record of the layout in the first base folder";
  EXPECT_FALSE(fs::exists(newLog));

  // The agent's configuration update, after it moved the base folder and with it the ports,
  // the VMID and the adapter.
  for (size_t i = 0; i < wall.Size(); ++i) CfgSetBase(wall.pc(i), "E:\\Lumetra2");
  for (size_t i = 0; i < wall.Size(); ++i) ASSERT_TRUE(SendToRequestWindow(wall.pc(i), ConfigUpdateMessage()));
  ASSERT_TRUE(players.WaitAll("MODE IN - TiloPlayer::ApplyChangedConfig", 20s)) << players.Outputs();
  std::this_thread::sleep_for(1500ms);  // datagrams already on their way when the ports moved
  CfgPortsHeard(oldPorts);
  CfgPortsHeard(newPortsFirstNet);
  CfgPortsHeard(newPorts);

  // The playlist goes on, on every PC together, with the wall's datagrams on the new ports.
  players.Watch({"green.bmp]", "blue.bmp]"}, [&] { return players.AllSeen("blue.bmp]"); }, 30s);
  for (const char* pic : {"green.bmp]", "blue.bmp]"}) {
    ASSERT_TRUE(players.AllSeen(pic)) << pic << players.Outputs();
    auto a = *players.Seen(0, pic), b = *players.Seen(1, pic);
    auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(a > b ? a - b : b - a);
    std::printf("%s on both players within %lld ms after the change\n", pic, static_cast<long long>(spread.count()));
    EXPECT_LT(spread, 1500ms) << pic;
  }
  const std::vector<wallsim::SyncDatagram> onNew = newPorts.Take();
  const std::set<uint16_t> heardOld = CfgPortsHeard(oldPorts), heardFirstNet = CfgPortsHeard(newPortsFirstNet);
  std::set<uint16_t> heardNew;
  std::set<uint32_t> sources;
  for (const wallsim::SyncDatagram& d : onNew) {
    heardNew.insert(d.dstPort);
    sources.insert(d.src);
  }
  for (uint16_t p : {kCfgNewPorts.clock, kCfgNewPorts.scene, kCfgNewPorts.media})
    EXPECT_TRUE(heardNew.count(p)) << "nothing on new port " << p;
  EXPECT_TRUE(heardOld.empty()) << "still sending to old port " << *heardOld.begin();
  EXPECT_TRUE(heardFirstNet.empty()) << "still sending on the first adapter, port " << *heardFirstNet.begin();
  for (size_t i = 0; i < wall.Size(); ++i)
    EXPECT_TRUE(sources.count(CfgHostOrder(CfgSecondAddress(wall.pc(i)))))
        << "nothing sent from the new address " << CfgSecondAddress(wall.pc(i));

  // The play-state log moved with the record in play, and the old one is no longer written.
  std::optional<wallsync::PlayStateRecord> after;
  ASSERT_TRUE(Until([&] { return (after = CfgReadPlayState(newLog)).has_value(); }, 10s))
      << "no play-state log in the new base folder";
  EXPECT_EQ(after->contentId, before->contentId);
  const std::string oldBytes = CfgReadText(oldLog);
  std::this_thread::sleep_for(std::chrono::milliseconds(wallsync::StateLogger::kPollMs + 1000));
  EXPECT_EQ(CfgReadText(oldLog), oldBytes) << "the old play-state log is still written";

  // The layout played again for the configured VMID, through the scene-control port on the
  // new address: the new VMID finds this PC's screen on both players.
  for (size_t i = 0; i < wall.Size(); ++i)
    ASSERT_TRUE(SendToPlayer(wall.pc(i), PlayMessage("L1", "again.tll", 0, "VM999"), CfgSecondAddress(wall.pc(i))));
  EXPECT_TRUE(players.WaitAll("white.bmp]", 30s)) << "the layout for the configured VMID did not play"
                                                  << players.Outputs();
  players.Stop();
}

// A player whose media sync port another program held at its start plays its scenes without
// the wall's media sync; once the port is free, a configuration change brings the media sync
// in, and the playlist moves on (the player alone never leaves a playlist's first item).
TEST(WallConfigChangeTest, MediaSyncThatCouldNotListenAtStartJoinsOnAConfigurationChange) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kItemMs = 2000;
  wallsim::WallOptions opt;
  opt.pcs = 1;
  wallsim::Wall wall(opt);
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  const wallsim::Pc& pc = wall.pc(0);
  Seed(pc, PlaylistLayout({{"red.bmp", kItemMs}, {"green.bmp", kItemMs}, {"blue.bmp", kItemMs}}, 60000));
  // The port held without SO_REUSEADDR: the player's bind to it fails.
  int held = -1;
  pc.RunInside([&] {
    held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wallsim::SyncPorts{}.media);
    if (::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(held);
      held = -1;
    }
  });
  ASSERT_GE(held, 0) << "the media sync port could not be held";
  Players players(wall);
  ASSERT_TRUE(players.Start(0));
  ASSERT_TRUE(players.WaitUp()) << players.Outputs();
  ASSERT_NE(players.Output(0).find("Failed to start the media sync"), std::string::npos) << players.Outputs();
  ::close(held);
  // The layout plays on through the change: the media sync takes it over.
  ASSERT_TRUE(players.Play(0));
  ASSERT_TRUE(players.WaitAll("red.bmp]", 30s)) << players.Outputs();

  ASSERT_TRUE(SendToRequestWindow(pc, ConfigUpdateMessage()));
  ASSERT_TRUE(players.WaitAll("MODE IN - TiloPlayer::ApplyChangedConfig", 20s)) << players.Outputs();
  EXPECT_TRUE(players.WaitAll("green.bmp]", 20s)) << "the playlist did not move on: no media sync"
                                                  << players.Outputs();
  players.Stop();
}

}  // namespace
