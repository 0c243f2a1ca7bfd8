// A layout given a new file id is written back whole: the wall PCs read the rewritten
// layout exactly as they read the original, with its wall id, the monitor each PC finds
// by its device id, the scenes' duration policy and the matrix routing of its screens.
#include <layoutcore/RtTllHelper.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <platform/DebugOut.h>

#include "CTLLHelperTestSupport.h"
#include "LayoutTestEnv.h"
#include "TreeDump.h"

namespace fs = std::filesystem;

namespace {

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

TEST(CTLLHelperRewrite, ARewrittenLayoutPlaysAsTheOriginal) {
  plat::SetDebugEnabled(false);
  struct Case {
    const char* what;
    fs::path layout;
    const char* vmid;
    const char* devId;
    const char* oldId;
    // Seen in the original by the wall PC, so the comparison below covers it.
    int wallId;
    const char* monitor;
    const char* routing;
  };
  const Case cases[] = {
      // The PC finds its monitor by device id only; one screen carries all three
      // display-control positions, a later scene takes its play time from its screens.
      {"server layout", RecordFixture("full.tll"), "VM099", "dev-10", "f-poster", 12,
       "id=\"MON-B\"", "source=0.50000000,0.00000000,0.50000000,1.00000000 tl=3"},
      // A switcher screen routed by wall columns and rows alone, with its outputs.
      {"switcher routing", SharedFixture("wall2x2.tll"), "VM003", "",
       "66666666-7777-8888-9999-000000000000", -1, "id=\"MON-3\"", "outputs=[o1][o2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayoutTestEnv env;
    env.SetConfigVmid(c.vmid);
    env.WriteLayout("original.tll", ReadText(c.layout));
    RtTllHelper reader;
    reader.SetRepositDirectroy(env.Repo().string());

    TlRtContent original;
    ASSERT_TRUE(reader.ParseTLL("original.tll", c.vmid, &original, c.devId, false));
    const std::string before = DumpContent(original);
    EXPECT_EQ(original.GetWallID(), c.wallId);
    EXPECT_NE(before.find(c.monitor), std::string::npos) << before;
    EXPECT_NE(before.find(c.routing), std::string::npos) << before;

    CTLLHelper records;
    ASSERT_EQ(records.ParsingTLLFile((env.Repo() / "original.tll").string()), 1);
    ASSERT_EQ(records.SetNewFileIDToTLLFile(c.oldId, "f-renamed",
                                            (env.Repo() / "rewritten.tll").string()),
              1);
    ASSERT_EQ(RunXmllint(env.Repo() / "rewritten.tll"), 0);

    TlRtContent rewritten;
    ASSERT_TRUE(reader.ParseTLL("rewritten.tll", c.vmid, &rewritten, c.devId, false))
        << ReadText(env.Repo() / "rewritten.tll");
    const std::string after = DumpContent(rewritten);
    EXPECT_NE(after.find("fileID=\"f-renamed\""), std::string::npos) << after;
    // Apart from the new id, the wall PC reads the same tree.
    EXPECT_EQ(ReplaceAll(after, "\"f-renamed\"", "\"" + std::string(c.oldId) + "\""), before);
  }
}

}  // namespace
