#pragma once
// The agent as a program on simulated wall PCs beside the simulated wall server: the
// wall, the server, one agent per PC with a window-bus peer, and helpers for contents.
// Each test file gets its own copy (unnamed namespace) and names its own fixture.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <sstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <hostkit/RegHandler.h>
#include <platform/Text.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>
#include <nstest/NsTest.h>
#include <wallsim/Wall.h>
#include <wireparse/MessageControl.h>
#include <wireparse/TiloraParser.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nstest::Bin;
using nstest::Child;
using nstest::Clock;
using nstest::Hex;

namespace {

constexpr int kControlPort = 51002;
constexpr int kCapturePort = 20017;  // not the default: the broadcast must use the configured one
constexpr int kDownSyncPort = 20005;
constexpr int kDownloadPort = 51005;

std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// The bytes a buspeer line "got <title> ... hex=<bytes>" carries.
std::vector<uint8_t> HexOf(const std::string& line) {
  size_t p = line.find(" hex=");
  return p == std::string::npos ? std::vector<uint8_t>() : Unhex(line.substr(p + 5));
}

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  while (p != nullptr && std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  return out;
}

std::vector<uint8_t> Header(uint16_t id, size_t bodyLen = 0) {
  std::vector<uint8_t> h(24, 0);
  h[0] = 'Q', h[1] = 'R', h[2] = 'T', h[3] = 'A', h[4] = 2, h[5] = 2;
  h[12] = static_cast<uint8_t>(id), h[13] = static_cast<uint8_t>(id >> 8);
  h[14] = static_cast<uint8_t>(bodyLen), h[15] = static_cast<uint8_t>(bodyLen >> 8);
  return h;
}

std::vector<uint8_t> Corvex(size_t bodyLen, uint8_t fill) {
  std::vector<uint8_t> m(52 + bodyLen, fill);
  const char* req = "REQ";
  for (int i = 0; i < 6; ++i) m[i] = i % 2 == 0 ? static_cast<uint8_t>(req[i / 2]) : 0;
  for (int i = 0; i < 4; ++i) m[42 + i] = static_cast<uint8_t>(bodyLen >> (8 * i));
  for (int i = 46; i < 52; ++i) m[i] = 0;
  return m;
}

// One PC of the wall with an agent, and a window-bus peer standing in for its wall
// player, the signage player's agent, the setup program and the program watcher.
struct AgentPc {
  const wallsim::Pc* pc = nullptr;
  fs::path base;
  std::unique_ptr<Child> peer;
  std::unique_ptr<Child> agent;

  std::vector<std::string> Env() const {
    return {"TILORA_ROOT=" + pc->DataRoot().string(), "TILORA_BUS_PREFIX=" + pc->BusPrefix(),
            "TILORA_INSTALL_DIR=" + pc->DataRoot().string()};
  }
  fs::path Cfg() const { return base / "config" / "tilora.cfg"; }
  // The repository of the default configuration ("d:\tilora2") below the data root.
  fs::path Repository() const { return pc->DataRoot() / "d" / "tilora2"; }
  fs::path Contents() const { return Repository() / "contents"; }
  std::string CfgText() const {
    std::ifstream in(Cfg());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::string Node() const {
    std::string m;
    for (char c : pc->Mac())
      if (c != ':') m += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return m;
  }
  std::string SetupTitle() const { return pc->Address() + "\\Lumetra Tilora Setup RL"; }
  std::string WatcherTitle() const { return pc->Address() + "\\Lumetra Tilora Program Watcher RL"; }
  // Lines of the peer that got a block on a title with this data type.
  std::vector<std::string> Got(const std::string& title, uint64_t dwData) {
    return peer->Lines({"got " + title + " msg=74 ", " dwdata=" + std::to_string(dwData) + " "});
  }
  void CopyData(uint64_t dwData, const std::vector<uint8_t>& data) {
    peer->Send("copydata " + std::to_string(dwData) + " " + (data.empty() ? std::string("-") : Hex(data)) +
               " Lumetra Tilora Agent RL");
  }
};

class AgentWallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = wallsim::Wall::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    wallsim::WallOptions o;
    o.pcs = 3;
    o.subnet = "10.63." + std::to_string(::getpid() % 200 + 20);
    wall_ = std::make_unique<wallsim::Wall>(o);
    ASSERT_TRUE(wall_->Error().empty()) << wall_->Error();
    log_ = wall_->Folder() / "wallserver.jsonl";
    files_ = wall_->Folder() / "files";
    fs::create_directories(files_);
    StartServer();
    oldRoot_ = std::getenv("TILORA_ROOT") ? std::getenv("TILORA_ROOT") : "";
  }
  // The wall server on PC 0: control port, files through the download port, and the
  // capture-sync and download-sync broadcasts logged.
  void StartServer() {
    const wallsim::Pc& srv = wall_->pc(0);
    server_.reset();
    server_ = std::make_unique<Child>(
        srv.Netns(),
        std::vector<std::string>{"python3", Bin("wallserver.py").string(), "--bind", srv.Address(), "--control-port",
                                 std::to_string(kControlPort), "--log", log_.string(), "--oper-mode", "Scene Control",
                                 "--sniff-port", std::to_string(kCapturePort), "--sniff-port",
                                 std::to_string(kDownSyncPort), "--files", files_.string(), "--download-port",
                                 std::to_string(kDownloadPort)},
        std::vector<std::string>{});
    ASSERT_TRUE(server_->WaitText("READY", 30s)) << server_->Text();
  }

  void TearDown() override {
    for (auto& a : pcs_) {
      if (a.peer) a.peer->Send("quit");
      a.agent.reset();
      a.peer.reset();
    }
    if (server_) server_->Send("{\"cmd\": \"quit\"}");
    server_.reset();
    for (const fs::path& m : mounts_) Sh("umount -l '" + m.string() + "' 2>&1");
    wall_.reset();
    if (!oldRoot_.empty()) ::setenv("TILORA_ROOT", oldRoot_.c_str(), 1);
  }

  // Settings of one PC written as its installer would: the player's base folder in the
  // value store, the player's settings file, tilora.cfg naming the wall server.
  void Seed(AgentPc& a) {
    const wallsim::Pc& pc = *a.pc;
    a.base = pc.DataRoot() / "base";
    fs::create_directories(a.base / "config");
    ::setenv("TILORA_ROOT", pc.DataRoot().c_str(), 1);
    RegHandler reg;
    std::string base = a.base.string();
    ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", base,
                                   static_cast<unsigned long>(2 * base.size() + 2)));
    std::ofstream(a.base / "config" / "Configuration.ini")
        << "[Admin]\r\nRepositoryDir=" << (pc.DataRoot() / "repo").string() << "\r\n[Network]\r\nSelectedAdapter="
        << pc.IfName() << "\r\n";
    std::ofstream(a.Cfg()) << TiloraDefaultConfigText();
    CConfigManager cm;
    ASSERT_TRUE(cm.OpenDirectly("tilora.cfg", (a.base / "config").string()));
    ASSERT_TRUE(cm.Write("tiloraserver", "ipaddress", wall_->pc(0).Address()));
    ASSERT_TRUE(cm.Add("agent", "capturesyncport", std::to_string(kCapturePort)));
    ASSERT_TRUE(cm.Save());
    cm.Close();
    if (!oldRoot_.empty()) ::setenv("TILORA_ROOT", oldRoot_.c_str(), 1);
  }

  // beforeStart runs once the PC's settings are written, before its agent starts.
  AgentPc& StartAgent(size_t index, const std::function<void(AgentPc&)>& beforeStart = {}) {
    pcs_.emplace_back();
    AgentPc& a = pcs_.back();
    a.pc = &wall_->pc(index);
    Seed(a);
    if (beforeStart) beforeStart(a);
    a.peer = std::make_unique<Child>(
        a.pc->Netns(),
        std::vector<std::string>{Bin("tl_buspeer").string(), "Lumetra Tilora Player RL", "Lumetra Player E - Agent",
                                 a.SetupTitle(), a.WatcherTitle()},
        a.Env());
    EXPECT_TRUE(a.peer->WaitText("ready", 20s)) << a.peer->Text();
    a.agent = std::make_unique<Child>(a.pc->Netns(), std::vector<std::string>{Bin("nodewarden").string(), "-b"},
                                      a.Env());
    EXPECT_TRUE(a.agent->WaitText("TlAgent is ready to roll!", 60s)) << a.agent->Text();
    return a;
  }

  void Udp(const AgentPc& a, const std::string& id, int port = kControlPort, const std::string& extra = "") {
    server_->Send("{\"cmd\": \"udp\", \"to\": \"" + a.pc->Address() + "\", \"port\": " + std::to_string(port) +
                  ", \"id\": \"" + id + "\"" + extra + "}");
  }

  // Lines of the server's log holding every part.
  std::vector<std::string> Log(const std::vector<std::string>& parts) {
    std::ifstream in(log_);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
  bool WaitLog(const std::vector<std::string>& parts, std::chrono::seconds limit, size_t n = 1) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Log(parts).size() >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return Log(parts).size() >= n;
  }
  template <class F>
  bool WaitFor(F&& f, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return f();
  }

  std::unique_ptr<wallsim::Wall> wall_;
  std::unique_ptr<Child> server_;
  fs::path log_;
  fs::path files_;
  std::vector<fs::path> mounts_;
  std::list<AgentPc> pcs_;
  std::string oldRoot_;
};

// The message a buspeer line carries, read as a wall message: its id and parsed body.
struct WallMsg {
  uint16_t id = 0xFFFF;
  std::unique_ptr<TiloraParser> body;
};
WallMsg ReadWallMsg(const std::vector<uint8_t>& bytes) {
  WallMsg m;
  MessageControl mc;
  m.id = mc.SetMessageData(bytes);
  if (m.id != 0xFFFF && mc.GetBodyLength() > 0) {
    m.body = std::make_unique<TiloraParser>();
    if (!mc.Parse(m.body.get())) m.body.reset();
  }
  return m;
}

uint16_t IdOf(const std::vector<uint8_t>& bytes) { return bytes.size() >= 14 ? bytes[12] | (bytes[13] << 8) : 0xFFFF; }

// ---------------------------------------------------------------------------------------
// Contents, schedule and text updates against the wall server's control and download ports.

std::string Guid(unsigned n) {
  char b[40];
  std::snprintf(b, sizeof b, "%08X-0000-4000-8000-%012X", n, n * 7919u);
  return b;
}

// A file of n bytes that differs from every other file of the test.
void WriteBytes(const fs::path& p, size_t n, uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::string data(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<char>(x >> 24);
  }
  std::ofstream(p, std::ios::binary) << data;
}

void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The end of a program's output: what it did last is what a failed wait needs.
std::string Tail(const std::string& text, size_t n = 20000) { return text.size() > n ? text.substr(text.size() - n) : text; }

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A wall layout listing (file id, path) items; without items it has no FileItems at all.
std::string Layout(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?><TLL><Name>wall</Name>";
  if (!items.empty()) {
    x += "<FileItems>";
    for (const auto& [id, path] : items) x += "<FileItem FileID=\"" + id + "\">" + path + "</FileItem>";
    x += "</FileItems>";
  }
  return x + "</TLL>";
}

struct Played {
  std::string contentId, fileName, vmid;
  int16_t scene = -100;
};

// Play commands (0x1010) the PC's player got, in order.
std::vector<Played> PlayCommands(AgentPc& a) {
  std::vector<Played> out;
  for (const std::string& line : a.Got("Lumetra Tilora Player RL", 1)) {
    WallMsg m = ReadWallMsg(HexOf(line));
    if (m.id != 0x1010 || !m.body) continue;
    Played p;
    m.body->GetContentID(p.contentId);
    m.body->GetFilename(p.fileName);
    m.body->GetVMID(p.vmid);
    m.body->GetSceneNumber(p.scene);
    out.push_back(p);
  }
  return out;
}

size_t PlaysOf(AgentPc& a, const std::string& id) {
  size_t n = 0;
  for (const Played& p : PlayCommands(a)) n += p.contentId == id;
  return n;
}

void Offer(Child& server, const std::string& kind, const std::string& id, const std::string& file,
           const std::string& extra = "") {
  server.Send("{\"cmd\": \"offer\", \"kind\": \"" + kind + "\", \"vmid\": \"VM042\", \"id\": \"" + id +
              "\", \"filename\": " + (file.empty() ? std::string("null") : "\"" + file + "\"") + extra + "}");
}

// A number field of a JSON log line.
double JsonNumber(const std::string& line, const std::string& key) {
  size_t p = line.find("\"" + key + "\": ");
  return p == std::string::npos ? -1 : std::stod(line.substr(p + key.size() + 4));
}

}  // namespace
