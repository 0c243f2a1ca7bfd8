/*
 * Builds test messages byte by byte and, in the fixture, wires up the parts that receive them. A
 * test writes a layout, then sends a command with Play, SendAgent or SendUdp; the listener puts it
 * on the queue, the executer runs it against the locator, and the builder composes the result that
 * At reads back. Commands finish after the send returns, so tests wait with Shows, WaitFor or
 * Settled before they check. What the window handlers and the factory callback collect is shared
 * with the test thread under lock_, or is atomic.
 */
#pragma once
// The layout locator and its commands in one process with the player's real intake,
// dispatcher and media builder (composing into memory), driven over the window bus by a
// stand-in for the wall agent and over UDP on the scene-control port. Layouts are made
// here: one monitor (VM001, 1920 x 1080) and groups of one picture each, every picture
// one plain colour, so the composed frame tells which screen shows where.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <graphsmith/MediaBuilder.h>
#include <hostkit/RegHandler.h>
#include <ProofOfPlayNotice.h>
#include <platform/WindowBus.h>
#include <settingstore/CConfigManager.h>
#include <wireparse/MessageControl.h>
#include <wireparse/TiloraParser.h>

#include "PlayerCommands.h"
#include "PlayerExecuter.h"
#include "PlayerQueue.h"
#include "PlayerReqListener.h"
#include "locator/LayoutLocator.h"
#include "tests/LayoutFiles.h"

namespace locatortest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The composed frame keeps the 16:9 shape of the 1920 x 1080 monitor at one twelfth of its size,
// so one frame pixel stands for 12 x 12 layout pixels.
constexpr int kW = 160;
constexpr int kH = 90;

using namespace layoutfiles;

// Widens byte by byte with a zero high byte, which gives correct UTF-16LE for ASCII text only.
inline std::vector<uint8_t> Utf16(const std::string& s) {
  std::vector<uint8_t> out;
  for (char c : s) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// The header is 24 bytes, with the id at 12 and the body length at 14, both low byte first: 0x3003
// is written as 03 30. The length field has 16 bits, so a body must stay below 65536 bytes.
inline std::vector<uint8_t> WallMessage(uint16_t id, const std::vector<uint8_t>& body = {}) {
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
inline std::vector<uint8_t> ServerMessage(const std::string& guid, const std::string& body) {
  // The length sent is that of the widened body in bytes, not characters: "M7" gives 4.
  std::vector<uint8_t> b = Utf16(body);
  std::vector<uint8_t> m(52, 0);
  m[0] = 'P';
  m[2] = 'S';
  m[4] = 'E';
  // A GUID longer than 36 characters is cut, and a shorter one leaves zeros behind it: "0123"
  // fills bytes 6 to 9 only.
  for (size_t i = 0; i < 36 && i < guid.size(); ++i) m[6 + i] = static_cast<uint8_t>(guid[i]);
  for (int i = 0; i < 4; ++i) m[42 + i] = static_cast<uint8_t>(b.size() >> (8 * i));
  m.insert(m.end(), b.begin(), b.end());
  return m;
}

// A scene-control body: VMID (5 UTF-16 units), scene number, then 40-byte positions.
struct Pos {
  // Two 16-bit values, one 32-bit value and two groups of four 32-bit values make the 40 bytes on
  // the wire. The source rectangle is in fractions, the destination in layout pixels, each as x,
  // y, width, height.
  int16_t mcId, z;
  int32_t alpha;
  float src[4];
  int32_t dst[4];
};
// The VMID takes 10 bytes and the scene number 2, so positions start at offset 12 and a body with
// one position is 52 bytes long. Fields are written one at a time, low byte first, so the layout
// of Pos in memory does not matter. With no positions the body names just the scene.
inline std::vector<uint8_t> SceneBody(int16_t scene, const std::vector<Pos>& positions) {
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
      // Copies the bits of the float; a cast would convert its value and turn 0.5 into 0.
      std::memcpy(&v, &f, 4);
      u32(v);
    }
    for (int32_t d : p.dst) u32(static_cast<uint32_t>(d));
  }
  return b;
}

// Binding to port 0 lets the system pick a free port, which getsockname then reads back. The
// socket is closed again so that the listener can bind the same port.
inline int FreeUdpPort() {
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

inline void SendUdp(int port, const std::vector<uint8_t>& data) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::close(fd);
}

inline std::string ReadFile(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Checks once more after the time limit, so a condition that comes true during the last sleep
// still counts. The condition runs many times on the calling thread and must stand being repeated.
inline bool WaitFor(const std::function<bool()>& ok, std::chrono::seconds limit = 20s) {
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
  // Keeps the bare pointer without owning it. Tests compare it with Playing(), or with null after
  // a failed hand-over.
  void SetContent(TlRtContent* c, const BodyDigest*) override {
    std::lock_guard<std::mutex> g(m);
    content = c;
    ++handed;
  }
  void SetSingleMedia(uint32_t id, bool) override { single = id; }
  void SetWallID(uint16_t id) override { wall = id; }
  void SetEditMode(bool on) override { edit = on; }
  void SetIgnoreClock(bool) override {}
  // False leaves starting a scene's sources to the locator; a sync whose media step loads them
  // overrides this with true.
  bool StartsScenes() const override { return false; }
  TlRtContent* Content() {
    std::lock_guard<std::mutex> g(m);
    return content;
  }
  std::mutex m;
  TlRtContent* content = nullptr;
  int handed = 0;
  std::atomic<uint32_t> single{0};
  // Starts at -1, which no 16-bit wall id can equal, so a wall id of 0 would still show up as set.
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
  // Runs once, before the first test creates a bus window. The process id in the prefix gives test
  // processes running side by side different bus names.
  static void SetUpTestSuite() {
    ::setenv("TILORA_BUS_PREFIX", ("loc" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("TILORA_SCRAMBLE_KEY", "5A3C9E17", 1);
  }

  void SetUp() override {
    // The path depends on the process id alone, so tests of one process share it; it is emptied
    // first in case an earlier run left files there.
    root_ = fs::temp_directory_path() / ("locator." + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "base" / "Config");
    fs::create_directories(root_ / "status");
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    RegHandler reg;
    std::string base = (root_ / "base").string();
    // The size is in bytes of UTF-16 with its terminator: a path of 10 ASCII characters gives 22.
    ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", base,
                                   static_cast<unsigned long>(2 * base.size() + 2)));
    // Edit mode starts as Play and the latest content empty, so a test can tell when a command has
    // written either one.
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

    // Counts only notices whose whole frame is right; one with a wrong size, version or body
    // length is left out, and a test waiting for it fails. Bytes 12 and 13 hold the message id,
    // low byte first.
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
        // Copies the bytes so that a test can take the record apart after the handler has
        // returned.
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
    // The listener opens last, when the executer already has its locator, commands and paths, so
    // the first message finds everything in place.
    ASSERT_TRUE(listener_.SetDataQueue(&queue_));
    port_ = FreeUdpPort();
    ASSERT_TRUE(listener_.StartUnicast("127.0.0.1", port_));
    ASSERT_TRUE(listener_.CreateRequestWindow(nullptr));
  }

  void TearDown() override {
    // Intake stops first, then the executer, so no command is running when the locator loses its
    // sync and the builder its sources. The folder goes last.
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
  // True means that the player's window was found and took the message, not that the command
  // worked: playing a broken layout returns true as well.
  bool SendAgent(uint64_t dwData, const std::vector<uint8_t>& data) {
    plat::Hwnd to = plat::FindWindow(kPlayerRequestWindowTitle);
    return to != 0 && plat::SendCopyData(to, 0, dwData, data.data(), data.size(), 10000);
  }
  // The scene is a position counted from zero, not the scene's number: 1 plays the second scene.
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
    // With no frame to read, the answer is black, and the pixel index below is never used on an
    // empty buffer.
    if (width <= 0 || height <= 0) return kBlack;
    // Scaling by size minus one keeps a fraction of 1 on the last pixel. At 160 x 90 the point
    // (0.5, 0.5) is column 79, row 44, so the offset is (44 * 160 + 79) * 4 = 28476. Pixels are
    // stored blue first, hence the reversed order in the return.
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
      // One busy look sets the count back to zero, so ten idle looks in a row are needed, about
      // 180 ms at WaitFor's 20 ms step.
      quiet = idle() ? quiet + 1 : 0;
      return quiet >= 10;
    });
  }
  // Notices of this message id, each sent with the agent's block kind for it.
  int Notices(int id) {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    // The conditional picks the expected block kind, 15 for the two edit mode messages and 4 for
    // others; a notice with the right id but another kind adds nothing.
    for (auto& [m, dt] : notices_) n += m == id && dt == (id == 0x3001 || id == 0x3002 ? 15 : 4);
    return n;
  }
  // The lock is released on return, so the pointer is good for comparing identity. To look inside
  // the content, hold ContentLock for as long as it is used.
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
  // The callback runs with the rig's lock_ and applied_, which are declared above the factory and
  // so outlive it.
  PlayerCommandFactory factory_{&locator_, [this](const std::string& p) {
                                  std::lock_guard<std::mutex> g(lock_);
                                  applied_.push_back(p);
                                  return true;
                                }};
  std::vector<std::string> Applied() {
    std::lock_guard<std::mutex> g(lock_);
    return applied_;
  }
  // Declared before the executer and the listener, which both hold its address, so it is destroyed
  // after them.
  PlayerQueue queue_;
  PlayerExecuter executer_;
  PlayerReqListener listener_;
  int port_ = 0;
  std::unique_ptr<plat::BusWindow> agent_, signage_;
  std::vector<std::pair<int, int>> notices_;
  std::vector<std::vector<uint8_t>> pops_;  // proof-of-play notices to the signage agent
  std::atomic<int> playStatus_{0};
};

inline const std::vector<std::pair<int, std::string>> kGroups = {{1, "red.bmp"}, {2, "green.bmp"}, {3, "blue.bmp"}};
// Scene 1 fills the monitor with red and scene 2 with green. Group 3 is in neither, so blue on
// screen comes from the idle picture or from a screen added by scene control.
inline const std::vector<SceneDef> kTwoScenes = {{1, false, {{1, 0, 0, 0, 1920, 1080}}}, {2, false, {{2, 0, 0, 0, 1920, 1080}}}};

// Gives the rig's sync parts and no receivers back to the locator when a test ends, early
// or not: the parts and receivers a test made go with it.
struct RigSyncBack {
  // Declare it after the parts it guards against: locals are destroyed in reverse order, so the
  // locator lets go of them while they still exist.
  LayoutLocator& locator;
  ILocatorSync& sync;
  ~RigSyncBack() {
    locator.SetSync(&sync);
    locator.SetReceivers(nullptr);
  }
};

}  // namespace locatortest
