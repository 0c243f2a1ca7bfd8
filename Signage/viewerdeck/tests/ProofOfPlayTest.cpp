// Proof-of-play notices reach a stand-in of the signage player's agent on the window bus.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <platform/WindowBus.h>

#include "../LqxRAVAreda.h"
#include "SlideHost.h"

namespace {

using vdtest::SlideHost;

// The agent's window and, when asked, its helper window.
struct FakeAgent {
  explicit FakeAgent(bool withHelper) {
    agent = plat::BusWindow::Create("Lumetra Player E - Agent", [this](const plat::WindowMessage& m) -> int64_t {
      if (m.msg == plat::kWmCopyData) {
        std::lock_guard<std::mutex> g(lock);
        kinds.push_back(m.dwData);
        records.emplace_back(m.data, m.data + m.size);
      }
      return 1;
    });
    if (withHelper)
      helper = plat::BusWindow::Create("Lumetra Player E - Agent Helper", [](const plat::WindowMessage&) -> int64_t { return 0; });
  }
  std::vector<std::vector<uint8_t>> Records() {
    std::lock_guard<std::mutex> g(lock);
    return records;
  }
  std::mutex lock;
  std::vector<uint64_t> kinds;
  std::vector<std::vector<uint8_t>> records;
  std::unique_ptr<plat::BusWindow> agent, helper;
};

// The record as laid out: id (40 UTF-16 units) at 0, name (260 units) at 80, start and
// end SYSTEMTIMEs at 600 and 616, everything else zero.
std::vector<uint8_t> Golden(const std::string& id, const std::string& name, std::vector<uint16_t> start,
                            std::vector<uint16_t> end) {
  std::vector<uint8_t> r(632, 0);
  for (size_t i = 0; i < id.size(); ++i) r[2 * i] = static_cast<uint8_t>(id[i]);
  for (size_t i = 0; i < name.size(); ++i) r[80 + 2 * i] = static_cast<uint8_t>(name[i]);
  for (size_t i = 0; i < 8; ++i) {
    r[600 + 2 * i] = static_cast<uint8_t>(start[i] & 0xFF);
    r[601 + 2 * i] = static_cast<uint8_t>(start[i] >> 8);
    r[616 + 2 * i] = static_cast<uint8_t>(end[i] & 0xFF);
    r[617 + 2 * i] = static_cast<uint8_t>(end[i] >> 8);
  }
  return r;
}

std::string Item(const std::string& id, const std::string& file, int duration, const std::string& extra = "") {
  return "<content><content_id>" + id + "</content_id><content_name>Name " + id + "</content_name><file_name>" + file +
         "</file_name><duration>" + std::to_string(duration) + "</duration>" + extra + "</content>";
}

class ProofOfPlayTest : public ::testing::Test {
 protected:
  void SetUp() override { SlideHost::SetAutoReady(true); }
  std::unique_ptr<LqxRAVAreda> Element(const std::string& playlist, plat::SystemTime now) {
    auto e = std::make_unique<LqxRAVAreda>();
    e->SetTickSource([this] { return tick_; });
    e->SetLocalTimeSource([now] { return now; });
    e->SetFolderPath(vdtest::WriteFile("pop.xml", "<p>" + playlist + "</p>").string());
    host_.Start(e.get());
    return e;
  }
  SlideHost host_;
  uint32_t tick_ = 7000000;
};

const std::string kId50 = "0123456789abcdefghijABCDEFGHIJ0123456789klmnopqrst";

TEST_F(ProofOfPlayTest, RecordsCutShortOrOverrunAndOverMidnight) {
  FakeAgent agent(true);
  ASSERT_NE(agent.helper, nullptr);
  // Cut short by a direct audience change after 7.8 s of 10 s: seven whole seconds.
  {
    auto e = Element("<ams_type>target</ams_type><ams_direct>true</ams_direct>" + Item(kId50, "a.mp4", 10000) +
                         Item("M-1", "m.mp4", 10000, "<gender>male</gender>"),
                     {2026, 12, 2, 15, 10, 20, 30, 456});
    host_.Frame(e.get(), 100);
    host_.Frame(e.get(), 200);  // prepares the next slide
    EXPECT_FALSE(e->OnAMSEvent(1));
    tick_ += 5800;
    EXPECT_TRUE(e->OnAMSEvent(1));
    host_.Frame(e.get(), 7900);
    EXPECT_EQ(SlideHost::Showing(e.get()), "m.mp4");
    host_.Stop(e.get());
  }
  // 5016 ms of a 5000 ms item, ending 3.1 s after midnight on new year's day.
  {
    auto e = Element(Item("X-1", "x.png", 5000) + Item("Y-1", "y.png", 5000), {2027, 1, 5, 1, 0, 0, 3, 100});
    host_.Frame(e.get(), 100);
    host_.Frame(e.get(), 5116);
    host_.Stop(e.get());
  }
  const auto records = agent.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(agent.kinds, (std::vector<uint64_t>{0x10001018, 0x10001018}));
  EXPECT_EQ(records[0], Golden(kId50.substr(0, 39), "Name " + kId50, {2026, 12, 2, 15, 10, 20, 23, 0},
                               {2026, 12, 2, 15, 10, 20, 30, 456}));
  EXPECT_EQ(records[1], Golden("X-1", "Name X-1", {2026, 12, 4, 31, 23, 59, 58, 0}, {2027, 1, 5, 1, 0, 0, 3, 100}));
}

TEST_F(ProofOfPlayTest, NoticesThatAreNeverSent) {
  const plat::SystemTime now{2026, 12, 2, 15, 10, 20, 30, 456};
  {
    // The agent without its helper window.
    FakeAgent agent(false);
    auto e = Element(Item("A-1", "a.png", 2000) + Item("B-1", "b.png", 2000), now);
    host_.Run(e.get(), 100, 6500);
    host_.Stop(e.get());
    EXPECT_TRUE(agent.Records().empty());
  }
  FakeAgent agent(true);
  {
    // One item: the following item is the same file.
    auto e = Element(Item("S-1", "s.png", 2000), now);
    host_.Run(e.get(), 100, 6500);
    host_.Stop(e.get());
  }
  {
    // Playlist ids are never reported; the others are.
    auto e = Element(Item("AMSPLAYLIST17", "a.png", 2000) + Item("xAMSPLAYLIST", "b.png", 2000) +
                         Item("C-1", "c.png", 2000),
                     now);
    host_.Run(e.get(), 100, 6500);
    host_.Stop(e.get());
  }
  const auto records = agent.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], Golden("C-1", "Name C-1", {2026, 12, 2, 15, 10, 20, 28, 0}, {2026, 12, 2, 15, 10, 20, 30, 456}));
}

// A playlist that no longer loads while a slide plays: the slide still ends at its time,
// with its notice, and the screen is cleared; whether the host prepares the element again
// or a new path is set.
TEST_F(ProofOfPlayTest, FailedReloadEndsTheSlideAtItsTime) {
  const plat::SystemTime now{2026, 12, 2, 15, 10, 20, 30, 456};
  struct Case {
    const char* name;
    bool newPath;
  } cases[] = {{"prepared again over a broken file", false}, {"a path that does not exist", true}};
  FakeAgent agent(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = agent.Records().size();
    auto e = Element(Item("A-1", "a.png", 3000) + Item("B-1", "b.png", 3000), now);
    host_.Run(e.get(), 100, 1000);
    ASSERT_EQ(SlideHost::Showing(e.get()), "a.png");
    if (c.newPath) {
      e->SetFolderPath((vdtest::Root() / "gone.xml").string());
    } else {
      vdtest::WriteFile("pop.xml", "<p><content><file_name>b.png");
      _draw_meta_data_info info{};
      info.pRect = &host_.rect;
      e->OnPrepareInitRender3D(&info);
    }
    EXPECT_TRUE(e->WorkingList().empty());
    host_.Run(e.get(), 1100, 3000);
    EXPECT_EQ(SlideHost::Showing(e.get()), "a.png");
    host_.Run(e.get(), 3100, 8000);
    EXPECT_EQ(SlideHost::Showing(e.get()), "");
    EXPECT_EQ(e->CurrentFile(), "");
    const auto records = agent.Records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back(), Golden("A-1", "Name A-1", {2026, 12, 2, 15, 10, 20, 27, 0}, {2026, 12, 2, 15, 10, 20, 30, 456}));
    // The list comes back: playback starts again from its first item.
    e->SetFolderPath(vdtest::WriteFile("pop.xml", "<p>" + Item("C-1", "c.png", 3000) + Item("D-1", "d.png", 3000) +
                                                      "</p>")
                         .string());
    host_.Run(e.get(), 8100, 8300);
    EXPECT_EQ(SlideHost::Showing(e.get()), "c.png");
    host_.Stop(e.get());
  }
}

}  // namespace
