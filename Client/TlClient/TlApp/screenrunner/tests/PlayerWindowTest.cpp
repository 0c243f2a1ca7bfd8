// The player's screen window on a display (Xvfb), the program on a PC of its own: Esc, and
// F9 or X with the left Alt key, end the player with exit code 0; other keys do nothing. A
// simulation instance takes its cell of the screen grid, the screen being the display's size.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "tests/WallMediaRig.h"
#include "bench/wallsync/FrameMeter.h"

namespace {

using namespace wallmedia;

// Runs xdotool on the display; its output.
std::string XDoTool(const std::string& display, const std::string& args) {
  std::string cmd = "DISPLAY=" + display + " timeout 20 xdotool " + args + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

std::string ScreenWindow() { return "search --sync --name '^Lumetra Tilora Screen$'"; }

class PlayerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no Xvfb or xdotool";
    wallsim::WallOptions opt;
    opt.pcs = 1;
    wall_ = std::make_unique<wallsim::Wall>(opt);
    ASSERT_TRUE(wall_->Error().empty()) << wall_->Error();
    Seed(wall_->pc(0), PlaylistLayout({{"red.bmp", 3000}}, 60000));
    display_ = std::make_unique<wallsync::FbDisplay>(1920, 1080, wall_->pc(0).DataRoot() / "display");
    ASSERT_TRUE(display_->Ok()) << display_->Error();
  }
  std::unique_ptr<wallsim::Child> StartPlayer(std::vector<std::string> args) {
    args.insert(args.begin(), Bin("screenrunner").string());
    // Keys typed into the window make the display library load a module whose few
    // allocations the leak checker cannot name (so not suppress); this test is about how the
    // player ends, and the others check its leaks.
    return wall_->pc(0).Start(args, {"DISPLAY=" + display_->Name(), "SDL_RENDER_DRIVER=software",
                                     "ASAN_OPTIONS=detect_leaks=0"});
  }
  std::unique_ptr<wallsim::Wall> wall_;
  std::unique_ptr<wallsync::FbDisplay> display_;
};

TEST_F(PlayerWindowTest, KeysThatEndThePlayer) {
  struct Case {
    const char* keys;
    bool ends;
  };
  const Case cases[] = {{"F9 x q", false}, {"Escape", true}, {"alt+F9", true}, {"alt+x", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    auto player = StartPlayer({"restart"});
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(Until([&] { return player->Output().find("START WITH") != std::string::npos; }, 60s))
        << player->Output();
    XDoTool(display_->Name(), ScreenWindow() + " windowfocus --sync key --delay 50 " + c.keys);
    std::optional<int> status = player->Wait(c.ends ? 20s : 2s);
    if (!c.ends) {
      EXPECT_FALSE(status.has_value()) << player->Output();
      player->Kill(SIGTERM);
      EXPECT_TRUE(player->Wait(30s).has_value());
      continue;
    }
    ASSERT_TRUE(status.has_value()) << player->Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << player->Output();
    if (std::string(c.keys) == "Escape")
      EXPECT_NE(player->Output().find("ESCAPE Key Pressed"), std::string::npos) << player->Output();
  }
}

// "-s cfgA <address>": the instance's own settings file names the grid; the screen is the
// display's size, so in a grid of 2 the cell at column 1, row 1 is the bottom right quarter of
// whatever monitor the PC has.
TEST_F(PlayerWindowTest, SimulationInstanceTakesItsCellOfTheGrid) {
  const wallsim::Pc& pc = wall_->pc(0);
  const fs::path base = pc.DataRoot() / "base";
  ::setenv("TILORA_ROOT", pc.DataRoot().c_str(), 1);
  RegHandler reg;
  ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "cfgA", base.string(),
                                 static_cast<unsigned long>(2 * base.string().size() + 2)));
  std::ifstream in(base / "Config" / "tilora.cfg");
  std::string cfg((std::istreambuf_iterator<char>(in)), {});
  const size_t end = cfg.rfind("</tilora>");
  ASSERT_NE(end, std::string::npos);
  cfg.insert(end, "<simulation><divide>2</divide><position>0</position><columns>2</columns><rows>2</rows>"
                  "<wnd_x>1</wnd_x><wnd_y>1</wnd_y></simulation>\n");
  std::ofstream(base / "Config" / (pc.Address() + "_tilora.cfg")) << cfg;
  struct Case {
    int width, height;
    const char* position;
    const char* geometry;
  };
  const Case cases[] = {{1920, 1080, "Position: 960,540", "Geometry: 960x540"},
                        {1280, 1024, "Position: 640,512", "Geometry: 640x512"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    display_.reset();
    display_ = std::make_unique<wallsync::FbDisplay>(c.width, c.height, pc.DataRoot() / "display");
    ASSERT_TRUE(display_->Ok()) << display_->Error();
    auto player = StartPlayer({"-s", "cfgA", pc.Address()});
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(Until([&] { return player->Output().find("START WITH") != std::string::npos; }, 60s))
        << player->Output();
    const std::string geometry = XDoTool(display_->Name(), ScreenWindow() + " getwindowgeometry");
    EXPECT_NE(geometry.find(c.position), std::string::npos) << geometry;
    EXPECT_NE(geometry.find(c.geometry), std::string::npos) << geometry;
    player->Kill(SIGTERM);
    EXPECT_TRUE(player->Wait(30s).has_value());
  }
}

}  // namespace
