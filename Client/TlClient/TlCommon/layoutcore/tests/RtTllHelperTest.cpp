#include <layoutcore/RtTllHelper.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "LayoutTestEnv.h"
#include "TreeDump.h"

namespace fs = std::filesystem;

namespace {

fs::path Fixtures() { return TestSource() / "tests" / "fixtures"; }

std::string Fixture2x2() { return ReadFile(Fixtures() / "wall2x2.tll"); }

class RtTllHelperTest : public ::testing::Test {
 protected:
  LayoutTestEnv env_;
  RtTllHelper helper_;
  void SetUp() override { helper_.SetRepositDirectroy(env_.Repo().string()); }

  // Parses text as a layout of the repository; the content is kept for the checks.
  bool Parse(const std::string& text, const std::string& vmid, bool all = false,
             const std::string& devId = "") {
    env_.WriteLayout("t.tll", text);
    content_ = std::make_unique<TlRtContent>();
    return helper_.ParseTLL("t.tll", vmid, content_.get(), devId, all);
  }
  std::unique_ptr<TlRtContent> content_;
};

// Replaces the first occurrence of from in text (the fixture must hold it).
std::string Edit(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(RtTllHelperTest, FixtureWallMatchesGoldenDumpsForEveryPc) {
  const bool update = std::getenv("TL_UPDATE_GOLDEN") != nullptr;
  RtTllHelper helper;
  helper.SetRepositDirectroy(Fixtures().string());
  for (const char* vm : {"VM001", "VM002", "VM003", "VM004"}) {
    env_.SetConfigVmid(vm);
    TlRtContent content;
    ASSERT_TRUE(helper.ParseTLL("wall2x2.tll", vm, &content, "", false)) << vm;
    const fs::path golden = Fixtures() / "golden" / (std::string("wall2x2_") + vm + ".txt");
    const std::string dump = DumpContent(content);
    if (update) std::ofstream(golden, std::ios::binary) << dump;
    EXPECT_EQ(dump, ReadFile(golden)) << vm;
  }
}

TEST_F(RtTllHelperTest, FourPcsCoverTheWholePicture) {
  // Scene 1 plays one group across the wall: the four source rectangles tile it exactly.
  RtTllHelper helper;
  helper.SetRepositDirectroy(Fixtures().string());
  double area = 0;
  std::vector<std::array<float, 4>> rects;
  for (const char* vm : {"VM001", "VM002", "VM003", "VM004"}) {
    TlRtContent content;
    ASSERT_TRUE(helper.ParseTLL("wall2x2.tll", vm, &content, "", false));
    const TlRtScene* scene = content.GetScene(1);
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ(scene->GetScreenCount(), 1) << vm;
    const TlRtScreen* s = scene->GetScreen(0);
    rects.push_back({s->GetSourcePositionX(), s->GetSourcePositionY(), s->GetSourceWidth(),
                     s->GetSourceHeight()});
    area += double(s->GetSourceWidth()) * s->GetSourceHeight();
    EXPECT_EQ(s->GetDestinationWidth(), content.GetMonitor()->GetWidth());
    EXPECT_EQ(s->GetDestinationHeight(), content.GetMonitor()->GetHeight());
  }
  EXPECT_DOUBLE_EQ(area, 1.0);
  for (size_t i = 0; i < rects.size(); ++i) {
    for (size_t j = i + 1; j < rects.size(); ++j) {
      const auto& a = rects[i];
      const auto& b = rects[j];
      const float w = std::min(a[0] + a[2], b[0] + b[2]) - std::max(a[0], b[0]);
      const float h = std::min(a[1] + a[3], b[1] + b[3]) - std::max(a[1], b[1]);
      EXPECT_FALSE(w > 0 && h > 0) << "rectangles " << i << " and " << j << " overlap";
    }
    EXPECT_GE(rects[i][0], 0.f);
    EXPECT_GE(rects[i][1], 0.f);
    EXPECT_LE(rects[i][0] + rects[i][2], 1.f);
    EXPECT_LE(rects[i][1] + rects[i][3], 1.f);
  }
}

}  // namespace
