// Playback and the audience reaction, driven frame by frame with simulated element time
// and tick counts.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../HelperWindow.h"
#include "../LqxRAVAreda.h"
#include "SlideHost.h"

namespace {

using vdtest::Files;
using vdtest::SlideHost;

// The file name and extra go into the XML as they are, without escaping, so callers pass plain
// names and complete tags such as kMale.
std::string Item(const std::string& file, int duration, const std::string& extra = "") {
  return "<content><file_name>" + file + "</file_name><duration>" + std::to_string(duration) + "</duration>" + extra +
         "</content>";
}
const std::string kMale = "<gender>male</gender>";
const std::string kFemale = "<gender>Female</gender>";
const std::string kTargeted = "<targeted>true</targeted>";

// One step of a scenario.
struct Step {
  // kFrame and kEvent first move the clock to t. The other three ignore t and act at the moment
  // the step before them left, so an O right after an E shows the list as that event left it.
  enum Op { kFrame, kEvent, kOrder, kManualReady, kReady } op;
  uint32_t t = 0;       // element time (ms, frames every 100 ms); the tick count runs with it
  unsigned code = 0;    // audience code of an event
  std::string expect;   // frame: the file on screen; event: "true"/"false"; order: the working list
};
// Give t as a multiple of 100. With 5150 the last frame drawn would be the one at 5100, and the
// check would look at that picture.
Step F(uint32_t t, std::string showing) { return {Step::kFrame, t, 0, std::move(showing)}; }
// The result is kept as text so that expect can serve frames, events and list orders alike.
Step E(uint32_t t, unsigned code, bool result) { return {Step::kEvent, t, code, result ? "true" : "false"}; }
Step O(std::string order) { return {Step::kOrder, 0, 0, std::move(order)}; }
Step Manual() { return {Step::kManualReady, 0, 0, ""}; }
Step Ready() { return {Step::kReady, 0, 0, ""}; }

struct Scenario {
  const char* name;
  std::string playlist;  // the root's children
  std::vector<Step> steps;
};

class PlaybackTest : public ::testing::Test {
 protected:
  // Runs one scenario from start to stop on its own host and element. The steps share one clock
  // and must be listed in time order, because runTo draws only forward from the last frame. A
  // failed ASSERT leaves this function only, so the remaining scenarios still run.
  void Play(const Scenario& s) {
    SCOPED_TRACE(s.name);
    SlideHost host;
    const auto path = vdtest::WriteFile("play.xml", "<playlist>" + s.playlist + "</playlist>");
    auto e = std::make_unique<LqxRAVAreda>();
    uint32_t tick = 0;
    // The element reads tick by reference, so changing the variable moves its clock on and no test
    // has to sleep.
    e->SetTickSource([&] { return tick; });
    ASSERT_GE(e->SetFolderPath(path.string()), 0);
    host.Start(e.get());
    uint32_t last = 0;
    // Frames every 100 ms, as a host draws, up to and including t.
    auto runTo = [&](uint32_t t) {
      // last moves only when a frame is drawn, so times between frames draw nothing. After
      // F(1000), E(1050) finds no frame to draw and F(1200) then draws 1100 and 1200.
      for (uint32_t f = last + 100; f <= t; f += 100) {
        tick = 1000000 + f;
        host.Frame(e.get(), f);
        last = f;
      }
      // Events may fall between two frames, so the tick ends exactly on t: E(1050) is judged at
      // tick 1001050 although the last frame was at 1000. With t = 0 no frame is drawn at all,
      // which is how an event comes before the first one.
      tick = 1000000 + t;
    };
    for (size_t i = 0; i < s.steps.size(); ++i) {
      const Step& st = s.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (st.op) {
        case Step::kFrame:
          runTo(st.t);
          EXPECT_EQ(SlideHost::Showing(e.get()), st.expect) << "at " << st.t;
          break;
        case Step::kEvent:
          runTo(st.t);
          EXPECT_EQ(e->OnAMSEvent(st.code) ? "true" : "false", st.expect) << "at " << st.t;
          break;
        case Step::kOrder:
          EXPECT_EQ(Files(e->WorkingList()), st.expect);
          break;
        // Affects slides prepared from here on; one that is already ready stays so. The next
        // scenario's SlideHost switches automatic readiness on again.
        case Step::kManualReady:
          SlideHost::SetAutoReady(false);
          break;
        case Step::kReady:
          SlideHost::MakeReady();
          break;
      }
    }
    // Stop while the element and the registered templates still exist; both go at the end of this
    // function.
    host.Stop(e.get());
  }
};

// A slide's time runs from the frame that first showed it, and the change comes on the first frame
// past the duration. With 5000 ms from frame 100, frame 5100 is exactly at the limit and still
// shows a.png, and 5200 shows b.png. The next slide counts from 5200, so it lasts through 10200,
// and small delays add up over the list.
TEST_F(PlaybackTest, Scenarios) {
  // The first event only starts the interval and returns false. Non-direct events need more than 4
  // s left on the slide: for a.png, 5000 ms from 100, the one at 1050 has 4050 ms left and is
  // taken, the one at 1250 has 3850 ms and is refused. Direct events need an age instead: with a
  // video on screen and the interval begun at 300, 5200 is 4900 ms and too early, 5300 is 5000 ms
  // and accepted. For the picture shown at 1200, 2700 is too early and 3200, 2 s after the change,
  // is accepted.
  const Scenario scenarios[] = {
      {"changes after each duration, back to the base order",
       Item("a.png", 5000) + Item("b.png", 5000) + Item("c.mp4", 5000),
       {F(100, "a.png"), F(5100, "a.png"), F(5200, "b.png"), F(10200, "b.png"), F(10300, "c.mp4"), F(15300, "c.mp4"),
        F(15400, "a.png"), O("a.png,b.png,c.mp4")}},
      {"an event before the first frame stays pending",
       Item("a.png", 5000) + Item("m.png", 5000, kMale), {E(0, 1, false), F(100, "a.png")}},
      {"gender, non-direct: the male items follow the current one at the regular change",
       "<ams_type>target</ams_type>" + Item("a.mp4", 8000) + Item("b.mp4", 8000) + Item("m1.mp4", 8000, kMale) +
           Item("f1.mp4", 8000, kFemale),
       {F(100, "a.mp4"), E(1000, 1, false) /* the first event starts the interval */, E(2000, 1, true),
        O("a.mp4,m1.mp4,b.mp4,f1.mp4"), F(8100, "a.mp4"), F(8200, "m1.mp4"), F(16300, "b.mp4")}},
      {"gender, non-direct: events wait in the last 4 s of a slide",
       "<ams_type>target</ams_type>" + Item("a.png", 5000) + Item("b.png", 5000) + Item("m.png", 5000, kMale),
       {F(100, "a.png"), E(200, 1, false), F(1000, "a.png"), E(1050, 1, true), O("a.png,m.png,b.png"),
        F(1200, "a.png"), E(1250, 0, false), F(5100, "a.png"), E(5150, 0, false), F(5200, "m.png"), E(5300, 0, true),
        O("a.png,m.png,b.png")}},
      {"gender with no gender items: every event is done and changes nothing",
       "<ams_type>target</ams_type>" + Item("a.png", 5000) + Item("b.png", 5000),
       {F(100, "a.png"), E(200, 1, false), E(300, 1, true), E(400, 0, true), O("a.png,b.png")}},
      {"gender, playing male content with the male block already in place",
       "<ams_type>target</ams_type>" + Item("m1.mp4", 9000, kMale) + Item("m2.mp4", 9000, kMale) + Item("x.mp4", 9000),
       {F(100, "m1.mp4"), E(200, 1, false), E(300, 1, true), O("m1.mp4,m2.mp4,x.mp4")}},
      {"targeted: the block of targeted items already follows the first one",
       Item("t1.mp4", 9000, kTargeted) + Item("t2.mp4", 9000, kTargeted) + Item("n1.mp4", 9000) + Item("n2.mp4", 9000),
       {F(100, "t1.mp4"), E(200, 0, false), E(300, 0, true), O("t1.mp4,t2.mp4,n1.mp4,n2.mp4")}},
      {"targeted, non-direct: targeted items move behind the current one",
       Item("n1.mp4", 9000) + Item("n2.mp4", 9000) + Item("t1.mp4", 9000, "<age>30</age>") +
           Item("t2.mp4", 9000, kTargeted),
       {F(100, "n1.mp4"), E(200, 0, false), E(300, 0, true), O("n1.mp4,t1.mp4,t2.mp4,n2.mp4"), F(9200, "t1.mp4")}},
      {"direct: a ready next slide is dropped and the first male item replaces the current one once ready",
       "<ams_type>target</ams_type><ams_direct>true</ams_direct>" + Item("a.mp4", 30000) + Item("b.mp4", 30000) +
           Item("m1.mp4", 30000, kMale) + Item("m2.png", 30000, kMale),
       {F(100, "a.mp4"), E(500, 1, false), E(5000, 1, false) /* 4.5 s: a video waits 5 s */, Manual(),
        E(6500, 1, true), O("a.mp4,m1.mp4,m2.png,b.mp4"), F(6600, "a.mp4"), F(7000, "a.mp4"),
        E(7100, 0, false) /* the prepared slide is not ready yet */, Ready(), F(7200, "m1.mp4"), F(37300, "m2.png")}},
      {"targeted, direct: the targeted item replaces the current video 5 s after the interval began",
       "<ams_direct>TRUE</ams_direct>" + Item("n1.mp4", 30000) + Item("n2.mp4", 30000) + Item("t1.png", 30000, kTargeted),
       {F(100, "n1.mp4"), E(300, 0, false), E(5200, 0, false), E(5300, 0, true), O("n1.mp4,t1.png,n2.mp4"),
        F(5400, "t1.png")}},
      {"direct: after a picture the event waits 2 s from the change",
       "<ams_type>target</ams_type><ams_direct>true</ams_direct>" + Item("v.mp4", 1000) + Item("p.png", 20000) +
           Item("m.mp4", 20000, kMale),
       {F(100, "v.mp4"), F(1200, "p.png"), E(2700, 1, false), E(3200, 1, true), F(3300, "m.mp4")}},
  };
  // List order, interval and prepared slide belong to the element, so a new one for each scenario
  // keeps them from leaking into the next.
  for (const Scenario& s : scenarios) Play(s);
}

// Two elements play the same file half a slide apart, which shows that lists, prepared slides and
// event intervals are kept per element, while the event target is one for the process and moves to
// whichever was started last.
TEST(PlaybackTwoElements, EachKeepsItsOwnPreloadAndTheLastInitialisedGetsEvents) {
  SlideHost host;
  const std::string list = "<playlist><ams_type>target</ams_type>" + Item("a.mp4", 5000) + Item("b.mp4", 5000) +
                           Item("m.mp4", 5000, kMale) + "</playlist>";
  const auto path = vdtest::WriteFile("two.xml", list);
  auto e1 = std::make_unique<LqxRAVAreda>();
  auto e2 = std::make_unique<LqxRAVAreda>();
  // This tick stays fixed through the test. The second event on e2 is therefore accepted with no
  // time passed since the first, as non-direct mode looks at the time left on the slide.
  uint32_t tick = 5000000;
  for (auto* e : {e1.get(), e2.get()}) {
    e->SetTickSource([&] { return tick; });
    e->SetFolderPath(path.string());
  }
  host.Start(e1.get());
  // The target is held as a handler pointer, so the element is cast to that base before the
  // comparison.
  EXPECT_EQ(viewerdeck::EventTarget(), static_cast<RAVAredaEventHandler*>(e1.get()));
  host.Start(e2.get());
  EXPECT_EQ(viewerdeck::EventTarget(), static_cast<RAVAredaEventHandler*>(e2.get()));
  // The second element starts 3 s later: when the first enters its last 4 s, the second
  // still takes events.
  host.Frame(e1.get(), 100);
  host.Frame(e2.get(), 3100);
  // False because it is the first event of e2 and only starts its interval; the next one can be
  // accepted.
  EXPECT_FALSE(e2->OnAMSEvent(1));
  host.Frame(e1.get(), 1200);  // e1: 3.9 s left
  host.Frame(e2.get(), 3200);
  // Sent twice, since a first event returns false in any case. Only the second refusal shows that
  // the last 4 s block e1.
  EXPECT_FALSE(e1->OnAMSEvent(1));
  EXPECT_FALSE(e1->OnAMSEvent(1));
  EXPECT_TRUE(e2->OnAMSEvent(1));
  EXPECT_EQ(Files(e2->WorkingList()), "a.mp4,m.mp4,b.mp4");
  // The event on e2 moved m.mp4 in its own working list only, although both elements loaded the
  // same path.
  EXPECT_EQ(Files(e1->WorkingList()), "a.mp4,b.mp4,m.mp4");
  // The second reaches its own pre-load point; the first is still in its last 4 s and
  // neither prepares its next slide again nor takes events.
  host.Frame(e2.get(), 4200);
  // The journal is shared by all children, and both elements have already prepared slides.
  // Emptying it here leaves only what the next frame of e1 might add.
  SlideHost::ClearJournal();
  host.Frame(e1.get(), 1300);
  EXPECT_TRUE(SlideHost::Journal().empty());
  EXPECT_FALSE(e1->OnAMSEvent(1));
  // The target goes with its element; the other element does not take its place.
  host.Stop(e2.get());
  // The element has to be destroyed before the check, which covers the target after its owner is
  // gone. e1 is still running at that point and must not be picked up instead.
  e2.reset();
  EXPECT_EQ(viewerdeck::EventTarget(), nullptr);
  host.Stop(e1.get());
}

TEST(PlaybackTransition, TheOutgoingSurfaceIsClonedForTheInEffect) {
  SlideHost host;
  const auto path = vdtest::WriteFile("fx.xml", "<playlist>" + Item("a.png", 2000) + Item("b.mp4", 2000) + "</playlist>");
  LqxRAVAreda e;
  e.SetFolderPath(path.string());
  // The value carries the group prefix under which SlideHost offers the effect; DynamicEffect
  // later reports the bare name, Fade.
  ASSERT_GE(e.SetPropValue(RT_EFFECT_IN_NAME, "Basic::Fade", {0, 1}, CURRENT_KEY_FRAME), 0);
  ASSERT_GE(e.SetPropValue(RT_EFFECT_IN_DURATION, "00:00:00.50", {0, 1}, CURRENT_KEY_FRAME), 0);
  host.Start(&e);
  host.Frame(&e, 100);
  // a.png began at 100 and lasts 2000 ms, so this frame, 2100 ms later, changes to b.mp4 and
  // starts the in effect.
  host.Frame(&e, 2200);
  EXPECT_EQ(e.DynamicEffect(), "Fade");
  EXPECT_EQ(e.EffectInDuration(), "00:00:00.50");
  // The child draws with the time since its slide started.
  host.Frame(&e, 2500);
  // The cast gives null if the current child is not one made from the host's FakeChild templates,
  // so it is checked before use.
  auto* child = dynamic_cast<vdtest::FakeChild*>(e.CurrentChild());
  ASSERT_NE(child, nullptr);
  // b.mp4 started with the frame at 2200, so at 2500 it is given 300 and not the element time.
  EXPECT_EQ(child->LastDrawElapsed(), 300u);
  EXPECT_EQ(SlideHost::Showing(&e), "b.mp4");
  host.Stop(&e);
  // Idle again: the clone of the last outgoing surface is what the element shows.
  LmSurfaceObj* clone = e.GetRenderSurface();
  ASSERT_NE(clone, nullptr);
  EXPECT_TRUE(clone->IsClone());
  EXPECT_EQ(clone->Label(), "a.png");
  EXPECT_EQ(clone->X(), 10);
  EXPECT_EQ(clone->W(), 320);
}

}  // namespace
