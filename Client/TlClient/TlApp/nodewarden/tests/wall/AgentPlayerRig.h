#pragma once
// A real player beside the agent on a simulated wall PC: pictures and a layout that shows
// one, what the player shows read from its capture, contents updates and the server's own
// play command. Each test file gets its own copy (unnamed namespace).
#include <turbojpeg.h>

#include <cstdlib>
#include <optional>

#include "AgentWallRig.h"

namespace {

constexpr const char* kPlayerTitle = "Lumetra Tilora Player RL";
constexpr uint64_t kCaptureCommand = 3952;  // the agent's capture request to the player

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kRed{220, 30, 30}, kBlue{30, 40, 220};

// A 24-bit picture of one colour.
void WriteBmp(const fs::path& p, int w, int h, Rgb c) {
  fs::create_directories(p.parent_path());
  const int row = (w * 3 + 3) & ~3;
  const uint32_t size = 54 + static_cast<uint32_t>(row * h);
  std::string b(size, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  b[0] = 'B', b[1] = 'M';
  put32(2, size), put32(10, 54), put32(14, 40);
  put32(18, static_cast<uint32_t>(w)), put32(22, static_cast<uint32_t>(h));
  b[26] = 1, b[28] = 24;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      size_t at = 54 + static_cast<size_t>(y) * row + static_cast<size_t>(x) * 3;
      b[at] = static_cast<char>(c.b), b[at + 1] = static_cast<char>(c.g), b[at + 2] = static_cast<char>(c.r);
    }
  std::ofstream(p, std::ios::binary) << b;
}

// A layout of one monitor (this PC's VM042) showing one picture for ten minutes, listing
// the picture for the agent.
std::string PictureLayout(const std::string& contentId, const std::string& mediaId, const std::string& picture) {
  const std::string ms = "600000";
  return "<?xml version='1.0' encoding='utf-8'?>\n<Content id=\"" + contentId +
         "\" version=\"3\"><Name>Set</Name><FileID>f1</FileID><NaturalFill>False</NaturalFill><FileItems>"
         "<FileItem FileID=\"" + mediaId + "\">x\\" + picture + "</FileItem></FileItems>"
         "<Boundary><Width>1920</Width><Height>1080</Height></Boundary>"
         "<MonitorMap><Monitor><Model><Name>P</Name><Resolution><Width>1920</Width><Height>1080</Height>"
         "</Resolution><PanelSize><Width>1</Width><Height>1</Height></PanelSize><BezelSize><LeftRight>0"
         "</LeftRight><TopBottom>0</TopBottom></BezelSize></Model><ID>MON-1</ID><MapID>VM042</MapID>"
         "<PositionX>0</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height><Angle>0"
         "</Angle></Monitor></MonitorMap>"
         "<MediaContents id=\"1\"><Name>g</Name><Size>1</Size><Z-Order>0</Z-Order><Resolution><PositionX>0"
         "</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height></Resolution>"
         "<MediaSource name=\"p\" type=\"Image\" typeGUID=\"g-1\"><Filename FileID=\"" + mediaId + "\"><![CDATA[" +
         picture + "]]></Filename><StartTime>0</StartTime><Duration>" + ms + "</Duration></MediaSource>"
         "</MediaContents><SceneSize>1</SceneSize><Scene no=\"1\" name=\"s\"><PlayTime>" + ms +
         "</PlayTime><Hide>FALSE</Hide><Continue>FALSE</Continue><ScreenSize>1</ScreenSize><Screen name=\"s\" "
         "duration=\"" + ms + "\"><ID>MON-1</ID><Z-Order>0</Z-Order><StartTime>0</StartTime><Duration>" + ms +
         "</Duration><McID>1</McID><SyncGroupId>1</SyncGroupId><Resolution><PositionX>0</PositionX><PositionY>0"
         "</PositionY><Width>1920</Width><Height>1080</Height></Resolution><Angle>0</Angle><Source><PositionX>0"
         "</PositionX><PositionY>0</PositionY><Width>1</Width><Height>1</Height></Source><Destination><PositionX>0"
         "</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height></Destination></Screen></Scene>"
         "</Content>\n";
}

// The centre pixel of a JPEG file.
std::optional<Rgb> CentreOf(const fs::path& file) {
  std::string jpeg = ReadAll(file);
  if (jpeg.empty()) return std::nullopt;
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  std::optional<Rgb> out;
  auto* data = reinterpret_cast<unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(tj, data, jpeg.size(), &w, &h, &sub, &space) == 0 && w > 0 && h > 0) {
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
    if (tjDecompress2(tj, data, jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) == 0) {
      const unsigned char* p = &rgb[(static_cast<size_t>(h / 2) * w + w / 2) * 3];
      out = Rgb{p[0], p[1], p[2]};
    }
  }
  tjDestroy(tj);
  return out;
}

bool Near(Rgb a, Rgb b) { return std::abs(a.r - b.r) < 40 && std::abs(a.g - b.g) < 40 && std::abs(a.b - b.b) < 40; }

class AgentPlayerTest : public AgentWallTest {
 protected:
  // A PC whose agent downloads into the folder its real player plays from; the contents
  // folder is a small file system of its own.
  struct Pc {
    AgentPc* a = nullptr;
    fs::path contents;
    std::unique_ptr<Child> player;
  };

  void SeedPc(AgentPc& a, fs::path& contents) {
    const wallsim::Pc& pc = *a.pc;
    a.base = pc.DataRoot() / "base";
    fs::create_directories(a.base / "Config");
    const fs::path repo = pc.DataRoot() / "repo";
    contents = repo / "Contents";
    fs::create_directories(contents);
    ASSERT_EQ(Sh("mount -t tmpfs -o size=4m tilora-set '" + contents.string() + "' 2>&1; echo $?"), "0\n");
    mounts_.push_back(contents);
    ::setenv("TILORA_ROOT", pc.DataRoot().c_str(), 1);
    RegHandler reg;
    std::string base = a.base.string();
    ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", base,
                                   static_cast<unsigned long>(2 * base.size() + 2)));
    std::ofstream(a.base / "Config" / "Configuration.ini")
        << "[Admin]\r\nRepositoryDir=" << repo.string() << "\r\n[Network]\r\nSelectedAdapter=" << pc.IfName()
        << "\r\n";
    std::string cfg(TiloraDefaultConfigText());
    cfg.replace(cfg.find("<tilora>\n") + 9, 0,
                "\t<repositorypath>" + repo.string() + "</repositorypath>\n\t<contentspath>" + contents.string() +
                    "</contentspath>\n");
    std::ofstream(a.base / "Config" / "tilora.cfg") << cfg;
    CConfigManager cm;
    ASSERT_TRUE(cm.OpenDirectly("tilora.cfg", (a.base / "Config").string()));
    ASSERT_TRUE(cm.Write("tiloraserver", "ipaddress", wall_->pc(0).Address()));
    ASSERT_TRUE(cm.Save());
    cm.Close();
    if (!oldRoot_.empty()) ::setenv("TILORA_ROOT", oldRoot_.c_str(), 1);
  }

  Pc StartPc(size_t index) {
    pcs_.emplace_back();
    Pc p;
    p.a = &pcs_.back();
    p.a->pc = &wall_->pc(index);
    SeedPc(*p.a, p.contents);
    StartPrograms(p);
    return p;
  }
  // Both programs of the PC, started as at boot (the player first, or the agent first as
  // the system's service order has it); a bus peer stands in for the signage player's
  // programs and asks for captures.
  void StartPrograms(Pc& p, bool agentFirst = false) {
    AgentPc& a = *p.a;
    a.peer = std::make_unique<Child>(
        a.pc->Netns(),
        std::vector<std::string>{Bin("tl_buspeer").string(), "Lumetra Player E - Agent", a.SetupTitle(),
                                 a.WatcherTitle()},
        a.Env());
    ASSERT_TRUE(a.peer->WaitText("ready", 20s)) << a.peer->Text();
    auto agent = [&] {
      a.agent = std::make_unique<Child>(a.pc->Netns(), std::vector<std::string>{Bin("nodewarden").string(), "-b"},
                                        a.Env());
      ASSERT_TRUE(a.agent->WaitText("TlAgent is ready to roll!", 60s)) << a.agent->Text();
    };
    if (agentFirst) agent();
    if (HasFatalFailure()) return;
    std::vector<std::string> env = a.Env();
    env.push_back("TILORA_HEADLESS=1");
    p.player = std::make_unique<Child>(a.pc->Netns(), std::vector<std::string>{Bin("screenrunner").string(), "restart"},
                                       env);
    ASSERT_TRUE(p.player->WaitText("START WITH", 60s)) << p.player->Text();
    if (!agentFirst) agent();
  }
  // Both programs end at once, as at a power cut.
  void StopPrograms(Pc& p) {
    p.a->agent.reset();
    p.player.reset();
    p.a->peer.reset();
  }

  // The colour in the middle of what the player shows now.
  std::optional<Rgb> Shows(Pc& p) {
    const fs::path file = p.a->pc->DataRoot() / "repo" / "Thumbnail" / "Thumbnail.jpg";
    std::error_code ec;
    fs::remove(file, ec);
    std::vector<uint8_t> body(52, 0);
    for (int k = 0; k < 3; ++k) body[2 * k] = static_cast<uint8_t>("REQ"[k]);
    p.a->peer->Send("copydata " + std::to_string(kCaptureCommand) + " " + Hex(body) + " " + kPlayerTitle);
    std::optional<Rgb> c;
    WaitFor([&] { return fs::exists(file) && (c = CentreOf(file)).has_value(); }, 10s);
    return c;
  }
  bool WaitShows(Pc& p, Rgb want, std::chrono::seconds limit = 30s) {
    return WaitFor([&] { auto c = Shows(p); return c && Near(*c, want); }, limit);
  }
  std::string ShowsText(Pc& p) {
    auto c = Shows(p);
    if (!c) return "no capture\n" + Tail(p.player->Text(), 4000);
    return "shows " + std::to_string(c->r) + "," + std::to_string(c->g) + "," + std::to_string(c->b);
  }

  // One contents update and the report that ends it.
  std::string Update(Pc& p, const std::string& id, const std::string& file) {
    const std::vector<std::string> parts{"\"hex\": \"0x1012\"", "\"Contents Update\"", "[\"ID\", \"" + id + "\"]",
                                         "\"node\": \"" + p.a->Node() + "\""};
    size_t before = Log(parts).size();
    Offer(*server_, "contents", id, file, ", \"scene\": 1");  // the server counts scenes from 1
    Udp(*p.a, "0x1002");
    EXPECT_TRUE(WaitLog(parts, 90s, before + 1)) << Tail(p.a->agent->Text());
    auto r = Log(parts);
    return r.size() > before ? r.back() : std::string();
  }
};

}  // namespace
