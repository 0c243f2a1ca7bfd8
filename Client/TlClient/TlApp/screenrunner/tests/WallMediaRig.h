#pragma once
// The wall of real players for the media sync's harness tests: PCs on tools/wallsim, each
// seeded as the wall agent leaves it (settings, repository, a layout of one scene whose
// screen plays a playlist in sync group 1), the players started headless, the play
// message sent to each, and the moments each player's output first shows a text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <hostkit/RegHandler.h>
#include <pipepost/IPCHandler.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>
#include <walldemo/Demo.h>
#include <wallsim/Observer.h>
#include <wallsim/Wall.h>

#include "sync/SyncPacket.h"

#include "tests/LayoutFiles.h"

namespace wallmedia {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline fs::path Bin(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// One item of the playlist: a picture (file under media/) or a picture stream (port).
struct Item {
  std::string file;  // picture file name; empty for a picture stream
  int ms = 5000;
  int streamPort = 0;
  const char* streamType = "StreamRepeater";  // a camera's JPEG pictures; "Quorvel": a desktop
  bool switcher = false;                        // an input of the layout's matrix switcher
  bool video = false;                           // `file` is a video (clip of ms)
};

// The head of a layout on one monitor (VM001, 1920 x 1080), content id ...0025.
inline std::string OneMonitorLayoutHead() {
  return "<?xml version='1.0' encoding='utf-8'?>\n<Content id=\"c0ffee00-0000-0000-0000-000000000025\" "
                  "version=\"3\"><Name>Media</Name><FileID>f1</FileID><NaturalFill>False</NaturalFill>"
                  "<Boundary><Width>1920</Width><Height>1080</Height></Boundary>"
                  "<MonitorMap><Monitor><Model><Name>P</Name><Resolution><Width>1920</Width><Height>1080</Height>"
                  "</Resolution><PanelSize><Width>1</Width><Height>1</Height></PanelSize><BezelSize><LeftRight>0"
                  "</LeftRight><TopBottom>0</TopBottom></BezelSize></Model><ID>MON-1</ID><MapID>VM001</MapID>"
                  "<PositionX>0</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height><Angle>0"
                  "</Angle></Monitor></MonitorMap>";
}

// One scene of sceneMs on one monitor (VM001, 1920 x 1080); its one screen shows group 1,
// the items in order, in sync group 1.
inline std::string PlaylistLayout(const std::vector<Item>& items, int sceneMs) {
  std::string x = OneMonitorLayoutHead();
  for (const Item& it : items)
    if (it.switcher) {
      // The switcher itself is not reached: only the display's input is selected.
      x += "<MatrixSwitcherMap><MatrixSwitcher name=\"MX-1\" model=\"MX88\" type=\"HDMI\"><IPAddress>192.0.2.50"
           "</IPAddress><Port>2323</Port><UseAuthority>FALSE</UseAuthority><Position><Output id=\"o1\" "
           "name=\"Out 1\">1</Output></Position></MatrixSwitcher></MatrixSwitcherMap>";
      break;
    }
  x += "<MediaContents id=\"1\"><Name>g</Name><Size>" +
                  std::to_string(items.size()) +
                  "</Size><Z-Order>0</Z-Order><Resolution><PositionX>0</PositionX><PositionY>0</PositionY><Width>1920"
                  "</Width><Height>1080</Height></Resolution>";
  int i = 0;
  for (const Item& it : items) {
    const std::string guid = "g-" + std::to_string(++i);
    if (it.switcher)
      x += "<MediaSource name=\"cam\" type=\"Matrix Switcher Input\" typeGUID=\"" + guid +
           "\"><StartTime>0</StartTime><Duration>" + std::to_string(it.ms) +
           "</Duration><RBXTilora>False</RBXTilora><InputSource name=\"Cam 3\" id=\"i3\">3</InputSource>"
           "</MediaSource>";
    else if (it.streamPort != 0)
      x += "<MediaSource name=\"cam\" type=\"" + std::string(it.streamType) + "\" typeGUID=\"" + guid + "\"><IPAddress>0.0.0.0</IPAddress><Port>" +
           std::to_string(it.streamPort) + "</Port><StartTime>0</StartTime><Duration>" + std::to_string(it.ms) +
           "</Duration></MediaSource>";
    else
      x += "<MediaSource name=\"p\" type=\"Image\" typeGUID=\"" + guid + "\"><Filename FileID=\"media\"><![CDATA[" +
           it.file + "]]></Filename><StartTime>0</StartTime><Duration>" + std::to_string(it.ms) +
           "</Duration></MediaSource>";
  }
  const std::string scene = std::to_string(sceneMs);
  x += "</MediaContents><SceneSize>1</SceneSize><Scene no=\"1\" name=\"s\"><PlayTime>" + scene +
       "</PlayTime><Hide>FALSE</Hide><Continue>FALSE</Continue><ScreenSize>1</ScreenSize><Screen name=\"s\" "
       "duration=\"" + scene + "\"><ID>MON-1</ID><Z-Order>0</Z-Order><StartTime>0</StartTime><Duration>" + scene +
       "</Duration><McID>1</McID><SyncGroupId>1</SyncGroupId><Resolution><PositionX>0</PositionX><PositionY>0"
       "</PositionY><Width>1920</Width><Height>1080</Height></Resolution><Angle>0</Angle><Source><PositionX>0"
       "</PositionX><PositionY>0</PositionY><Width>1</Width><Height>1</Height></Source><Destination><PositionX>0"
       "</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height></Destination></Screen></Scene>"
       "</Content>\n";
  return x;
}

// One scene of a layout on one monitor (VM001, 1920 x 1080): its one screen shows group
// `group` (sync group 1) for the whole scene. The group's items come from the first scene
// that names it.
struct SceneSpec {
  int ms = 10000;
  std::vector<Item> items;
  int group = 0;          // media-contents id; 0: the scene's own (its number)
  bool carryOn = false;   // the scene's continue flag: its sources run on into the next
  bool hidden = false;
};

inline std::string SourceItemXml(const Item& it, int n) {
  const std::string guid = "g-" + std::to_string(n);
  const std::string ms = std::to_string(it.ms);
  if (it.streamPort != 0)
    return "<MediaSource name=\"cam\" type=\"" + std::string(it.streamType) + "\" typeGUID=\"" + guid +
           "\"><IPAddress>0.0.0.0</IPAddress><Port>" + std::to_string(it.streamPort) +
           "</Port><StartTime>0</StartTime><Duration>" + ms + "</Duration></MediaSource>";
  std::string x = "<MediaSource name=\"p\" type=\"" + std::string(it.video ? "Video" : "Image") + "\" typeGUID=\"" +
                  guid + "\"><Filename FileID=\"media\"><![CDATA[" + it.file + "]]></Filename><StartTime>0</StartTime>"
                  "<Duration>" + ms + "</Duration>";
  if (it.video) x += "<ClipStart>0</ClipStart><ClipEnd>" + ms + "</ClipEnd>";
  return x + "</MediaSource>";
}

// A layout of several scenes (content id ...0025, as PlaylistLayout), for Seed.
inline std::string ScenesLayout(const std::vector<SceneSpec>& scenes) {
  std::string x = OneMonitorLayoutHead();
  std::vector<int> groups;
  int n = 0;
  for (size_t s = 0; s < scenes.size(); ++s) {
    const int g = scenes[s].group != 0 ? scenes[s].group : static_cast<int>(s) + 1;
    if (std::find(groups.begin(), groups.end(), g) != groups.end()) continue;
    groups.push_back(g);
    x += "<MediaContents id=\"" + std::to_string(g) + "\"><Name>g" + std::to_string(g) + "</Name><Size>" +
         std::to_string(scenes[s].items.size()) + "</Size><Z-Order>0</Z-Order><Resolution><PositionX>0</PositionX>"
         "<PositionY>0</PositionY><Width>1920</Width><Height>1080</Height></Resolution>";
    for (const Item& it : scenes[s].items) x += SourceItemXml(it, ++n);
    x += "</MediaContents>";
  }
  x += "<SceneSize>" + std::to_string(scenes.size()) + "</SceneSize>";
  for (size_t s = 0; s < scenes.size(); ++s) {
    const SceneSpec& sc = scenes[s];
    const int g = sc.group != 0 ? sc.group : static_cast<int>(s) + 1;
    const std::string ms = std::to_string(sc.ms);
    x += "<Scene no=\"" + std::to_string(s + 1) + "\" name=\"s" + std::to_string(s + 1) + "\"><PlayTime>" + ms +
         "</PlayTime><Hide>" + (sc.hidden ? "TRUE" : "FALSE") + "</Hide><Continue>" +
         (sc.carryOn ? "TRUE" : "FALSE") + "</Continue><ScreenSize>1</ScreenSize><Screen name=\"s\" duration=\"" + ms +
         "\"><ID>MON-1</ID><Z-Order>0</Z-Order><StartTime>0</StartTime><Duration>" + ms + "</Duration><McID>" +
         std::to_string(g) + "</McID><SyncGroupId>1</SyncGroupId><Resolution><PositionX>0</PositionX><PositionY>0"
         "</PositionY><Width>1920</Width><Height>1080</Height></Resolution><Angle>0</Angle><Source><PositionX>0"
         "</PositionX><PositionY>0</PositionY><Width>1</Width><Height>1</Height></Source><Destination><PositionX>0"
         "</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height></Destination></Screen>"
         "</Scene>";
  }
  return x + "</Content>\n";
}

// A PC's data root as the wall agent leaves it: settings, the signage player's folder,
// the repository with the layout L1/media.tll and the three colour pictures.
inline void Seed(const wallsim::Pc& pc, const std::string& layout) {
  using namespace layoutfiles;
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
  std::ofstream(contents / "L1" / "media.tll") << layout;
}

// A datagram to the PC's scene-control port, sent from inside the PC (to another of its
// addresses when one is named).
inline bool SendToPlayer(const wallsim::Pc& pc, const std::vector<uint8_t>& data, const std::string& to = {}) {
  bool sent = false;
  std::string addr = to.empty() ? pc.Address() : to;
  pc.RunInside([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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

// The 24-byte wall message envelope with a scene-control body: the VMID and the scene
// number; positions follow for a content move.
inline std::vector<uint8_t> SceneControl(uint16_t id, int16_t scene) {
  std::vector<uint8_t> body;
  for (char c : std::string("VM001")) {
    body.push_back(static_cast<uint8_t>(c));
    body.push_back(0);
  }
  body.push_back(static_cast<uint8_t>(scene));
  body.push_back(static_cast<uint8_t>(scene >> 8));
  std::vector<uint8_t> m = {'Q', 'R', 'T', 'A', 2, 2, 1, 2, 3, 4, 5, 6};
  m.push_back(static_cast<uint8_t>(id & 0xFF));
  m.push_back(static_cast<uint8_t>(id >> 8));
  m.push_back(static_cast<uint8_t>(body.size() & 0xFF));
  m.push_back(static_cast<uint8_t>(body.size() >> 8));
  m.resize(24, 0);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A datagram from a host (a PC of the wall that runs no player: an outside host) to the
// wall's broadcast address on a port.
inline bool BroadcastFrom(const wallsim::Wall& wall, const wallsim::Pc& host, int port, const uint8_t* data,
                          size_t size) {
  bool sent = false;
  const std::string to = wall.BroadcastAddress();
  host.RunInside([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, to.c_str(), &a.sin_addr);
    sent = ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == static_cast<ssize_t>(size);
    ::close(fd);
  });
  return sent;
}

// The wall id that the players' datagrams to a port carry on the wall's bridge.
inline std::optional<int16_t> WallIdHeard(wallsim::Observer& o, int port, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms))
    for (const wallsim::SyncDatagram& d : o.Take())
      if (d.dstPort == port && d.data.size() == wallsync::kSyncPacketSize)
        return static_cast<int16_t>(d.data[wallsync::kOffWallId] | d.data[wallsync::kOffWallId + 1] << 8);
  return std::nullopt;
}

// Asks the player of a PC for a capture of its composed picture (the agent's request, over
// the PC's window bus) and waits for the new file; the picture as RGB rows.
inline std::optional<walldemo::Image> Capture(const wallsim::Pc& pc, std::chrono::milliseconds limit = 5000ms) {
  static std::mutex busLock;  // the bus prefix is a process-wide setting
  const fs::path file = pc.DataRoot() / "repo" / "Thumbnail" / "Thumbnail.jpg";
  std::error_code ec;
  fs::remove(file, ec);
  std::vector<uint8_t> body(52, 0);
  for (int k = 0; k < 3; ++k) body[2 * k] = static_cast<uint8_t>("REQ"[k]);
  bool sent = false;
  {
    std::lock_guard<std::mutex> g(busLock);
    pc.RunInside([&] {
      ::setenv("TILORA_BUS_PREFIX", pc.BusPrefix().c_str(), 1);
      IPCHandler ipc;
      if (ipc.Open(0, "Lumetra Tilora Player RL", 3952)) {
        sent = ipc.Send(body.data(), static_cast<int>(body.size()));
        ipc.Close();
      }
    });
  }
  if (!sent) return std::nullopt;
  std::optional<walldemo::Image> img;
  for (auto end = Clock::now() + limit; Clock::now() < end && !img; std::this_thread::sleep_for(5ms))
    if (fs::exists(file)) {
      std::this_thread::sleep_for(5ms);  // renamed into place: complete once it is there
      img = walldemo::DecodeJpeg(file);
    }
  return img;
}

// Whether the centre of a PC's composed picture shows the colour.
inline bool ShowsColour(const wallsim::Pc& pc, layoutfiles::Rgb c) {
  std::optional<walldemo::Image> cap = Capture(pc);
  if (!cap) return false;
  const uint8_t* p = cap->At(cap->w / 2, cap->h / 2);
  return std::abs(p[0] - c.r) < 40 && std::abs(p[1] - c.g) < 40 && std::abs(p[2] - c.b) < 40;
}

inline bool Until(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
    if (ok()) return true;
  return ok();
}

// Players on the PCs of a wall, with the first moment (seen from here) each player's
// output held each text asked for.
class Players {
 public:
  explicit Players(const wallsim::Wall& wall) : wall_(wall) {}
  ~Players() { Stop(); }

  // Headless unless env names a display for the player's window.
  bool Start(size_t i, std::vector<std::string> env = {}) {
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.rfind("DISPLAY=", 0) == 0; }))
      env.push_back("TILORA_HEADLESS=1");
    if (children_.size() <= i) children_.resize(i + 1);
    children_[i] = wall_.pc(i).Start({Bin("screenrunner").string(), "restart"}, env);
    return children_[i] != nullptr;
  }
  bool WaitUp(std::chrono::milliseconds limit = 60s) {
    return Until(
        [&] {
          for (auto& c : children_)
            if (c && c->Output().find("START WITH") == std::string::npos) return false;
          return true;
        },
        limit);
  }
  bool Play(size_t i) {
    return SendToPlayer(wall_.pc(i), layoutfiles::PlayMessage("L1", "media.tll", 0, "VM001"));
  }
  std::string Output(size_t i) const { return children_.at(i) ? children_[i]->Output() : std::string(); }
  // Records, from now until done() or the limit, when each player first showed each text
  // (counting only output written after the call).
  void Watch(const std::vector<std::string>& texts, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::vector<size_t> from;
    for (size_t i = 0; i < children_.size(); ++i) from.push_back(Output(i).size());
    Until(
        [&] {
          auto now = Clock::now();
          for (size_t i = 0; i < children_.size(); ++i) {
            std::string out = Output(i);
            for (const std::string& t : texts)
              if (!seen_.count({i, t}) && out.find(t, from[i]) != std::string::npos) seen_[{i, t}] = now;
          }
          return done();
        },
        limit);
  }
  std::optional<Clock::time_point> Seen(size_t i, const std::string& text) const {
    auto it = seen_.find({i, text});
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }
  // Whether every started player showed the text since its watch began.
  bool AllSeen(const std::string& text) const {
    for (size_t i = 0; i < children_.size(); ++i)
      if (children_[i] && !Seen(i, text)) return false;
    return true;
  }
  // Waits until every player showed the text; false when one did not within the limit.
  bool WaitAll(const std::string& text, std::chrono::milliseconds limit) {
    Watch({text}, [&] { return AllSeen(text); }, limit);
    return AllSeen(text);
  }
  // Every player's output, for a failure's message.
  std::string Outputs() const {
    std::string s;
    for (size_t i = 0; i < children_.size(); ++i) s += "---- PC " + std::to_string(i + 1) + "\n" + Output(i);
    return s;
  }
  // Ends the players; a sanitizer's report in a player's output fails the test.
  void Stop() {
    for (auto& c : children_)
      if (c) c->Kill(SIGTERM);
    for (auto& c : children_) {
      if (!c) continue;
      EXPECT_TRUE(c->Wait(30s).has_value());
      const std::string out = c->Output();
      if (std::getenv("WALLMEDIA_SHOW_OUTPUT") != nullptr) std::fprintf(stderr, "%s\n", out.c_str());
      for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                 "runtime error:"})
        EXPECT_EQ(out.find(report), std::string::npos) << out.substr(out.find(report));
    }
    children_.clear();
  }

 private:
  const wallsim::Wall& wall_;
  std::vector<std::unique_ptr<wallsim::Child>> children_;
  std::map<std::pair<size_t, std::string>, Clock::time_point> seen_;
};

}  // namespace wallmedia
