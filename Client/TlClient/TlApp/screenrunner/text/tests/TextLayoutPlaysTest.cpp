// Text layouts played as the wall agent plays them: play messages over the window bus to
// the player's request intake, its dispatcher and the play command, the layout locator, its
// text side and the text sync drawing into a composed screen. Two plays 50 ms apart run
// their commands on two workers at once: one reads its text layout while the other hands
// the one before on to the text sync.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <hostkit/RegHandler.h>
#include <platform/WindowBus.h>
#include <settingstore/CConfigManager.h>

#include "PlayerCommands.h"
#include "PlayerExecuter.h"
#include "PlayerQueue.h"
#include "PlayerReqListener.h"
#include "TextRig.h"
#include "locator/LayoutLocator.h"
#include "tests/LayoutFiles.h"
#include "text/TextLocator.h"
#include "text/TextSync.h"

namespace {

using namespace texttest;
using namespace std::chrono_literals;

// A text layout of one message, starting in the future: it plays its first message whole.
std::string TextLayout(const std::string& id, const std::string& messageId, const std::string& file) {
  return "<?xml version=\"1.0\"?><textcontent id=\"" + id + "\" version=\"1\"><starttime>2099:01:01-00:00:00"
         "</starttime><messagefiles><filename id=\"" + messageId + "\">" + file + "</filename></messagefiles>"
         "</textcontent>";
}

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

class TextLayoutPlays : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TILORA_BUS_PREFIX", ("txt" + std::to_string(::getpid())).c_str(), 1);
    ::setenv("TILORA_SCRAMBLE_KEY", "5A3C9E17", 1);
    const fs::path base = Scratch::root / "base";
    fs::create_directories(base / "Config");
    RegHandler reg;
    ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", base.string(),
                                   static_cast<unsigned long>(2 * base.string().size() + 2)));
    std::ofstream(base / "Config" / "tilora.cfg")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<tilora>\n<player><editmode>Play</editmode></player>\n"
           "<latestmessage><id></id><filename></filename></latestmessage>\n</tilora>\n";
    const fs::path contents = Scratch::root / "contents";
    Write(contents / "T1" / "a.tlx", TextLayout("TEXT-A", "ma", "a.xml"));
    Write(contents / "T1" / "b.tlx", TextLayout("TEXT-B", "mb", "b.xml"));
    Write(contents / "ma" / "a.xml", MessageFile("ma", "The first text layout"));
    Write(contents / "mb" / "b.xml", MessageFile("mb", "The second text layout"));
    Write(contents / "T1" / "broken.tlx", "<textcontent id=\"TEXT-C\"><starttime>");

    sync_.SetBuilder(&screen_.builder);
    ASSERT_TRUE(sync_.Start("127.0.0.1", 0));
    text_.SetTextSync(&sync_);
    text_.SetCaster([](TextSync*) {});
    locator_.SetBuilder(&screen_.builder);
    locator_.SetPauseScale(20);
    ASSERT_TRUE(locator_.SetContentsFolder(contents.string()));
    ASSERT_TRUE(locator_.SetStatusFolder((Scratch::root / "status").string()));
    ASSERT_TRUE(locator_.SetVMID("VM001"));
    locator_.SetTextLocator(&text_);
    factory_.SetTextLocator(&text_);

    ASSERT_TRUE(executer_.Start(&queue_));
    executer_.SetBusyWaitMs(20);
    executer_.SetMainWindow(&window_);
    executer_.SetLayoutLocator(&locator_);
    executer_.SetCommands(&factory_);
    ASSERT_TRUE(listener_.SetDataQueue(&queue_));
    ASSERT_TRUE(listener_.CreateRequestWindow(nullptr));
  }
  void TearDown() override {
    listener_.DestroyRequestWindow();
    executer_.Stop();
  }
  bool Play(const std::string& name) {
    const std::vector<uint8_t> m = layoutfiles::PlayMessage("T1", name, 0, "VM001");
    plat::Hwnd to = plat::FindWindow(kPlayerRequestWindowTitle);
    return to != 0 && plat::SendCopyData(to, 0, 1, m.data(), m.size(), 10000);
  }
  bool Settled() {
    int quiet = 0;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      quiet = queue_.Size() == 0 && !executer_.HasPendingCommand() && !locator_.IsBusy() ? quiet + 1 : 0;
      if (quiet >= 10) return true;
    }
    return false;
  }

  Screen screen_{kW, kH};
  TextSync sync_;
  TextLocator text_;
  LayoutLocator locator_;
  NoWindow window_;
  PlayerCommandFactory factory_{&locator_, [](const std::string&) { return true; }};
  PlayerQueue queue_;
  PlayerExecuter executer_;
  PlayerReqListener listener_;
};

// 100 rounds of two plays 50 ms apart. Whatever order the commands meet in, the text
// layout that ends on the screen is one of the two, and (under the thread sanitizer) no
// command touches the other's text while it is being read or handed on.
TEST_F(TextLayoutPlays, TwoPlaysFiftyMillisecondsApartHandTheirTextsOnCleanly) {
  Lines lines;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(Play("a.tlx")) << "round " << i + 1;
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(Play("b.tlx")) << "round " << i + 1;
    if (i % 10 == 9) ASSERT_TRUE(Settled()) << "round " << i + 1;
  }
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(lines.Has("Play Success"));
  EXPECT_TRUE(screen_.HasTMLayer()) << "a ticker on the screen";
}

// A text layout takes the running ticker off the screen before it is read: one that cannot
// be read leaves no ticker of the text before.
TEST_F(TextLayoutPlays, ANewTextLayoutTakesTheRunningTickerOffFirst) {
  ASSERT_TRUE(Play("a.tlx"));
  ASSERT_TRUE(Settled());
  ASSERT_TRUE(screen_.HasTMLayer());
  ASSERT_TRUE(Play("broken.tlx"));
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(screen_.HasTMLayer());
}

}  // namespace
