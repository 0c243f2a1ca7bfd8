/*
 * Checks the identify screen and the display number by comparing whole frames: a command runs
 * against a composed screen, and the result must equal a frame drawn directly by the matching
 * overlay. IdentifyRig gives both services the same builder and the same hand-driven clock. Time
 * passes when a test advances clock_.now, and the service acts on it at the following PollHandler
 * call. The last test covers services that have no identify layer to draw on.
 */
#include <gtest/gtest.h>

#include <graphsmith/IdentifyText.h>

#include "TextRig.h"
#include "locator/LayoutLocator.h"
#include "text/IdentifyThread.h"
#include "text/TextCommands.h"

namespace {

using namespace texttest;


// The display size is always readable, while a null host makes the name reader fail. The lambda
// keeps the pointer itself, so the string must outlive the returned facts.
DisplayFacts Facts(const char* host) {
  DisplayFacts f;
  f.displaySize = [](int* w, int* h) {
    *w = kW;
    *h = kH;
    return true;
  };
  f.hostName = [host](std::string* name) {
    if (host == nullptr) return false;
    *name = host;
    return true;
  };
  return f;
}

// The frame of a screen that shows the given overlay drawn directly, for comparison.
template <typename Overlay, typename Fill>
std::vector<uint8_t> Reference(Fill fill) {
  // A screen of its own keeps the reference drawing away from the one under test. The overlay gets
  // its layer first, then its data through fill, and only then creates the message and runs.
  Screen s(kW, kH);
  std::shared_ptr<graphsmith::IMultiVMR9IdentifyLayer> layer;
  EXPECT_EQ(s.builder.CreateIdentLayer(&layer), S_OK);
  std::shared_ptr<graphsmith::IRenderDevice> device;
  s.builder.GetRenderEngine()->GetDevice(&device);
  Overlay o;
  EXPECT_EQ(o.SetIdentLayer(s.builder.GetWindow(), device, layer), S_OK);
  fill(o);
  EXPECT_EQ(o.CreateMessage(kW, kH), S_OK);
  EXPECT_TRUE(o.SetRun(true));
  return s.Frame();
}

class IdentifyRig : public ::testing::Test {
 protected:
  void SetUp() override {
    for (IdentifyService* s : {static_cast<IdentifyService*>(&ident_), static_cast<IdentifyService*>(&number_)}) {
      s->SetTickSource(clock_.Source());
      ASSERT_TRUE(s->Start());
      s->SetBuilder(&screen_.builder);
    }
    locator_.SetIdentify(&ident_, &number_);
    // Taken before a command has drawn anything, so tests can tell that an overlay is gone again.
    blank_ = screen_.Frame();
  }
  // Declared before the services that use them, the screen and the clock are destroyed after them.
  Screen screen_{kW, kH};
  Clock clock_;
  IdentifyThread ident_;
  IdentifyNumberThread number_;
  LayoutLocator locator_;
  std::vector<uint8_t> blank_;
};

TEST_F(IdentifyRig, TheIdentifyScreenShowsNameAndAddressForFiveMinutes) {
  ShowIdentify on(&locator_, 0x3101, nullptr, "10.1.2.3", Facts("WALLPC-07"));
  ASSERT_TRUE(on.DoProcess(nullptr));
  EXPECT_TRUE(ident_.IsShowing());
  ASSERT_TRUE(screen_.HasIdentLayer());
  std::vector<uint8_t> shown = screen_.Frame();
  EXPECT_NE(shown, blank_);
  auto drawn = [](const char* name, const char* addr) {
    return Reference<graphsmith::IdentifyText>([&](graphsmith::IdentifyText& t) {
      EXPECT_TRUE(t.SetMessageData(IdentifyThread::kShowMs, name, addr));
    });
  };
  EXPECT_EQ(shown, drawn("WALLPC-07", "10.1.2.3")) << "the PC's name and the binding address";
  // A different name must change the frame; otherwise the equality above would prove nothing about
  // the text.
  EXPECT_NE(shown, drawn("WALLPC-08", "10.1.2.3"));

  // One millisecond short of the show time the screen stays; at exactly kShowMs it goes.
  clock_.now += IdentifyThread::kShowMs - 1;
  ident_.PollHandler();
  EXPECT_TRUE(ident_.IsShowing());
  clock_.now += 1;
  ident_.PollHandler();
  EXPECT_FALSE(ident_.IsShowing());
  EXPECT_FALSE(screen_.HasIdentLayer());
  EXPECT_EQ(screen_.Frame(), blank_);

  // A failed name read shows the fixed text; off while nothing shows deletes nothing.
  ShowIdentify unnamed(&locator_, 0x3101, nullptr, "10.1.2.3", Facts(nullptr));
  ASSERT_TRUE(unnamed.DoProcess(nullptr));
  EXPECT_EQ(screen_.Frame(), drawn(ShowIdentify::kNoName, "10.1.2.3"));
  ShowIdentify off(&locator_, 0x3102, nullptr, "", Facts(nullptr));
  EXPECT_TRUE(off.DoProcess(nullptr));
  EXPECT_FALSE(ident_.IsShowing());
  // The second run finds nothing showing and still succeeds.
  EXPECT_TRUE(off.DoProcess(nullptr));
  EXPECT_EQ(screen_.Frame(), blank_);
}

TEST_F(IdentifyRig, TheDisplayNumberShowsForTenMinutes) {
  auto drawn = [](int n) {
    return Reference<graphsmith::IdentifyNumText>([&](graphsmith::IdentifyNumText& t) {
      EXPECT_TRUE(t.SetMessageData(n, IdentifyNumberThread::kShowMs));
    });
  };
  // The body is read as a leading number, so "12abc" shows 12, and "abc" further down shows 0.
  ShowIdentifyNumberToScreen on(ServerMessage("12abc"), &locator_, true, Facts("x"));
  ASSERT_TRUE(on.DoProcess(nullptr));
  EXPECT_TRUE(number_.IsShowing());
  const std::vector<uint8_t> twelve = drawn(12);
  EXPECT_EQ(screen_.Frame(), twelve);
  EXPECT_NE(twelve, drawn(0));

  clock_.now += IdentifyThread::kShowMs;  // the identify screen's time is not the number's
  number_.PollHandler();
  EXPECT_TRUE(number_.IsShowing());
  // Together with the step above this makes exactly kShowMs of the number's own time.
  clock_.now += IdentifyNumberThread::kShowMs - IdentifyThread::kShowMs;
  number_.PollHandler();
  EXPECT_FALSE(number_.IsShowing());
  EXPECT_EQ(screen_.Frame(), blank_);

  ShowIdentifyNumberToScreen letters(ServerMessage("abc"), &locator_, true, Facts("x"));
  ASSERT_TRUE(letters.DoProcess(nullptr));
  EXPECT_EQ(screen_.Frame(), drawn(0));
  // Stopping needs no message, while starting without one fails.
  ShowIdentifyNumberToScreen stop(nullptr, &locator_, false, Facts("x"));
  EXPECT_TRUE(stop.DoProcess(nullptr));
  EXPECT_FALSE(number_.IsShowing());
  ShowIdentifyNumberToScreen bodiless(nullptr, &locator_, true, Facts("x"));
  EXPECT_FALSE(bodiless.DoProcess(nullptr));
}

TEST(Identify, NoLayerMeansNoTimer) {
  graphsmith::MediaBuilder uninitialised;  // makes no identify layer
  IdentifyThread t;
  ASSERT_TRUE(t.Start());
  t.SetBuilder(&uninitialised);
  ASSERT_TRUE(t.SetConfiguration("PC", "10.0.0.1", kW, kH));
  EXPECT_FALSE(t.ShowIdentify());
  EXPECT_FALSE(t.IsShowing());
  IdentifyThread unbuilt;
  ASSERT_TRUE(unbuilt.SetConfiguration("PC", "10.0.0.1", kW, kH));
  EXPECT_FALSE(unbuilt.ShowIdentify());
  // An empty name is refused as configuration.
  EXPECT_FALSE(unbuilt.SetConfiguration("", "10.0.0.1", kW, kH));
}

}  // namespace
