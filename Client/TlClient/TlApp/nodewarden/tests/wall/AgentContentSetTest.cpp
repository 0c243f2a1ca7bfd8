// A content set switches whole: a new version of the layout on screen whose media are cut
// off or do not fit leaves a real player showing the old one, during the failed update
// and after both programs start again, and the report says why; a complete offer plays.
#include "AgentPlayerRig.h"

namespace {

class AgentContentSetTest : public AgentPlayerTest {};

// The layout on screen shows a red picture. Its next version shows another picture that
// (1) the server cuts off half way, (2) is larger than the disk. Each time the player goes
// on showing red, also once both programs started again with no word from the server; the
// report names the cause. Then the complete version plays.
TEST_F(AgentContentSetTest, ACutOffOrTooLargeNewVersionLeavesTheOldLayoutOnScreen) {
  const std::string layout = Guid(0x90), red = Guid(0x91), blue = Guid(0x92), big = Guid(0x93);
  WriteBmp(files_ / red / "red.bmp", 64, 64, kRed);
  WriteBmp(files_ / blue / "blue.bmp", 256, 256, kBlue);
  WriteBytes(files_ / big / "big.bmp", 5 << 20, 93);  // the contents file system holds 4 MiB
  const std::string v1 = PictureLayout(layout, red, "red.bmp");
  const std::string vBlue = PictureLayout(layout, blue, "blue.bmp");
  const std::string vBig = PictureLayout(layout, big, "big.bmp");

  Pc p = StartPc(1);
  if (HasFatalFailure()) return;
  WriteText(files_ / layout / "wall.tll", v1);
  std::string r = Update(p, layout, "wall.tll");
  ASSERT_NE(r.find("[\"Status\", \"Ok\"]"), std::string::npos) << r;
  ASSERT_TRUE(WaitShows(p, kRed)) << ShowsText(p) << "\n" << Tail(p.player->Text(), 6000);

  struct Case {
    const char* what;
    const std::string* version;
    bool cut;
    const char* why;  // in the report
  };
  const Case cases[] = {{"cut off", &vBlue, true, "Error Code [10053|"},
                        {"too large", &vBig, false, "Error Code [112|"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(files_ / layout / "wall.tll", *c.version);
    if (c.cut)
      server_->Send("{\"cmd\": \"set\", \"fault\": \"stop-after:" + std::to_string(256 * 256 * 3 / 2) +
                    "\", \"fault_count\": 1, \"fault_file\": \"blue.bmp\"}");
    r = Update(p, layout, "wall.tll");
    server_->Send("{\"cmd\": \"set\", \"fault\": null}");
    EXPECT_NE(r.find("[\"Status\", \"Error\"]"), std::string::npos) << r;
    EXPECT_NE(r.find(c.why), std::string::npos) << r;
    EXPECT_EQ(ReadAll(p.contents / layout / "wall.tll"), v1);
    EXPECT_TRUE(WaitShows(p, kRed, 5s)) << ShowsText(p);

    StopPrograms(p);
    StartPrograms(p);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(WaitShows(p, kRed)) << ShowsText(p) << "\n" << Tail(p.player->Text(), 6000);
    if (HasFailure()) return;
  }

  // The complete version: the cut-off picture is finished and shown.
  WriteText(files_ / layout / "wall.tll", vBlue);
  r = Update(p, layout, "wall.tll");
  EXPECT_NE(r.find("[\"Status\", \"Ok\"]"), std::string::npos) << r;
  EXPECT_TRUE(WaitShows(p, kBlue)) << ShowsText(p);
  EXPECT_EQ(ReadAll(p.contents / layout / "wall.tll"), vBlue);
}

}  // namespace
