#pragma once
// Players for the media sync's tests: a real media builder composing into memory, a
// content made here (one 1920 x 1080 monitor, groups of plain-colour pictures), the media
// sync listening on a loopback port, and a stand-in for the clock caster's per-tick
// reports, sent over UDP to every player.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include <vector>

#include <gtest/gtest.h>

#include <graphsmith/MediaBuilder.h>
#include <layoutcore/TlRtContent.h>
#include <layoutcore/TlRtMonitor.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>

#include "mediasync/MediaEffecter.h"
#include "mediasync/MediaSync.h"
#include "sync/SyncPacket.h"

namespace mstest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kContentId = "c0ffee00-0000-0000-0000-000000000001";
constexpr int kW = 160;
constexpr int kH = 90;

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kBlue{0, 0, 255};

// GStreamer's threads work on GLib's own locks and atomics, out of the thread checker's
// sight: tests that run real media graphs skip in its build (the address checker's build
// runs them).
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadChecked = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadChecked = true;
#else
inline constexpr bool kThreadChecked = false;
#endif
#else
inline constexpr bool kThreadChecked = false;
#endif

// A 64x48 MJPEG clip of `frames` frames at 25 a second from the named test pattern.
inline std::string MakeClip(const fs::path& file, int frames, const std::string& pattern) {
  const std::string make = "gst-launch-1.0 -q videotestsrc pattern=" + pattern + " num-buffers=" +
                           std::to_string(frames) +
                           " ! video/x-raw,width=64,height=48,framerate=25/1 ! jpegenc ! avimux ! filesink location=" +
                           file.string();
  return std::system(make.c_str()) == 0 ? std::string{} : "could not make the clip: " + make;
}
constexpr Rgb kBlack{0, 0, 0};
inline bool Near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) < 40 && std::abs(a.g - b.g) < 40 && std::abs(a.b - b.b) < 40;
}

// A 4 x 4 BMP of one colour.
inline void WriteBmp(const fs::path& file, Rgb c) {
  fs::create_directories(file.parent_path());
  std::vector<uint8_t> b = {'B', 'M'};
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  u32(54 + 48);
  u32(0);
  u32(54);
  u32(40);
  u32(4);
  u32(4);
  u16(1);
  u16(24);
  u32(0);
  u32(48);
  u32(2835);
  u32(2835);
  u32(0);
  u32(0);
  for (int i = 0; i < 16; ++i) {
    b.push_back(c.b);
    b.push_back(c.g);
    b.push_back(c.r);
  }
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// A scratch folder with the three colour pictures under media/.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/mediasync-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    WriteBmp(dir_ / "contents" / "media" / "red.bmp", kRed);
    WriteBmp(dir_ / "contents" / "media" / "green.bmp", kGreen);
    WriteBmp(dir_ / "contents" / "media" / "blue.bmp", kBlue);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& Dir() const { return dir_; }
  fs::path Contents() const { return dir_ / "contents"; }

 private:
  fs::path dir_;
};

struct SourceDef {
  std::string type = "Image";
  std::string file;
  uint32_t durationMs = 6000;
  std::string guid = "guid";
};
struct ScreenDef {
  int16_t mcId = 1;
  int16_t syncGroup = 1;
  int16_t z = 0;
  int x = 0, y = 0, w = 1920, h = 1080;
  uint32_t durationMs = 600000;
};

// One scene of the given screens over the given groups (id -> sources).
inline std::unique_ptr<TlRtContent> MakeContent(const std::vector<std::pair<int16_t, std::vector<SourceDef>>>& groups,
                                                const std::vector<ScreenDef>& screens, uint32_t playTimeMs,
                                                RtContentType type = RT_CONTENT_LAYOUT) {
  auto c = std::make_unique<TlRtContent>();
  c->SetContentID(kContentId);
  c->SetName("Test");
  c->SetContentType(type);
  c->SetNoOfMonitors(3);
  auto model = std::make_unique<TlRtMonitorModel>();
  model->SetResolutionWidth(1920);
  model->SetResolutionHeight(1080);
  auto mon = std::make_unique<TlRtMonitor>();
  mon->SetModel(std::move(model));
  c->SetMonitor(std::move(mon));
  for (const auto& [id, sources] : groups) {
    auto g = std::make_unique<TlRtMediaContents>();
    g->SetMediaContentsID(id);
    short i = 0;
    for (const SourceDef& d : sources) {
      auto s = std::make_unique<TlRtMediaSource>();
      s->SetType(d.type);
      s->SetFilename(d.file);
      s->SetFileID("media");
      s->SetDuration(d.durationMs);
      s->SetTypeGUID(d.guid);
      s->SetIndex(i++);
      g->AddMediaSource(std::move(s));
    }
    g->SetCurrentSourcePosition(0);
    c->AddMediaContents(std::move(g));
  }
  auto scene = std::make_unique<TlRtScene>();
  scene->SetIndex(0);
  scene->SetNo(1);
  scene->SetPlayTime(playTimeMs);
  for (const ScreenDef& d : screens) {
    auto s = std::make_unique<TlRtScreen>();
    s->SetMediaContentsID(d.mcId);
    s->SetSyncGroupID(d.syncGroup);
    s->SetZOrder(d.z);
    s->SetDuration(d.durationMs);
    s->SetSourcePositionX(0);
    s->SetSourcePositionY(0);
    s->SetSourceWidth(1);
    s->SetSourceHeight(1);
    s->SetDestinationPositionX(d.x);
    s->SetDestinationPositionY(d.y);
    s->SetDestinationWidth(d.w);
    s->SetDestinationHeight(d.h);
    scene->AddSyncGroupId(d.syncGroup);
    scene->AddScreen(std::move(s));
  }
  scene->SetScreenSize(scene->GetScreenCount());
  c->AddScene(std::move(scene));
  c->SetCurrentScenePosition(0);
  return c;
}

// One player: builder, content, content lock, effect runners and its media sync.
struct Player {
  explicit Player(const fs::path& contents, const fs::path& popDir, std::string addr)
      : address(std::move(addr)),
        sync(std::make_unique<mediasync::PopExcuter>(popDir, nullptr, 0)) {
    graphsmith::OutputSettings s;
    s.kind = graphsmith::OutputSettings::Kind::Memory;
    s.width = kW;
    s.height = kH;
    s.frameRate = 0;
    EXPECT_EQ(builder.Initialize(graphsmith::CreateCompositorWindow(s)), S_OK);
    sync.SetBuilder(&builder);
    sync.SetContentLock(&lock);
    sync.SetEffecterManager(&effecters);
    sync.SetContentsFolder(contents.string());
    sync.SetOwnAddress("127.0.0.1");
    sync.SetVMID("VM001");
    sync.SetIdentity("wallpc", "00-1a-2b-3c-4d-5e", "10.0.0.1");
  }
  ~Player() {
    sync.StopUnicast();
    sync.WaitIdle(20000);
    effecters.Close();
    effecters.Clear();
    {
      std::lock_guard<std::recursive_mutex> g(lock);
      sync.SetContent(nullptr);
    }
    builder.DeleteAllSource();
    builder.Terminate();
  }
  void SetContent(std::unique_ptr<TlRtContent> c) {
    std::lock_guard<std::recursive_mutex> g(lock);
    content = std::move(c);
    sync.SetContent(content.get());
  }
  bool Listen() { return sync.StartUnicast("127.0.0.1", 0); }
  int Port() const { return sync.GetUnicastPort(); }
  // The colour at a point of the composed frame, x and y as fractions.
  Rgb At(float fx, float fy) {
    auto w = builder.GetWizard();
    if (!w) return kBlack;
    w->Redraw();
    int width = 0, height = 0;
    std::vector<uint8_t> px;
    // A failed capture is no black picture.
    EXPECT_EQ(w->ReadFrame(&width, &height, &px), S_OK);
    if (width <= 0 || height <= 0) return kBlack;
    size_t o = (static_cast<size_t>(fy * (height - 1)) * width + static_cast<size_t>(fx * (width - 1))) * 4;
    return {px[o + 2], px[o + 1], px[o]};
  }
  int16_t CurrentIndex(int16_t mcId) {
    std::lock_guard<std::recursive_mutex> g(lock);
    TlRtMediaContents* m = content ? content->GetMediaContents(mcId) : nullptr;
    return m ? m->GetCurrentSourcePosition() : -1;
  }

  std::string address;  // the sender address its reports carry
  graphsmith::MediaBuilder builder;
  std::recursive_mutex lock;
  std::unique_ptr<TlRtContent> content;
  mediasync::EffecterManager effecters;
  mediasync::MediaSync sync;
};

// A UDP socket that sends datagrams to loopback ports. A sync datagram goes out from the
// loopback address its sender field names (any of 127.0.0.0/8 is this host's), as a
// player's comes from the address it names.
class Sender {
 public:
  Sender() { fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }
  ~Sender() { ::close(fd_); }
  void Send(int port, const uint8_t* d, size_t n) { SendFrom(fd_, port, d, n); }
  void Send(int port, const wallsync::SyncBytes& b) {
    uint32_t from = 0;
    std::memcpy(&from, b.data() + wallsync::kOffSender, sizeof from);
    if ((ntohl(from) >> 24) != 127) return Send(port, b.data(), b.size());
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = from;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0) SendFrom(fd, port, b.data(), b.size());
    ::close(fd);
  }

 private:
  static void SendFrom(int fd, int port, const uint8_t* d, size_t n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  int fd_ = -1;
};

inline wallsync::_SyncPacket Report(uint8_t type, int16_t scene, int16_t group, int16_t mcId, int16_t index,
                                    std::string_view sender, uint64_t pos = 0) {
  wallsync::_SyncPacket p;
  p.type = type;
  TlRtContent::ContentIdBytes id{};
  TlRtContent::ConvContentIdToHex(id, kContentId);
  std::copy(id.begin(), id.end(), p.contentId.begin());
  p.wallId = wallsync::kUnsetWallId;
  p.sceneIndex = scene;
  p.sceneFlag = 0;
  p.syncGroup = group;
  p.mediaContentsId = mcId;
  p.sourceIndex = index;
  p.sender = wallsync::InetAddr(sender);
  p.valueA = pos;
  return p;
}

// What the clock caster of `from` broadcasts on one tick: a participation report per
// screen, then a media report per screen with the group's current index and position.
inline void CasterTick(Player& from, const std::vector<Player*>& to, Sender& s) {
  std::vector<wallsync::_SyncPacket> src, med;
  {
    std::lock_guard<std::recursive_mutex> g(from.lock);
    TlRtContent* c = from.content.get();
    TlRtScene* scene = c ? c->GetCurrentScene() : nullptr;
    if (scene == nullptr) return;
    for (short k = 0; k < scene->GetScreenCount(); ++k) {
      TlRtScreen* sc = scene->GetScreen(k);
      src.push_back(Report(wallsync::TLC_SOURCE_SYNC, c->GetCurrentScenePosition(), sc->GetSyncGroupID(),
                           sc->GetMediaContentsID(), 0, from.address));
      TlRtMediaContents* m = c->GetMediaContents(sc->GetMediaContentsID());
      if (m == nullptr) continue;
      graphsmith::LONGLONG pos = 0;
      if (sc->GetRenderingID() != 0) from.builder.GetCurrentPosition(sc->GetRenderingID(), &pos);
      med.push_back(Report(wallsync::TLC_MEDIA_SYNC, c->GetCurrentScenePosition(), sc->GetSyncGroupID(),
                           sc->GetMediaContentsID(), m->GetCurrentSourcePosition(), from.address,
                           static_cast<uint64_t>(pos)));
    }
  }
  for (auto& p : src)
    for (Player* t : to) s.Send(t->Port(), p.Encode());
  for (auto& p : med)
    for (Player* t : to) s.Send(t->Port(), p.Encode());
}

inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

}  // namespace mstest
