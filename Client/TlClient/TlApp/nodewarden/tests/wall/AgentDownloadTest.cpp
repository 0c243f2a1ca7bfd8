// Re-downloads of what is on screen, cut off part way, and room made on a full disk: the
// files the player shows stay whole and in place.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AgentWallRig.h"

namespace {

class AgentDownloadTest : public AgentWallTest {
 protected:
  // One update request of a kind, and the report that ends it.
  std::string UpdateOnce(AgentPc& a, const std::string& kind, const std::string& id, const std::string& file) {
    const std::string node = "\"node\": \"" + a.Node() + "\"";
    const std::string cls = kind == "contents" ? "Contents Update" : kind == "schedule" ? "Schedule Update" : "Text Update";
    std::vector<std::string> parts{"\"hex\": \"0x1012\"", "\"" + cls + "\"", "[\"ID\", \"" + id + "\"]", node};
    size_t before = Log(parts).size();
    Offer(*server_, kind, id, file);
    if (kind == "contents")
      Udp(a, "0x1002");
    else if (kind == "schedule")
      Udp(a, "0x1004", kControlPort, ", \"object\": \"Schedule Update\", \"attrs\": [[\"Schedule ID\", \"" + id + "\"]]");
    else
      Udp(a, "0x1006", kControlPort, ", \"object\": \"Text Update\", \"attrs\": [[\"Text ID\", \"" + id + "\"]]");
    EXPECT_TRUE(WaitLog(parts, 60s, before + 1)) << kind << " " << id << "\n" << Tail(a.agent->Text());
    auto r = Log(parts);
    return r.size() > before ? r.back() : std::string();
  }
  // The next transfers of the download server stop after so many bytes.
  void CutAfter(size_t bytes, int transfers = 1) {
    server_->Send("{\"cmd\": \"set\", \"fault\": \"stop-after:" + std::to_string(bytes) +
                  "\", \"fault_count\": " + std::to_string(transfers) + "}");
  }
  void NoCut() { server_->Send("{\"cmd\": \"set\", \"fault\": null}"); }
};

// XML padded (by a comment before the root) to at least n bytes.
std::string Padded(const std::string& xml, size_t n) {
  std::string body = xml;
  std::string decl;
  if (body.rfind("<?xml", 0) == 0) {
    size_t e = body.find("?>") + 2;
    decl = body.substr(0, e);
    body = body.substr(e);
  }
  std::string pad = "<!--" + std::string(n > body.size() + decl.size() + 7 ? n - body.size() - decl.size() - 7 : 0, 'p') + "-->";
  return decl + pad + body;
}

// Names in a folder that are not the given file: temporaries left behind.
std::vector<std::string> Others(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

const double kCuts[] = {0.10, 0.50, 0.99};

// One file on screen (a layout or a text layout) fetched whole, then fetched again in a
// new version cut off at 10 %, 50 % and 99 %: the complete old file stays in place, nothing
// is left beside it, and the player is told nothing new. A complete one then replaces it.
struct ReDownload {
  std::string kind, id, file, v1, v2;
};

class AgentReDownloadTest : public AgentDownloadTest {
 protected:
  void Check(AgentPc& a, const ReDownload& c) {
    fs::path served = files_ / c.id / c.file;
    fs::path local = a.Contents() / c.id / c.file;
    WriteText(served, c.v1);
    EXPECT_NE(UpdateOnce(a, c.kind, c.id, c.file).find("[\"Status\", \"Ok\"]"), std::string::npos);
    ASSERT_EQ(ReadAll(local), c.v1);
    ASSERT_TRUE(WaitFor([&] { return PlaysOf(a, c.id) == 1; }, 20s)) << a.peer->Text();

    WriteText(served, c.v2);
    for (double cut : kCuts) {
      size_t bytes = static_cast<size_t>(static_cast<double>(c.v2.size()) * cut);
      CutAfter(bytes);
      std::string r = UpdateOnce(a, c.kind, c.id, c.file);
      EXPECT_NE(r.find("[\"Status\", \"Error\"]"), std::string::npos) << c.kind << " " << cut << "\n" << r;
      EXPECT_EQ(ReadAll(local), c.v1) << c.kind << " cut at " << bytes << " of " << c.v2.size();
      EXPECT_TRUE(Others(local.parent_path(), c.file).empty()) << c.kind << " " << cut;
      EXPECT_EQ(PlaysOf(a, c.id), 1u) << c.kind << " " << cut;
    }
    NoCut();
    EXPECT_NE(UpdateOnce(a, c.kind, c.id, c.file).find("[\"Status\", \"Ok\"]"), std::string::npos);
    EXPECT_EQ(ReadAll(local), c.v2) << c.kind;
    EXPECT_TRUE(WaitFor([&] { return PlaysOf(a, c.id) == 2; }, 20s)) << a.peer->Text();
  }
};

TEST_F(AgentReDownloadTest, CutOffReDownloadOfTheLayoutOnScreenKeepsTheOldFile) {
  AgentPc& a = StartAgent(1);
  const std::string media = Guid(0x51);
  WriteBytes(files_ / media / "m.bin", 3000, 51);
  Check(a, {"contents", Guid(0x50), "wall.tll", Layout({{media, "x\\m.bin"}}),
            Padded(Layout({{media, "x\\m.bin"}}), 40000)});
}

TEST_F(AgentReDownloadTest, CutOffReDownloadOfTheTextLayoutOnScreenKeepsTheOldFile) {
  AgentPc& a = StartAgent(1);
  Check(a, {"text", Guid(0x52), "news.tlx", "<tlx><messagefiles/></tlx>",
            Padded("<tlx><name>second</name><messagefiles/></tlx>", 40000)});
}

// The same for a schedule: the schedule file cut off, then the layout it lists (the one
// on screen) cut off. A schedule update that brings the same layout again leaves the file
// on screen as it is.
TEST_F(AgentDownloadTest, CutOffReDownloadOfAScheduleOrItsLayoutKeepsTheOldFiles) {
  AgentPc& a = StartAgent(1);
  const std::string sch = Guid(0x60), lay = Guid(0x61);
  const std::string schV1 = "<schedule><frame_schedule><content><file><id>" + lay +
                            "</id><name>day.tll</name></file></content></frame_schedule></schedule>";
  const std::string schV2 = Padded("<schedule><frame_schedule><content><file><id>" + lay +
                                       "</id><name>day.tll</name></file></content><content><file><id>" + lay +
                                       "</id><name>day.tll</name></file></content></frame_schedule></schedule>",
                                   20000);
  const std::string layV1 = "<TLL><FileItems/><MonitorMap><Monitor><MapID>VM042</MapID><ID>MON-7</ID></Monitor>"
                            "</MonitorMap><Scenes><Scene><Screen><ID>MON-7</ID><McID>MC-1</McID></Screen></Scene>"
                            "</Scenes><MediaContents id=\"MC-1\"></MediaContents></TLL>";
  const std::string layV2 = Padded(layV1, 40000);
  fs::path localSch = a.Repository() / "schedule" / sch / "Schedule.sch";
  fs::path localLay = a.Contents() / lay / "day.tll";
  WriteText(files_ / sch / "Schedule.sch", schV1);
  WriteText(files_ / lay / "day.tll", layV1);
  EXPECT_NE(UpdateOnce(a, "schedule", sch, "Schedule.sch").find("[\"Status\", \"Ok\"]"), std::string::npos);
  ASSERT_EQ(ReadAll(localSch), schV1);
  ASSERT_EQ(ReadAll(localLay), layV1);

  // The schedule file itself.
  WriteText(files_ / sch / "Schedule.sch", schV2);
  for (double cut : kCuts) {
    CutAfter(static_cast<size_t>(static_cast<double>(schV2.size()) * cut));
    std::string r = UpdateOnce(a, "schedule", sch, "Schedule.sch");
    EXPECT_NE(r.find("[\"Status\", \"Error\"]"), std::string::npos) << cut << "\n" << r;
    EXPECT_EQ(ReadAll(localSch), schV1) << cut;
    EXPECT_TRUE(Others(localSch.parent_path(), "Schedule.sch").empty()) << cut;
    EXPECT_EQ(ReadAll(localLay), layV1) << cut;
  }
  // The layout on screen: the (small) schedule passes whole, the layout is cut (half way
  // only: the cut itself is the download client's, covered above for every point).
  WriteText(files_ / sch / "Schedule.sch", schV1);
  WriteText(files_ / lay / "day.tll", layV2);
  for (double cut : {0.5}) {
    size_t bytes = static_cast<size_t>(static_cast<double>(layV2.size()) * cut);
    ASSERT_GT(bytes, schV1.size());
    CutAfter(bytes, 2);
    std::string r = UpdateOnce(a, "schedule", sch, "Schedule.sch");
    EXPECT_NE(r.find("[\"Status\", \"Error\"]"), std::string::npos) << cut << "\n" << r;
    EXPECT_EQ(ReadAll(localLay), layV1) << cut;
    EXPECT_TRUE(Others(localLay.parent_path(), "day.tll").empty()) << cut;
    EXPECT_EQ(ReadAll(localSch), schV1) << cut;
  }
  // The same layout again: the file on screen is left as it is, not replaced.
  NoCut();
  WriteText(files_ / lay / "day.tll", layV1);
  struct stat before {};
  ASSERT_EQ(::stat(localLay.c_str(), &before), 0);
  EXPECT_NE(UpdateOnce(a, "schedule", sch, "Schedule.sch").find("[\"Status\", \"Ok\"]"), std::string::npos);
  struct stat after {};
  ASSERT_EQ(::stat(localLay.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadAll(localLay), layV1);
}

// A contents update of the layout on screen on a full disk: room is made only from what
// nothing shows. The layout's media, and the text layout on screen with its message file
// and that file's background picture, stay although they are the oldest folders; the new
// version whose file does not fit does not replace the layout on screen.
TEST_F(AgentDownloadTest, FullDiskKeepsEveryFileOfTheLayoutAndTextLayoutOnScreen) {
  const std::string playing = Guid(0x70), media = Guid(0x71), text = Guid(0x72), msg = Guid(0x73), bg = Guid(0x74),
                    old = Guid(0x75), fresh = Guid(0x76);
  const size_t KiB = 1024;
  const std::string onTll = Layout({{media, "x\\m.bin"}});
  const std::string tlx = "<tlx><messagefiles><filename id=\"" + msg + "\">d:\\m\\m1.xml</filename></messagefiles></tlx>";
  const std::string m1 = "<message><bgimage id=\"" + bg + "\">d:\\img\\bg.png</bgimage></message>";
  fs::path contents;
  AgentPc& a = StartAgent(1, [&](AgentPc& pc) {
    contents = pc.Contents();
    fs::create_directories(contents);
    ASSERT_EQ(Sh("mount -t tmpfs -o size=4m tilora-test '" + contents.string() + "' 2>&1; echo $?"), "0\n");
    mounts_.push_back(contents);
    WriteText(contents / playing / "on.tll", onTll);
    WriteBytes(contents / media / "m.bin", 1024 * KiB, 71);
    WriteText(contents / text / "t.tlx", tlx);
    WriteText(contents / msg / "m1.xml", m1);
    WriteBytes(contents / bg / "bg.png", 512 * KiB, 74);
    WriteBytes(contents / old / "o.bin", 512 * KiB, 75);
    // What is on screen is the oldest of all.
    const auto now = fs::file_time_type::clock::now();
    int age = 8000;
    for (const std::string& id : {media, bg, msg, text, playing, old})
      fs::last_write_time(contents / id, now - std::chrono::seconds(age -= 1000));
    ::setenv("TILORA_ROOT", pc.pc->DataRoot().c_str(), 1);
    CConfigManager cm;
    ASSERT_TRUE(cm.OpenDirectly("tilora.cfg", (pc.base / "config").string()));
    ASSERT_TRUE(cm.Write("latestcontent", "id", playing));
    ASSERT_TRUE(cm.Write("latestcontent", "filename", "on.tll"));
    ASSERT_TRUE(cm.Write("latestmessage", "id", text));
    ASSERT_TRUE(cm.Write("latestmessage", "filename", "t.tlx"));
    ASSERT_TRUE(cm.Save());
    cm.Close();
    if (!oldRoot_.empty()) ::setenv("TILORA_ROOT", oldRoot_.c_str(), 1);
  });
  // The agent hands its player the layout on screen at start; the failed update adds nothing.
  ASSERT_TRUE(WaitFor([&] { return PlaysOf(a, playing) == 1; }, 30s)) << Tail(a.agent->Text());
  // The new version of the layout on screen needs a file larger than the disk can hold.
  WriteText(files_ / playing / "on.tll", Layout({{media, "x\\m.bin"}, {fresh, "x\\big.bin"}}));
  WriteBytes(files_ / fresh / "big.bin", 3 * 1024 * KiB, 76);
  std::string r = UpdateOnce(a, "contents", playing, "on.tll");
  EXPECT_NE(r.find("[\"Status\", \"Error\"]"), std::string::npos) << r;

  EXPECT_EQ(ReadAll(contents / media / "m.bin").size(), 1024 * KiB);
  EXPECT_EQ(ReadAll(contents / text / "t.tlx"), tlx);
  EXPECT_EQ(ReadAll(contents / msg / "m1.xml"), m1);
  EXPECT_EQ(ReadAll(contents / bg / "bg.png").size(), 512 * KiB);
  // The layout on screen stays the version whose files are all there.
  EXPECT_EQ(ReadAll(contents / playing / "on.tll"), onTll);
  EXPECT_EQ(PlaysOf(a, playing), 1u);
}

// A download killed part way left its temporary in a folder of what is on screen. The next
// update does not take it for content: it goes before room is made, so no old folder is
// deleted for the room it held, and it is not left for good.
TEST_F(AgentDownloadTest, AKilledDownloadsTemporaryIsNoContentAndGoesBeforeRoomIsMade) {
  const std::string playing = Guid(0x78), media = Guid(0x79), old = Guid(0x7A), fresh = Guid(0x7B),
                    small = Guid(0x7C);
  const size_t KiB = 1024;
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string part = ".dl-" + std::to_string(gone) + "-1.part";
  fs::path contents;
  AgentPc& a = StartAgent(1, [&](AgentPc& pc) {
    contents = pc.Contents();
    fs::create_directories(contents);
    ASSERT_EQ(Sh("mount -t tmpfs -o size=4m tilora-test '" + contents.string() + "' 2>&1; echo $?"), "0\n");
    mounts_.push_back(contents);
    WriteText(contents / playing / "on.tll", Layout({{media, "x\\m.bin"}}));
    WriteBytes(contents / media / "m.bin", 1024 * KiB, 79);
    WriteBytes(contents / media / part, 1536 * KiB, 80);
    WriteBytes(contents / old / "o.bin", 1024 * KiB, 81);
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(contents / old, now - std::chrono::seconds(5000));
    ::setenv("TILORA_ROOT", pc.pc->DataRoot().c_str(), 1);
    CConfigManager cm;
    ASSERT_TRUE(cm.OpenDirectly("tilora.cfg", (pc.base / "config").string()));
    ASSERT_TRUE(cm.Write("latestcontent", "id", playing));
    ASSERT_TRUE(cm.Write("latestcontent", "filename", "on.tll"));
    ASSERT_TRUE(cm.Save());
    cm.Close();
    if (!oldRoot_.empty()) ::setenv("TILORA_ROOT", oldRoot_.c_str(), 1);
  });
  // Without the temporary 2 MiB are free, more than the 1 MiB of old content.
  WriteText(files_ / fresh / "new.tll", Layout({{small, "x\\s.bin"}}));
  WriteBytes(files_ / small / "s.bin", 16 * KiB, 0x7C);
  std::string r = UpdateOnce(a, "contents", fresh, "new.tll");
  EXPECT_NE(r.find("[\"Status\", \"Ok\"]"), std::string::npos) << r;
  EXPECT_FALSE(fs::exists(contents / media / part));
  EXPECT_EQ(ReadAll(contents / old / "o.bin").size(), 1024 * KiB) << Tail(a.agent->Text());
  EXPECT_EQ(ReadAll(contents / media / "m.bin").size(), 1024 * KiB);
  EXPECT_EQ(ReadAll(contents / small / "s.bin").size(), 16 * KiB);
}

}  // namespace

namespace {

// A server that sends its next request the moment it has the last one's report (while its
// answer to the report is still on its way) gets it taken: the agent counts its update as
// ended before it reports it.
TEST_F(AgentDownloadTest, ARequestSentTheMomentTheReportArrivesIsTaken) {
  AgentPc& a = StartAgent(1);
  server_->Send("{\"cmd\": \"set\", \"report_delay\": 3}");
  for (unsigned n = 0; n < 3; ++n) {
    const std::string id = Guid(0x70 + n);
    WriteText(files_ / id / "news.tlx", "<tlx><name>n" + std::to_string(n) + "</name><messagefiles/></tlx>");
    EXPECT_NE(UpdateOnce(a, "text", id, "news.tlx").find("[\"Status\", \"Ok\"]"), std::string::npos) << "update " << n;
    if (HasFailure()) break;
  }
}

}  // namespace
