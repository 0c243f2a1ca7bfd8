#pragma once
// What the text tests share: a player screen composed into memory, a wall template of a
// given shape, a server message around a UTF-16 body, captured debug lines and a clock
// the test moves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <graphsmith/MediaBuilder.h>
#include <layoutcore/TlRtContent.h>
#include <layoutcore/TlRtMonitor.h>
#include <layoutcore/TlRtScene.h>
#include <platform/Bytes.h>
#include <platform/DebugOut.h>
#include <platform/Text.h>
#include <wireparse/CorvexMessageControl.h>

#include "text/TextSync.h"

namespace texttest {

namespace fs = std::filesystem;

// The one screen of the rigs' walls, in pixels.
inline constexpr int kW = 640, kH = 360;

inline void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A message for VM001 at the bottom of its one screen, an hour long unless told.
inline std::string MessageFile(const std::string& id, const std::string& text, int durationMs = 3600000) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<message id=\"" + id +
         "\" version=\"1\"><wallsize><columns>1</columns><rows>1</rows></wallsize><position>bottom</position>"
         "<boundary><width>1000</width><height>600</height></boundary>"
         "<resolution><width>640</width><height>360</height></resolution>"
         "<font><name>Liberation Sans</name><size>30</size><style>none</style><color>16777215</color></font>"
         "<screenmap><screen id=\"VM001\"><resolution><width>640</width><height>360</height></resolution>"
         "<column>0</column><row>0</row><source><PositionX>0</PositionX><PositionY>0</PositionY><Width>1</Width>"
         "<Height>1</Height></source><destination><PositionX>0</PositionX><PositionY>300</PositionY><Width>640</Width>"
         "<Height>60</Height></destination></screen></screenmap>"
         "<bgcolor>128</bgcolor><align>left</align><crawl><direction>left</direction><speed>normal</speed></crawl>"
         "<duration>" + std::to_string(durationMs) + "</duration><text><![CDATA[" + text + "]]></text></message>\n";
}

// A scratch data root for the log files and whatever a test writes.
class Scratch : public ::testing::Environment {
 public:
  void SetUp() override {
    root = fs::temp_directory_path() / ("textparts." + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "install");
    ::setenv("TILORA_ROOT", root.c_str(), 1);
    ::setenv("TILORA_INSTALL_DIR", (root / "install").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static inline fs::path root;
};
inline ::testing::Environment* const kScratch = ::testing::AddGlobalTestEnvironment(new Scratch);

struct Screen {
  graphsmith::MediaBuilder builder;
  int width, height;
  explicit Screen(int w = 1920, int h = 1080) : width(w), height(h) {
    graphsmith::OutputSettings s;
    s.kind = graphsmith::OutputSettings::Kind::Memory;
    s.width = w;
    s.height = h;
    s.frameRate = 0;
    EXPECT_EQ(builder.Initialize(graphsmith::CreateCompositorWindow(s)), S_OK);
    EXPECT_EQ(builder.SetColor(0x00204060), S_OK);
  }
  ~Screen() { builder.Terminate(); }
  // The overlay layers the compositor holds now.
  bool HasIdentLayer() {
    std::shared_ptr<graphsmith::IMultiVMR9IdentifyLayer> l;
    return builder.GetRenderEngine()->GetIdentifyLayer(&l) == S_OK && l;
  }
  bool HasTMLayer() {
    std::shared_ptr<graphsmith::IMultiVMR9TMLayer> l;
    return builder.GetRenderEngine()->GetTMLayer(&l) == S_OK && l;
  }
  std::vector<uint8_t> Frame() {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    builder.GetWizard()->Redraw();
    EXPECT_EQ(builder.GetWizard()->ReadFrame(&w, &h, &px), S_OK);
    return px;
  }
};

// A wall template of rows x columns monitors of w x h pixels; boundary and bezel in the
// layout's physical unit.
inline std::unique_ptr<TlRtContent> WallTemplate(int rows, int cols, int w = 1920, int h = 1080, int boundW = 0,
                                                 int boundH = 0, int bezel = 0, int panelW = 1920,
                                                 int panelH = 1080) {
  auto tpl = std::make_unique<TlRtContent>();
  tpl->SetTLRowSize(rows);
  tpl->SetTLColSize(cols);
  tpl->SetRegularForm(true);
  tpl->SetBoundary(boundW, boundH);
  auto scene = std::make_unique<TlRtScene>();
  auto screen = std::make_unique<TlRtScreen>();
  screen->SetSourceWidth(1);
  screen->SetSourceHeight(1);
  scene->AddScreen(std::move(screen));
  tpl->AddScene(std::move(scene));
  auto monitor = std::make_unique<TlRtMonitor>();
  auto model = std::make_unique<TlRtMonitorModel>();
  model->SetResolutionWidth(w);
  model->SetResolutionHeight(h);
  model->SetPanelWidth(panelW);
  model->SetPanelHeight(panelH);
  model->SetBezelWidth(bezel);
  model->SetBezelHeight(bezel);
  monitor->SetModel(std::move(model));
  tpl->SetMonitor(std::move(monitor));
  return tpl;
}

// A relayed server message whose body is text as UTF-16LE.
inline std::unique_ptr<CorvexMessageControl> ServerMessage(const std::string& body) {
  plat::ByteWriter w;
  std::vector<uint8_t> cmd = plat::Utf8ToUtf16Le("REQ");
  cmd.resize(6, 0);
  w.bytes(cmd.data(), 6);
  w.bytes("11111111-2222-3333-4444-555555555555", 36);
  std::vector<uint8_t> b = plat::Utf8ToUtf16Le(body);
  w.i32(static_cast<int32_t>(b.size()));
  w.u16(0);
  w.u16(0);
  w.u16(0);
  w.bytes(b.data(), b.size());
  auto m = std::make_unique<CorvexMessageControl>();
  EXPECT_GE(m->SetCorvexMessageData(w.take()), 0);
  return m;
}

// Debug lines written while it lives.
class Lines {
 public:
  Lines() {
    plat::SetDebugSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(m_);
      lines_.emplace_back(l);
      if (std::getenv("TEXTTEST_ECHO") != nullptr) std::fprintf(stderr, "%.*s\n", static_cast<int>(l.size()), l.data());
    });
  }
  ~Lines() { plat::SetDebugSink({}); }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> g(m_);
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

struct Clock {
  std::atomic<uint32_t> now{1000};
  std::function<uint32_t()> Source() {
    return [this] { return now.load(); };
  }
};

// The wall clock the ticker crawls by, moved by hand: it starts in the middle of a crawl
// period, where the crawl's polls run.
struct WallClock {
  static constexpr int64_t kStart = 1800000000LL * 1000000000LL + TextSync::kCrawlPeriodNs / 2;
  std::atomic<int64_t> now{kStart};
  std::function<int64_t()> Source() {
    return [this] { return now.load(); };
  }
  // On by whole crawl steps.
  void Steps(int n) { now += n * TextSync::kCrawlPeriodNs; }
};

}  // namespace texttest
