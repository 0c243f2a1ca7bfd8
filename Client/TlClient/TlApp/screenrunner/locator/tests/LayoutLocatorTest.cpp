// The layout locator and its commands in one process with the player's real intake,
// dispatcher and media builder (composing into memory), driven over the window bus by a
// stand-in for the wall agent and over UDP on the scene-control port. Layouts are made
// here: one monitor (VM001, 1920 x 1080) and groups of one picture each, every picture
// one plain colour, so the composed frame tells which screen shows where.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <graphsmith/MediaBuilder.h>
#include <hostkit/RegHandler.h>
#include <platform/WindowBus.h>
#include <settingstore/CConfigManager.h>
#include <wireparse/MessageControl.h>
#include <wireparse/TiloraParser.h>

#include "PlayerCommands.h"
#include "PlayerExecuter.h"
#include "PlayerQueue.h"
#include "PlayerReqListener.h"
#include <picstream/StreamReceiver.h>

#include "locator/LayoutLocator.h"
#include "locator/LocatorSceneSource.h"
#include "locator/LocatorSyncParts.h"
#include "locator/SceneChange.h"
#include "mediasync/MediaSync.h"
#include "mediasync/PopExcuter.h"
#include "sync/ClockCaster.h"
#include "tests/LayoutFiles.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SDL, under the compositor, keeps small tables of its own to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libSDL2-2.0.so\n"; }

namespace {

constexpr int kW = 160;
constexpr int kH = 90;

using namespace layoutfiles;

std::vector<uint8_t> Utf16(const std::string& s) {
  std::vector<uint8_t> out;
  for (char c : s) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

std::vector<uint8_t> WallMessage(uint16_t id, const std::vector<uint8_t>& body = {}) {
  std::vector<uint8_t> m = {'Q', 'R', 'T', 'A', 2, 2, 1, 2, 3, 4, 5, 6};
  m.push_back(static_cast<uint8_t>(id & 0xFF));
  m.push_back(static_cast<uint8_t>(id >> 8));
  m.push_back(static_cast<uint8_t>(body.size() & 0xFF));
  m.push_back(static_cast<uint8_t>(body.size() >> 8));
  m.resize(24, 0);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}


// A relayed server message: command, GUID and body length, then the UTF-16 body.
std::vector<uint8_t> ServerMessage(const std::string& guid, const std::string& body) {
  std::vector<uint8_t> b = Utf16(body);
  std::vector<uint8_t> m(52, 0);
  m[0] = 'P';
  m[2] = 'S';
  m[4] = 'E';
  for (size_t i = 0; i < 36 && i < guid.size(); ++i) m[6 + i] = static_cast<uint8_t>(guid[i]);
  for (int i = 0; i < 4; ++i) m[42 + i] = static_cast<uint8_t>(b.size() >> (8 * i));
  m.insert(m.end(), b.begin(), b.end());
  return m;
}

// A scene-control body: VMID (5 UTF-16 units), scene number, then 40-byte positions.
struct Pos {
  int16_t mcId, z;
  int32_t alpha;
  float src[4];
  int32_t dst[4];
};
std::vector<uint8_t> SceneBody(int16_t scene, const std::vector<Pos>& positions) {
  std::vector<uint8_t> b = Utf16("VM001");
  b.push_back(static_cast<uint8_t>(scene));
  b.push_back(static_cast<uint8_t>(scene >> 8));
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  for (const Pos& p : positions) {
    b.push_back(static_cast<uint8_t>(p.mcId));
    b.push_back(static_cast<uint8_t>(p.mcId >> 8));
    b.push_back(static_cast<uint8_t>(p.z));
    b.push_back(static_cast<uint8_t>(p.z >> 8));
    u32(static_cast<uint32_t>(p.alpha));
    for (float f : p.src) {
      uint32_t v;
      std::memcpy(&v, &f, 4);
      u32(v);
    }
    for (int32_t d : p.dst) u32(static_cast<uint32_t>(d));
  }
  return b;
}

int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void SendUdp(int port, const std::vector<uint8_t>& data) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::close(fd);
}

std::string ReadFile(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool WaitFor(const std::function<bool()>& ok, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

// Records what the sync parts are handed.
class FakeSync : public ILocatorSync {
 public:
  void SetContent(TlRtContent* c, const BodyDigest*) override {
    std::lock_guard<std::mutex> g(m);
    content = c;
    ++handed;
  }
  void SetSingleMedia(uint32_t id, bool) override { single = id; }
  void SetWallID(uint16_t id) override { wall = id; }
  void SetEditMode(bool on) override { edit = on; }
  void SetIgnoreClock(bool) override {}
  bool StartsScenes() const override { return false; }
  TlRtContent* Content() {
    std::lock_guard<std::mutex> g(m);
    return content;
  }
  std::mutex m;
  TlRtContent* content = nullptr;
  int handed = 0;
  std::atomic<uint32_t> single{0};
  std::atomic<int> wall{-1};
  std::atomic<bool> edit{false};
};

class NoWindow : public IPlayerWindow {
 public:
  bool TogglePause() override { return false; }
  bool CaptureScreen() override { return false; }
  bool GetBindingAddress(std::string* a) override {
    *a = "127.0.0.1";
    return true;
  }
  bool ReloadConfig() override { return true; }
  bool ApplyChangedConfig() override { return true; }
};

class LocatorRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TILORA_BUS_PREFIX", ("loc" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("TILORA_SCRAMBLE_KEY", "5A3C9E17", 1);
  }

  void SetUp() override {
    root_ = fs::temp_directory_path() / ("locator." + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "base" / "Config");
    fs::create_directories(root_ / "status");
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    RegHandler reg;
    std::string base = (root_ / "base").string();
    ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", base,
                                   static_cast<unsigned long>(2 * base.size() + 2)));
    std::ofstream(root_ / "base" / "Config" / "tilora.cfg")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<tilora>\n<player><editmode>Play</editmode></player>\n"
           "<latestcontent><id></id><filename></filename></latestcontent>\n</tilora>\n";
    contents_ = root_ / "contents";
    WriteBmp(contents_ / "media" / "red.bmp", kRed);
    WriteBmp(contents_ / "media" / "green.bmp", kGreen);
    WriteBmp(contents_ / "media" / "blue.bmp", kBlue);
    WriteBmp(root_ / "idle" / "idle.bmp", kBlue);
    WriteBmp(root_ / "pattern" / "pattern.bmp", kGreen);

    graphsmith::OutputSettings s;
    s.kind = graphsmith::OutputSettings::Kind::Memory;
    s.width = kW;
    s.height = kH;
    s.frameRate = 0;
    ASSERT_EQ(builder_.Initialize(graphsmith::CreateCompositorWindow(s)), S_OK);
    locator_.SetBuilder(&builder_);
    locator_.SetPauseScale(20);
    locator_.SetSync(&sync_);
    ASSERT_TRUE(locator_.SetContentsFolder(contents_.string()));
    ASSERT_TRUE(locator_.SetStatusFolder((root_ / "status").string()));
    ASSERT_TRUE(locator_.SetVMID("VM001"));

    agent_ = plat::BusWindow::Create(kAgentRequestWindowTitle, [this](const plat::WindowMessage& m) -> int64_t {
      // A notice: "QRTA", version 2.0, node id, message id, no body, time, a zero byte.
      if (m.msg == plat::kWmCopyData && m.size == 25 && std::memcmp(m.data, "QRTA\x02\x00", 6) == 0 &&
          m.data[14] == 0 && m.data[15] == 0 && m.data[24] == 0) {
        std::lock_guard<std::mutex> g(lock_);
        notices_.push_back({static_cast<int>(m.data[12] | m.data[13] << 8), static_cast<int>(m.dwData)});
      }
      return 1;
    });
    signage_ = plat::BusWindow::Create(kSignageAgentTitle, [this](const plat::WindowMessage& m) -> int64_t {
      if (m.msg == UM_PLAY_STATUS_CHANGED) ++playStatus_;
      if (m.msg == plat::kWmCopyData && m.dwData == kProofOfPlayDataType) {
        std::lock_guard<std::mutex> g(lock_);
        pops_.emplace_back(m.data, m.data + m.size);
        return 1;
      }
      return 0;
    });
    ASSERT_TRUE(agent_ && signage_);

    ASSERT_TRUE(executer_.Start(&queue_));
    executer_.SetBusyWaitMs(20);
    executer_.SetMainWindow(&window_);
    executer_.SetLayoutLocator(&locator_);
    executer_.SetCommands(&factory_);
    executer_.SetDefaultContentsPath((root_ / "idle" / "idle.bmp").string());
    executer_.SetTemplatePaths((root_ / "TLL").string(), "wall.tlt", "T1");
    ASSERT_TRUE(listener_.SetDataQueue(&queue_));
    port_ = FreeUdpPort();
    ASSERT_TRUE(listener_.StartUnicast("127.0.0.1", port_));
    ASSERT_TRUE(listener_.CreateRequestWindow(nullptr));
  }

  void TearDown() override {
    listener_.StopUnicast();
    listener_.DestroyRequestWindow();
    executer_.Stop();
    locator_.SetSync(nullptr);
    builder_.DeleteAllSource();
    builder_.Terminate();
    agent_.reset();
    signage_.reset();
    fs::remove_all(root_);
  }

  void WriteLayout(const std::string& fileId, const std::string& name, const std::string& xml) {
    fs::create_directories(contents_ / fileId);
    std::ofstream(contents_ / fileId / name) << xml;
  }
  bool SendAgent(uint64_t dwData, const std::vector<uint8_t>& data) {
    plat::Hwnd to = plat::FindWindow(kPlayerRequestWindowTitle);
    return to != 0 && plat::SendCopyData(to, 0, dwData, data.data(), data.size(), 10000);
  }
  bool Play(const std::string& fileId, const std::string& name, int scene) {
    return SendAgent(1, PlayMessage(fileId, name, scene));
  }
  // The colour at a point of the composed frame, x and y as fractions.
  Rgb At(float fx, float fy) {
    auto w = builder_.GetWizard();
    w->Redraw();
    int width = 0, height = 0;
    std::vector<uint8_t> px;
    w->ReadFrame(&width, &height, &px);
    if (width <= 0 || height <= 0) return kBlack;
    size_t o = (static_cast<size_t>(fy * (height - 1)) * width + static_cast<size_t>(fx * (width - 1))) * 4;
    return {px[o + 2], px[o + 1], px[o]};
  }
  static bool Near(Rgb a, Rgb b) { return std::abs(a.r - b.r) < 40 && std::abs(a.g - b.g) < 40 && std::abs(a.b - b.b) < 40; }
  bool Shows(float fx, float fy, Rgb c, std::chrono::seconds limit = 20s) {
    return WaitFor([&] { return Near(At(fx, fy), c); }, limit);
  }
  // Nothing queued, pending or running for a while: a job between two locator calls
  // would otherwise look idle for a moment.
  bool Settled() {
    auto idle = [&] { return queue_.Size() == 0 && !executer_.HasPendingCommand() && !locator_.IsBusy(); };
    int quiet = 0;
    return WaitFor([&] {
      quiet = idle() ? quiet + 1 : 0;
      return quiet >= 10;
    });
  }
  // Notices of this message id, each sent with the agent's block kind for it.
  int Notices(int id) {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (auto& [m, dt] : notices_) n += m == id && dt == (id == 0x3001 || id == 0x3002 ? 15 : 4);
    return n;
  }
  TlRtContent* Playing() {
    std::lock_guard<std::recursive_mutex> g(locator_.ContentLock());
    return locator_.GetContent();
  }
  std::string Cfg() { return ReadFile(root_ / "base" / "Config" / "tilora.cfg"); }

  fs::path root_, contents_;
  std::mutex lock_;
  graphsmith::MediaBuilder builder_;
  LayoutLocator locator_;
  FakeSync sync_;
  NoWindow window_;
  std::vector<std::string> applied_;
  PlayerCommandFactory factory_{&locator_, [this](const std::string& p) {
                                  std::lock_guard<std::mutex> g(lock_);
                                  applied_.push_back(p);
                                  return true;
                                }};
  std::vector<std::string> Applied() {
    std::lock_guard<std::mutex> g(lock_);
    return applied_;
  }
  PlayerQueue queue_;
  PlayerExecuter executer_;
  PlayerReqListener listener_;
  int port_ = 0;
  std::unique_ptr<plat::BusWindow> agent_, signage_;
  std::vector<std::pair<int, int>> notices_;
  std::vector<std::vector<uint8_t>> pops_;  // proof-of-play notices to the signage agent
  std::atomic<int> playStatus_{0};
};

const std::vector<std::pair<int, std::string>> kGroups = {{1, "red.bmp"}, {2, "green.bmp"}, {3, "blue.bmp"}};
const std::vector<SceneDef> kTwoScenes = {{1, false, {{1, 0, 0, 0, 1920, 1080}}}, {2, false, {{2, 0, 0, 0, 1920, 1080}}}};

TEST_F(LocatorRig, PlayOverTheBusHandsTheLayoutOverAndRecordsIt) {
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes, 3));
  ASSERT_TRUE(Play("L1", "two.tll", 0));
  ASSERT_TRUE(Shows(0.5f, 0.5f, kRed)) << "first visible scene on screen";
  ASSERT_TRUE(Settled());
  EXPECT_EQ(sync_.Content(), Playing());
  EXPECT_EQ(locator_.GetSceneCount(), 2);
  EXPECT_EQ(sync_.wall.load(), 3);
  EXPECT_TRUE(WaitFor([&] { return Notices(0x6002) == 1; })) << "wall id notice";
  std::string cfg = Cfg();
  EXPECT_NE(cfg.find("<wallid>3</wallid>"), std::string::npos) << cfg;
  EXPECT_TRUE(WaitFor([&] { return Cfg().find("<filename>two.tll</filename>") != std::string::npos; })) << Cfg();
  EXPECT_NE(Cfg().find("<id>L1</id>"), std::string::npos);
  // No status file: none is made.
  EXPECT_FALSE(fs::exists(root_ / "status" / "CurrentPlayStatus.dat"));

  // A published layout: recorded in the status file that exists, and the agent is told.
  std::ofstream(root_ / "status" / "CurrentPlayStatus.dat") << "[PlayStatus]\r\n0:Frame_0_Content_Id=old\r\nkeep=1\r\n";
  ASSERT_TRUE(SendAgent(DT_KSGN2KTLR_SCHEDULE_PUBLISH_TLL,
                        ServerMessage("0123", "D:\\anywhere\\deep\\L1\\two.tll")));
  EXPECT_TRUE(WaitFor([&] { return playStatus_.load() == 1; }));
  std::string status = ReadFile(root_ / "status" / "CurrentPlayStatus.dat");
  EXPECT_NE(status.find("0:Frame_0_Content_Id=c0ffee00-0000-0000-0000-000000000001"), std::string::npos) << status;
  EXPECT_NE(status.find("keep=1"), std::string::npos);

  // The stop message empties the message id and keeps the rest.
  std::ofstream(root_ / "status" / "CurrentPlayStatus.dat", std::ios::app) << "[MessageStatus]\r\nMessage_Id=M7\r\n";
  ASSERT_TRUE(SendAgent(DT_KSGN2KTLR_SCHEDULE_STOP_MSG, ServerMessage("0124", "M7")));
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(root_ / "status" / "CurrentPlayStatus.dat").find("Message_Id=M7") == std::string::npos;
  }));
  status = ReadFile(root_ / "status" / "CurrentPlayStatus.dat");
  EXPECT_NE(status.find("Message_Id="), std::string::npos) << status;
  EXPECT_NE(status.find("keep=1"), std::string::npos) << status;
}

TEST_F(LocatorRig, FailedLoadsAndHandOvers) {
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes));
  WriteLayout("L1", "broken.tll", "<Content><Scene");
  WriteLayout("L1", "hidden.tll", Layout(kGroups, {{1, true, {{1, 0, 0, 0, 1920, 1080}}}}));
  ASSERT_TRUE(Play("L1", "two.tll", 0));
  ASSERT_TRUE(Shows(0.5f, 0.5f, kRed));
  ASSERT_TRUE(Settled());
  TlRtContent* playing = Playing();

  // Unreadable layouts and names that leave the contents folder: the layout plays on.
  for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"L1", "broken.tll"}, {"..", "two.tll"}, {"L1", "../L1/two.tll"}, {"/etc", "two.tll"}, {"L1", "x.doc"}}) {
    ASSERT_TRUE(Play(id, name, 0));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Playing(), playing) << id << "/" << name;
    EXPECT_EQ(sync_.Content(), playing) << id << "/" << name;
    EXPECT_TRUE(Near(At(0.5f, 0.5f), kRed)) << id << "/" << name;
  }

  // Every scene hidden: the hand-over fails, nothing keeps the freed content, the idle
  // content takes the screen.
  ASSERT_TRUE(Play("L1", "hidden.tll", 0));
  ASSERT_TRUE(WaitFor([&] { return Playing() != playing; }));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kBlue));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(sync_.Content(), nullptr);
  EXPECT_TRUE(locator_.IsSingleMedia());

  // A scene past the layout's scenes: loaded, not handed over; the next play works.
  ASSERT_TRUE(Play("L1", "two.tll", 0));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kRed));
  ASSERT_TRUE(Settled());
  ASSERT_TRUE(Play("L1", "two.tll", 5));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kBlue));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(sync_.Content(), nullptr);
  ASSERT_TRUE(Play("L1", "two.tll", 1));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kGreen)) << "scene at position 1";
  ASSERT_TRUE(Settled());
  EXPECT_EQ(sync_.Content(), Playing());
}

TEST_F(LocatorRig, SceneControlDatagramsChangeWhatIsComposed) {
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes));
  ASSERT_TRUE(Play("L1", "two.tll", 0));
  ASSERT_TRUE(Shows(0.5f, 0.5f, kRed));
  ASSERT_TRUE(Settled());

  SendUdp(port_, WallMessage(0x3001));
  EXPECT_TRUE(WaitFor([&] { return Cfg().find("<editmode>Edit</editmode>") != std::string::npos; })) << Cfg();
  EXPECT_TRUE(WaitFor([&] { return Notices(0x3001) == 1; }));
  EXPECT_TRUE(locator_.IsEditMode());
  SendUdp(port_, WallMessage(0x3002));
  EXPECT_TRUE(WaitFor([&] { return Cfg().find("<editmode>Play</editmode>") != std::string::npos; })) << Cfg();
  EXPECT_FALSE(locator_.IsEditMode());

  // Move the red screen to the left half.
  SendUdp(port_, WallMessage(0x3003, SceneBody(1, {{1, 1, 100, {0, 0, 1, 1}, {0, 0, 960, 1080}}})));
  EXPECT_TRUE(Shows(0.75f, 0.5f, kBlack));
  EXPECT_TRUE(Near(At(0.25f, 0.5f), kRed));
  ASSERT_TRUE(Settled());
  // Add group 3 (not in the scene) on the right half, then hide the red one.
  SendUdp(port_, WallMessage(0x3003, SceneBody(1, {{3, 2, 100, {0, 0, 1, 1}, {960, 0, 960, 1080}}})));
  EXPECT_TRUE(Shows(0.75f, 0.5f, kBlue));
  ASSERT_TRUE(Settled());
  SendUdp(port_, WallMessage(0x3003, SceneBody(1, {{1, -1, 0, {0, 0, 1, 1}, {0, 0, 960, 1080}}})));
  EXPECT_TRUE(Shows(0.25f, 0.5f, kBlack));
  EXPECT_TRUE(Near(At(0.75f, 0.5f), kBlue));
  ASSERT_TRUE(Settled());
  // A group the layout lacks is not added.
  SendUdp(port_, WallMessage(0x3003, SceneBody(1, {{9, 2, 100, {0, 0, 1, 1}, {0, 0, 960, 1080}}})));
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(Near(At(0.25f, 0.5f), kBlack));

  // Scene change, then a scene change with a move in the new scene.
  SendUdp(port_, WallMessage(0x3004, SceneBody(2, {})));
  EXPECT_TRUE(Shows(0.25f, 0.5f, kGreen));
  EXPECT_EQ(locator_.GetCurrentScenePosition(), 1);
  ASSERT_TRUE(Settled());
  // Back in scene 1 the hidden red screen stays hidden (a move finds it unloaded and
  // changes nothing); the added blue one comes back and moves to the left half.
  SendUdp(port_, WallMessage(0x3005, SceneBody(1, {{1, 1, 100, {0, 0, 1, 1}, {960, 0, 960, 1080}},
                                                  {3, 2, 100, {0, 0, 1, 1}, {0, 0, 960, 1080}}})));
  EXPECT_TRUE(Shows(0.25f, 0.5f, kBlue));
  EXPECT_TRUE(Shows(0.75f, 0.5f, kBlack));
  // The scene that plays already: no change, no moves.
  ASSERT_TRUE(Settled());
  SendUdp(port_, WallMessage(0x3005, SceneBody(1, {{3, 2, 100, {0, 0, 1, 1}, {960, 0, 960, 1080}}})));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(Near(At(0.25f, 0.5f), kBlue));
  EXPECT_TRUE(Near(At(0.75f, 0.5f), kBlack));
}

TEST_F(LocatorRig, TemplateStartChangeAndCancelLeaveTheTemplateAsItWas) {
  fs::path dir = root_ / "TLL" / "T1";
  fs::create_directories(dir);
  std::string original = "<Content>original bytes \x01\x02</Content>";
  std::ofstream(dir / "wall.tlt", std::ios::binary) << original;
  std::ofstream(dir / "other.tlt.BAK") << "not this one";
  ASSERT_TRUE(SendAgent(DT_KSGN2KTLR_LAYOUT_CONF_START, ServerMessage("g", "")));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "wall.tlt.BAK"); }));
  ASSERT_TRUE(SendAgent(DT_KSGN2KTLR_LAYOUT_CONF_SET_LAYOUT, ServerMessage("g", "C:\\TLL\\T1\\wall.tlt")));
  ASSERT_TRUE(WaitFor([&] { return Notices(0x6001) == 1; }));
  std::ofstream(dir / "wall.tlt", std::ios::binary) << "changed";
  ASSERT_TRUE(SendAgent(DT_KSGN2KTLR_LAYOUT_CONF_CANCEL, ServerMessage("g", "")));
  ASSERT_TRUE(WaitFor([&] { return Notices(0x6001) == 2; }));
  EXPECT_EQ(ReadFile(dir / "wall.tlt"), original);
  ASSERT_TRUE(Settled());
  ASSERT_TRUE(WaitFor([&] { return Applied().size() == 2; })) << "applied at the change and the cancel";
  EXPECT_EQ(fs::path(Applied().back()).filename(), "wall.tlt");

  // Backups and restores stay inside the template folder.
  TemplateFile escape{(root_ / "TLL").string(), "..", "wall.tlt"};
  std::string f, b;
  EXPECT_FALSE(escape.Paths(&f, &b));
  EXPECT_FALSE(MakeTLTBackup(TemplateFile{(root_ / "TLL").string(), "T1", "missing.tlt"}).DoProcess(nullptr))
      << "a backup that was not made is reported";
}

TEST_F(LocatorRig, IdlePatternAndSingleMedia) {
  std::string idle = (root_ / "idle" / "idle.bmp").string();
  std::string pattern = (root_ / "pattern" / "pattern.bmp").string();
  ASSERT_TRUE(locator_.DisposeIdleContent(idle));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kBlue));
  uint32_t id = locator_.GetSingleMediaId();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(sync_.single.load(), id);
  ASSERT_TRUE(locator_.DisposeIdleContent(idle)) << "already playing";
  EXPECT_EQ(locator_.GetSingleMediaId(), id);
  EXPECT_FALSE(locator_.DisposeIdleContent("a")) << "path too short";

  // Pattern without a template: fills the window; the locator keeps no single media.
  ASSERT_TRUE(locator_.DisposePatternImage(pattern));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kGreen));
  EXPECT_EQ(builder_.GetSize(), 1);
  std::string last;
  ASSERT_TRUE(locator_.GetLastPatternImage(&last));
  EXPECT_EQ(last, pattern);
  EXPECT_FALSE(locator_.StopPatternImage()) << "nothing single plays";

  // With a template: placed like the template's first screen (its right half here).
  TlRtContent tpl;
  auto scene = std::make_unique<TlRtScene>();
  auto screen = std::make_unique<TlRtScreen>();
  screen->SetSourceWidth(1);
  screen->SetSourceHeight(1);
  screen->SetDestinationPositionX(960);
  screen->SetDestinationWidth(960);
  screen->SetDestinationHeight(1080);
  scene->AddScreen(std::move(screen));
  tpl.AddScene(std::move(scene));
  auto monitor = std::make_unique<TlRtMonitor>();
  auto model = std::make_unique<TlRtMonitorModel>();
  model->SetResolutionWidth(1920);
  model->SetResolutionHeight(1080);
  monitor->SetModel(std::move(model));
  tpl.SetMonitor(std::move(monitor));
  locator_.SetTemplateContent(&tpl);
  builder_.DeleteAllSource();
  ASSERT_TRUE(locator_.DisposeMediaWithTLT(pattern));
  EXPECT_TRUE(Shows(0.75f, 0.5f, kGreen));
  EXPECT_TRUE(Near(At(0.25f, 0.5f), kBlack));
  EXPECT_TRUE(locator_.IsSingleMedia());
  ASSERT_TRUE(locator_.StopPatternImage());
  EXPECT_FALSE(locator_.IsSingleMedia());
  EXPECT_EQ(locator_.GetSingleMediaId(), 0u);
  EXPECT_EQ(sync_.single.load(), 0u);
  EXPECT_TRUE(Shows(0.75f, 0.5f, kBlack));
  EXPECT_EQ(builder_.GetSize(), 0);

  // A layout after an idle content takes its place.
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes));
  ASSERT_TRUE(locator_.DisposeIdleContent(idle));
  ASSERT_TRUE(Play("L1", "two.tll", 0));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kRed));
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(locator_.IsSingleMedia());
  EXPECT_EQ(builder_.GetSize(), 1);
}

TEST_F(LocatorRig, WallSyncChangesScenesThroughTheSceneSource) {
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes));
  ASSERT_TRUE(locator_.LoadContents("L1", "two.tll"));
  ASSERT_TRUE(locator_.Dispose(0));
  locator_.SetSync(nullptr);  // the locator starts scenes, as without wall sync parts
  SceneChange change(&locator_, nullptr, nullptr);
  LocatorSceneSource source(&locator_, &change);
  ASSERT_EQ(source.GetSceneCount(), 2);
  wallsync::SceneInfo info;
  ASSERT_TRUE(source.GetScene(1, &info));
  EXPECT_EQ(info.number, 2);
  EXPECT_EQ(info.playTimeMs, 60000u);
  EXPECT_FALSE(source.GetScene(2, &info));
  EXPECT_FALSE(source.GetScene(-1, &info));
  EXPECT_EQ(source.GetContentID(), "c0ffee00-0000-0000-0000-000000000001");
  EXPECT_FALSE(source.IsServerPlaylist());
  wallsync::ISceneChange* wall = source.GetSceneChange();
  ASSERT_EQ(wall, &change);
  ASSERT_TRUE(wall->ChangeScene({0, 1, false}, nullptr));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kGreen));
  EXPECT_EQ(source.GetCurrentScenePosition(), 1);
  EXPECT_EQ(builder_.GetSize(), 1) << "the old scene's source is gone";
  EXPECT_FALSE(wall->ChangeScene({1, 7, false}, nullptr));
  EXPECT_FALSE(wall->ChangeScene({1, 70000, false}, nullptr));
  EXPECT_EQ(source.GetCurrentScenePosition(), 1);
}

// A scene that carries on takes over the running sources of the scene before it, one per
// sync group, at most 31 of them: with 32 the change fails, the old scene plays on and the
// clock's ticks are let through again.
TEST_F(LocatorRig, CarryOnSceneTakesUpToThirtyOneRunningSources) {
  for (int n : {31, 32}) {
    SCOPED_TRACE(std::to_string(n) + " screens");
    std::vector<ScreenDef> screens;
    for (int k = 0; k < n; ++k) screens.push_back({1 + k % 3, 0, (k % 8) * 240, (k / 8) * 270, 240, 270});
    std::string x = Layout(kGroups, {{1, false, screens}, {2, false, screens}});
    // Sync group k + 1 for screen k in both scenes; the second scene carries on.
    for (int k = 0, at = 0; k < 2 * n; ++k) {
      const std::string any = "<SyncGroupId>-1</SyncGroupId>";
      at = static_cast<int>(x.find(any, static_cast<size_t>(at)));
      ASSERT_GE(at, 0);
      x.replace(static_cast<size_t>(at), any.size(), "<SyncGroupId>" + std::to_string(k % n + 1) + "</SyncGroupId>");
    }
    const size_t second = x.find("<Scene no=\"2\"");
    ASSERT_NE(second, std::string::npos);
    x.replace(x.find("<Continue>FALSE</Continue>", second), std::strlen("<Continue>FALSE</Continue>"),
              "<Continue>TRUE</Continue>");
    WriteLayout("L1", "carry.tll", x);
    locator_.SetSync(nullptr);  // the locator starts scenes, as without wall sync parts
    ASSERT_TRUE(locator_.LoadContents("L1", "carry.tll"));
    ASSERT_TRUE(locator_.Dispose(0));
    ASSERT_EQ(builder_.GetSize(), n);
    wallsync::ClockCaster caster;
    SceneChange change(&locator_, nullptr, &caster);
    LocatorSceneSource source(&locator_, &change);
    const bool changed = change.ChangeScene({0, 1, false}, nullptr);
    EXPECT_FALSE(caster.IsIgnoreClock());
    EXPECT_EQ(builder_.GetSize(), n) << "nothing is stopped";
    std::vector<uint32_t> before, after;
    {
      std::lock_guard<std::recursive_mutex> g(locator_.ContentLock());
      for (short i : {0, 1}) {
        TlRtScene* scene = locator_.GetContent()->GetSceneAt(i);
        ASSERT_NE(scene, nullptr);
        for (short k = 0; k < scene->GetScreenCount(); ++k)
          (i == 0 ? before : after).push_back(scene->GetScreen(k)->GetRenderingID());
      }
    }
    if (n == 31) {
      ASSERT_TRUE(changed);
      EXPECT_EQ(source.GetCurrentScenePosition(), 1);
      for (int k = 0; k < n; ++k) {
        EXPECT_EQ(before[k], 0u) << k;
        EXPECT_NE(after[k], 0u) << k;
      }
      EXPECT_TRUE(Shows(0.05f, 0.05f, kRed));
    } else {
      EXPECT_FALSE(changed);
      EXPECT_EQ(source.GetCurrentScenePosition(), 0);
      for (int k = 0; k < n; ++k) EXPECT_NE(before[k], 0u) << k;
    }
    locator_.SetSync(&sync_);
    ASSERT_TRUE(locator_.StopPlayingContents());
  }
}

// The second scene of a layout carries on (its continue flag set).
std::string CarryOnSecond(std::string x) {
  const size_t second = x.find("<Scene no=\"2\"");
  if (second == std::string::npos) return x;
  const std::string plain = "<Continue>FALSE</Continue>";
  x.replace(x.find(plain, second), plain.size(), "<Continue>TRUE</Continue>");
  return x;
}

// A carrying-on scene whose screen has no sync group shows the source of the scene before,
// which had none either.
TEST_F(LocatorRig, CarryOnSceneWithoutSyncGroupShowsTheCarriedSource) {
  WriteLayout("L1", "carry.tll", CarryOnSecond(Layout(kGroups, kTwoScenes)));
  locator_.SetSync(nullptr);  // the locator starts scenes, as without wall sync parts
  ASSERT_TRUE(locator_.LoadContents("L1", "carry.tll"));
  ASSERT_TRUE(locator_.Dispose(0));
  ASSERT_TRUE(Shows(0.5f, 0.5f, kRed));
  wallsync::ClockCaster caster;
  SceneChange change(&locator_, nullptr, &caster);
  LocatorSceneSource source(&locator_, &change);
  ASSERT_TRUE(change.ChangeScene({0, 1, false}, nullptr));
  EXPECT_EQ(source.GetCurrentScenePosition(), 1);
  EXPECT_EQ(builder_.GetSize(), 1) << "the red source runs on";
  EXPECT_TRUE(Near(At(0.5f, 0.5f), kRed)) << "the carrying-on scene's screen is empty";
  locator_.SetSync(&sync_);
  ASSERT_TRUE(locator_.StopPlayingContents());
}

// Gives the rig's sync parts and no receivers back to the locator when a test ends, early
// or not: the parts and receivers a test made go with it.
struct RigSyncBack {
  LayoutLocator& locator;
  ILocatorSync& sync;
  ~RigSyncBack() {
    locator.SetSync(&sync);
    locator.SetReceivers(nullptr);
  }
};

// The sync parts of a player whose media sync plays the scenes: the media step, not the
// locator, loads a scene's sources.
class MediaStepSync : public FakeSync {
 public:
  bool StartsScenes() const override { return true; }
};

// Gives every screen of the current scene a builder source, as the media step does when
// it loads the scene: the group's picture for a picture, red for any other kind. The ids
// in screen order.
std::vector<uint32_t> LoadSceneAsTheMediaStep(LayoutLocator& locator, graphsmith::MediaBuilder& builder,
                                              const fs::path& contents) {
  std::vector<uint32_t> ids;
  std::lock_guard<std::recursive_mutex> g(locator.ContentLock());
  TlRtContent* content = locator.GetContent();
  TlRtScene* scene = content != nullptr ? content->GetCurrentScene() : nullptr;
  if (scene == nullptr) return ids;
  for (short k = 0; k < scene->GetScreenCount(); ++k) {
    TlRtScreen* screen = scene->GetScreen(k);
    TlRtMediaContents* group = content->GetMediaContents(screen->GetMediaContentsID());
    TlRtMediaSource* source = group != nullptr ? group->GetCurrentMediaSource() : nullptr;
    std::string name = "red.bmp";
    if (source != nullptr && source->GetType() == MST_IMAGE) source->GetFilename(name);
    graphsmith::DWORD id = 0;
    if (builder.AddSource((contents / "media" / name).string(), id, 0, false, 100) < 0) continue;
    builder.Play(id);
    screen->SetRenderingID(id);
    if (source != nullptr) source->SetFlagMedLoaded(true);
    ids.push_back(id);
  }
  return ids;
}

// The wall's scene change stops a picture stream of the old scene with its receiver, not at
// the media step's next sweep.
TEST_F(LocatorRig, SceneChangeStopsTheOldScenesPictureStreamReceivers) {
  std::string x = Layout(kGroups, kTwoScenes);
  const size_t red = x.find("<MediaSource name=\"p\" type=\"Image\" typeGUID=\"g-1\"");
  ASSERT_NE(red, std::string::npos);
  x.replace(red, x.find("</MediaSource>", red) + std::strlen("</MediaSource>") - red,
            "<MediaSource name=\"cam\" type=\"StreamRepeater\" typeGUID=\"g-1\"><IPAddress>0.0.0.0</IPAddress>"
            "<Port>45001</Port><StartTime>0</StartTime><Duration>60000</Duration></MediaSource>");
  WriteLayout("L1", "stream.tll", x);
  MediaStepSync media;
  picstream::StreamReceiverManager receivers;
  RigSyncBack back{locator_, sync_};
  locator_.SetReceivers(&receivers);
  locator_.SetSync(&media);
  ASSERT_TRUE(locator_.LoadContents("L1", "stream.tll"));
  ASSERT_TRUE(locator_.Dispose(0));
  {
    std::lock_guard<std::recursive_mutex> g(locator_.ContentLock());
    TlRtMediaContents* group = locator_.GetContent()->GetMediaContents(1);
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->GetCurrentMediaSource()->GetType(), MST_STREAMREPEATER);
  }
  const std::vector<uint32_t> ids = LoadSceneAsTheMediaStep(locator_, builder_, contents_);
  ASSERT_EQ(ids.size(), 1u);
  auto receiver = std::make_unique<picstream::StreamReceiver>();
  receiver->key = ids[0];
  ASSERT_EQ(receivers.AddReceiver(std::move(receiver)), 1);

  SceneChange change(&locator_, nullptr, nullptr);
  ASSERT_TRUE(change.ChangeScene({0, 1, false, false}, nullptr));
  EXPECT_EQ(receivers.FindReceiver(ids[0]), nullptr) << "the old scene's receiver runs on";
  EXPECT_EQ(receivers.Count(), 0u);
  EXPECT_FALSE(builder_.GetMediaState(ids[0], nullptr)) << "the stream's source is gone";
  ASSERT_TRUE(locator_.StopPlayingContents());
}

// Scene control changes scene as the wall does: the screens it cuts off leave their
// proof-of-play records.
TEST_F(LocatorRig, SceneControlsSceneChangeLeavesProofOfPlayOfTheScreensItCutsOff) {
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes));
  mediasync::MediaSync media(std::make_unique<mediasync::PopExcuter>(root_ / "pop"));
  LocatorSyncParts parts(&locator_, nullptr, &media);
  RigSyncBack back{locator_, sync_};
  locator_.SetSync(&parts);
  ASSERT_TRUE(locator_.LoadContents("L1", "two.tll"));
  ASSERT_TRUE(locator_.Dispose(0));
  ASSERT_EQ(LoadSceneAsTheMediaStep(locator_, builder_, contents_).size(), 1u);

  SendUdp(port_, WallMessage(0x3004, SceneBody(2, {})));
  ASSERT_TRUE(WaitFor([&] { return locator_.GetCurrentScenePosition() == 1; }));
  ASSERT_TRUE(Settled());
  media.Pop().Step();
  std::string lines;
  for (const auto& f : fs::recursive_directory_iterator(root_ / "pop"))
    if (f.is_regular_file()) lines += ReadFile(f.path());
  // The day files are UTF-16: the picture's name with every other byte zero.
  std::string name;
  for (char c : std::string("red.bmp")) name += {c, '\0'};
  EXPECT_NE(lines.find(name), std::string::npos) << "no proof-of-play line of the red screen";
  ASSERT_TRUE(locator_.StopPlayingContents());
}

// A screen of the layout for the switcher test: group 9 on a monitor, from a start time,
// routed to the named switcher outputs.
std::string SwitcherScreen(const char* monitor, int startMs, const std::string& outputs) {
  return std::string("<Screen name=\"s\" duration=\"60000\"><ID>") + monitor + "</ID><Z-Order>0</Z-Order><StartTime>" +
         std::to_string(startMs) + "</StartTime><Duration>60000</Duration><McID>9</McID><SyncGroupId>-1</SyncGroupId>"
         "<Resolution><PositionX>0</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height>"
         "</Resolution><Angle>0</Angle><Source><PositionX>0</PositionX><PositionY>0</PositionY><Width>1</Width>"
         "<Height>1</Height></Source><Destination><PositionX>0</PositionX><PositionY>0</PositionY><Width>1920</Width>"
         "<Height>1080</Height><RBXTLPositionX>1</RBXTLPositionX><RBXTLPositionY>1</RBXTLPositionY><Outputs>" + outputs +
         "</Outputs></Destination></Screen>";
}

TEST_F(LocatorRig, SwitcherTiesComeFromTheScreensOfEveryMonitor) {
  // Scene 2 routes switcher input 3: on this monitor to no output, on the next PC's monitor
  // to outputs 1 and 2 at once and to output 3 five seconds in.
  std::string x = Layout(kGroups, {{1, false, {{1, 0, 0, 0, 1920, 1080}}}, {2, false, {}}});
  auto insertBefore = [&](const std::string& at, const std::string& text) {
    const size_t p = x.find(at);
    ASSERT_NE(p, std::string::npos) << at;
    x.insert(p, text);
  };
  insertBefore("</MonitorMap>",
               "<Monitor><Model><Name>P</Name><Resolution><Width>1920</Width><Height>1080</Height></Resolution>"
               "<PanelSize><Width>1</Width><Height>1</Height></PanelSize><BezelSize><LeftRight>0</LeftRight>"
               "<TopBottom>0</TopBottom></BezelSize></Model><ID>MON-2</ID><MapID>VM002</MapID><PositionX>1920"
               "</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height><Angle>0</Angle></Monitor>");
  insertBefore("<MediaContents",
               "<MatrixSwitcherMap><MatrixSwitcher name=\"MX-1\" model=\"MX88\" type=\"HDMI\"><IPAddress>192.0.2.50"
               "</IPAddress><Port>2323</Port><UseAuthority>TRUE</UseAuthority><AuthorityLevel>admin</AuthorityLevel>"
               "<Password>pw</Password><Position><Output id=\"o1\" name=\"Out 1\">1</Output><Output id=\"o2\" "
               "name=\"Out 2\">2</Output><Output id=\"o3\" name=\"Out 3\">3</Output></Position></MatrixSwitcher>"
               "</MatrixSwitcherMap>");
  insertBefore("<SceneSize>",
               "<MediaContents id=\"9\"><Name>cam</Name><Size>1</Size><Z-Order>0</Z-Order><Resolution><PositionX>0"
               "</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height></Resolution><MediaSource "
               "name=\"cam\" type=\"Matrix Switcher Input\" typeGUID=\"g-9\"><StartTime>0</StartTime><Duration>60000"
               "</Duration><RBXTilora>False</RBXTilora><InputSource name=\"Cam 3\" id=\"i3\">3</InputSource>"
               "</MediaSource></MediaContents>");
  const std::string scene2 = "<Scene no=\"2\"";
  const size_t s2 = x.find(scene2);
  ASSERT_NE(s2, std::string::npos);
  const size_t size = x.find("<ScreenSize>0</ScreenSize>", s2);
  ASSERT_NE(size, std::string::npos);
  x.replace(size, std::strlen("<ScreenSize>0</ScreenSize>"),
            "<ScreenSize>3</ScreenSize>" + SwitcherScreen("MON-1", 0, "") +
                SwitcherScreen("MON-2", 0, "<Output>o1</Output><Output>O2</Output><Output>o9</Output>") +
                SwitcherScreen("MON-2", 5000, "<Output>o3</Output>"));
  WriteLayout("L1", "sw.tll", x);
  ASSERT_TRUE(locator_.LoadContents("L1", "sw.tll"));
  LocatorSceneSource source(&locator_);

  wallsync::SwitcherInfo info;
  ASSERT_TRUE(source.GetSwitcher(&info));
  EXPECT_EQ(info.model, "MX88");
  EXPECT_EQ(info.address, "192.0.2.50");
  EXPECT_EQ(info.port, 2323);
  EXPECT_EQ(info.useAuthority, "TRUE");
  EXPECT_EQ(info.level, "admin");
  EXPECT_EQ(info.password, "pw");
  EXPECT_TRUE(source.GetSwitcherScreens(0).empty());
  EXPECT_TRUE(source.GetSwitcherScreens(2).empty());
  EXPECT_TRUE(source.GetSwitcherScreens(-1).empty());
  const auto screens = source.GetSwitcherScreens(1);
  ASSERT_EQ(screens.size(), 3u);
  EXPECT_TRUE(screens[0].ties.empty());
  ASSERT_EQ(screens[1].ties.size(), 2u);  // o9 is no output of the switcher
  EXPECT_EQ(screens[1].startTimeMs, 0u);
  EXPECT_EQ(screens[1].ties[0].input, "3");
  EXPECT_EQ(screens[1].ties[0].output, "1");
  EXPECT_EQ(screens[1].ties[1].output, "2");
  EXPECT_EQ(screens[1].ties[1].signalType, 2);
  EXPECT_EQ(screens[2].startTimeMs, 5000u);
  ASSERT_EQ(screens[2].ties.size(), 1u);
  EXPECT_EQ(screens[2].ties[0].output, "3");

  // A layout without a switcher input leaves nothing of the last one's.
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes));
  ASSERT_TRUE(locator_.LoadContents("L1", "two.tll"));
  EXPECT_FALSE(source.GetSwitcher(&info));
  EXPECT_TRUE(source.GetSwitcherScreens(1).empty());
}

// A layout's scene change back to its first scene, and only that one, sends the notice.
TEST_F(LocatorRig, LayoutRestartSendsTheLayoutsProofOfPlayNotice) {
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes));
  RigSyncBack back{locator_, sync_};
  locator_.SetSync(nullptr);  // the locator starts scenes, as without wall sync parts
  ASSERT_TRUE(locator_.LoadContents("L1", "two.tll"));
  ASSERT_TRUE(locator_.Dispose(0));
  auto helper = plat::BusWindow::Create(kSignageAgentHelperTitle, [](const plat::WindowMessage&) { return 0; });
  ASSERT_TRUE(helper);
  plat::SystemTime loaded;
  {
    std::lock_guard<std::recursive_mutex> g(locator_.ContentLock());
    loaded = locator_.GetContent()->GetTLLStartedTime();
  }
  std::this_thread::sleep_for(20ms);
  SceneChange change(&locator_, nullptr, nullptr);
  ASSERT_TRUE(change.ChangeScene({0, 1, false}, nullptr));
  {
    std::lock_guard<std::mutex> l(lock_);
    EXPECT_TRUE(pops_.empty()) << "a notice for the change to the second scene";
  }
  ASSERT_TRUE(change.ChangeScene({1, 0, false}, nullptr));
  std::vector<std::vector<uint8_t>> got;
  {
    std::lock_guard<std::mutex> l(lock_);
    got = pops_;
  }
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), kProofOfPlayRecordSize);
  EXPECT_EQ(plat::ReadWideField(got[0].data(), 40), "c0ffee00-0000-0000-0000-000000000001");
  EXPECT_EQ(plat::ReadWideField(got[0].data() + 80, 260), "Test");
  EXPECT_EQ(plat::LoadU16(got[0].data() + 600 + 14), loaded.wMilliseconds);  // from the load on
  // The next notice covers the time from this one on.
  std::lock_guard<std::recursive_mutex> g(locator_.ContentLock());
  const plat::SystemTime now = locator_.GetContent()->GetTLLStartedTime();
  EXPECT_NE(std::tie(now.wSecond, now.wMilliseconds), std::tie(loaded.wSecond, loaded.wMilliseconds));
}

}  // namespace
