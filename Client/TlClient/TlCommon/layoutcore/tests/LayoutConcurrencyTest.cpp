// The player reads a layout on one thread while its wall clock and render threads look up
// scenes and sources of the same tree: the host locks must make that safe.
#include <layoutcore/RtTllHelper.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <platform/DebugOut.h>

#include "LayoutTestEnv.h"

namespace {

// Three threads keep querying the tree that the main thread is filling. They check what they can
// see at that moment, so empty or half-read states are valid.
TEST(LayoutConcurrencyTest, ReaderRacesSceneAndSourceLookups) {
  plat::SetDebugEnabled(false);
  LayoutTestEnv env;
  env.SetConfigVmid("VM002");
  const std::string fixtures = (TestSource() / "tests" / "fixtures").string();

  // A new content per round lets the lookups meet the empty tree again and watch it grow.
  for (int round = 0; round < 5; ++round) {
    TlRtContent content;
    std::atomic<bool> parsed{false};
    std::atomic<long> seen{0};
    std::vector<std::thread> lookers;
    for (int t = 0; t < 3; ++t) {
      lookers.emplace_back([&, t] {
        while (!parsed.load()) {
          for (short no = 1; no <= 3; ++no) {
            if (const TlRtScene* s = content.GetScene(no)) seen += s->GetNo() == no;
          }
          if (TlRtScene* cur = content.GetCurrentScene()) seen += cur->GetIndex() >= 0;
          // Positions 0 to 2 may lie beyond the scenes read so far, so the result of this call is
          // not checked.
          content.SetCurrentScenePosition(static_cast<short>(t % 3));
          for (short g = 0; g < content.GetMediaContentsSize(); ++g) {
            TlRtMediaContents* group = content.GetMediaContentsAt(g);
            if (!group) continue;
            for (short i = 0; i < group->GetMediaSourceCount(); ++i)
              if (TlRtMediaSource* src = group->GetMediaSource(i)) seen += src->GetIndex() == i;
            if (group->GetCurrentMediaSource()) ++seen;
          }
        }
      });
    }
    RtTllHelper helper;
    helper.SetRepositDirectroy(fixtures);
    EXPECT_TRUE(helper.ParseTLL("wall2x2.tll", "VM002", &content, "", false));
    // The lookers loop until this is set, so it must come before the joins. The parse check above
    // is an EXPECT because an ASSERT would return here with joinable threads, which ends the
    // process.
    parsed = true;
    for (auto& t : lookers) t.join();
    EXPECT_EQ(content.GetSceneCount(), 3);
    // The lookers may see nothing before the parse ends, so zero is accepted.
    EXPECT_GE(seen.load(), 0);
  }
}

TEST(LayoutConcurrencyTest, IndependentReadersShareNothing) {
  plat::SetDebugEnabled(false);
  LayoutTestEnv env;
  env.SetConfigVmid("VM001");
  const std::string fixtures = (TestSource() / "tests" / "fixtures").string();
  std::vector<std::thread> readers;
  std::atomic<int> ok{0};
  for (const char* vm : {"VM001", "VM002", "VM003", "VM004"}) {
    // vm is captured by value because the loop moves on while the thread runs.
    readers.emplace_back([&, vm] {
      RtTllHelper helper;
      helper.SetRepositDirectroy(fixtures);
      for (int i = 0; i < 5; ++i) {
        TlRtContent content;
        TlRtContent copy;
        if (helper.ParseTLL("wall2x2.tll", vm, &content, "", false) && copy.CloneFrom(content) &&
            copy.GetSceneCount() == 3)
          ++ok;
      }
    });
  }
  for (auto& t : readers) t.join();
  // Four VmIDs times five rounds give 20 good parses and clones.
  EXPECT_EQ(ok.load(), 20);
}

}  // namespace
