// The contents updater's pieces inside the test process: the download-sync table, the
// file-list readers, folder deletion and the error texts of the result report.
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../TlCommon/fetchclient/tests/DownloadServer.h"
#include "ContentsUpdater.h"
#include "DownloadStateChecker.h"

namespace fs = std::filesystem;

namespace {

// Checks the updater from its smallest pieces up to whole downloads. Raw packets are fed to the
// sync table, where type 0x81 announces a start and 0x82 a completion, and the table is asked
// whether it still waits for a PC. The file-list readers, folder deletion and error texts work on
// small files written below a temporary folder. The last test runs complete updates against a
// local download server, using a subclass that goes straight to the download step.
std::array<uint8_t, kSyncPacketSize> Packet(uint8_t type, uint16_t wall, uint32_t address) {
  return BuildDownloadSyncPacket(type, wall, address);
}

// The sender's address and port are the same for each packet, so the tests tell PCs apart by the
// address inside the packet alone.
bool Feed(DownloadStateChecker& c, std::vector<uint8_t> data) {
  return c.ServiceHandler(data.data(), static_cast<int>(data.size()), "10.0.0.9", 20005);
}
// Copies the fixed-size packet into a vector, the form the tests can shorten or lengthen.
bool Feed(DownloadStateChecker& c, const std::array<uint8_t, kSyncPacketSize>& p) {
  return Feed(c, std::vector<uint8_t>(p.begin(), p.end()));
}

TEST(DownloadSyncTable, StartsCompletionsAndWhatIsIgnored) {
  DownloadStateChecker c;
  c.SetWallID(7);
  EXPECT_TRUE(c.IsDownloadFinished());  // nobody announced a start
  const uint32_t a = 0x0A00000Bu, b = 0x0A00000Cu;
  EXPECT_FALSE(Feed(c, Packet(0x81, 7, a)));
  EXPECT_FALSE(c.IsDownloadFinished());

  // None of these completes a: wrong lengths, no sync type, another wall, a stranger.
  auto done = Packet(0x82, 7, a);
  // One byte less and one byte more than kSyncPacketSize: the handler has to insist on the exact
  // length.
  std::vector<uint8_t> shortOne(done.begin(), done.end() - 1), longOne(done.begin(), done.end());
  longOne.push_back(0);
  auto plain = done;
  // This is 0x82 without its high bit, so the rest of the packet is a valid completion of a.
  plain[0] = 0x02;
  for (const std::vector<uint8_t>& bad :
       {shortOne, longOne, std::vector<uint8_t>(plain.begin(), plain.end()),
        [&] { auto p = Packet(0x82, 8, a); return std::vector<uint8_t>(p.begin(), p.end()); }(),
        [&] { auto p = Packet(0x82, 7, b); return std::vector<uint8_t>(p.begin(), p.end()); }()})
    Feed(c, bad);
  EXPECT_FALSE(c.IsDownloadFinished());
  // The untouched packet completes a, which shows that the rejected variants failed because of
  // their one change.
  Feed(c, done);
  EXPECT_TRUE(c.IsDownloadFinished());

  // A start of another wall or a malformed one registers nobody.
  Feed(c, Packet(0x81, 9, b));
  auto bad = Packet(0x81, 7, b);
  Feed(c, std::vector<uint8_t>(bad.begin(), bad.end() - 1));
  EXPECT_TRUE(c.IsDownloadFinished());

  // A second start of a registered PC takes an entry of its own that is never marked.
  Feed(c, Packet(0x81, 7, a));
  // The entry of a that was completed earlier is matched again, so the newer one stays open and
  // the table remains unfinished.
  Feed(c, Packet(0x82, 7, a));
  EXPECT_FALSE(c.IsDownloadFinished());
}

TEST(DownloadSyncTable, AFullTableDropsFurtherStarts) {
  // No wall ID is set here, so the packets carry wall 0.
  DownloadStateChecker c;
  // Addresses run from 1 to 257 for a table of 256. The next loop completes 1 to 256, so a stored
  // 257th would keep the table unfinished.
  for (uint32_t i = 1; i <= DownloadStateChecker::kPeers + 1; ++i) Feed(c, Packet(0x81, 0, i));
  for (uint32_t i = 1; i <= DownloadStateChecker::kPeers; ++i) Feed(c, Packet(0x82, 0, i));
  // The 257th never completes and is not waited for.
  EXPECT_TRUE(c.IsDownloadFinished());
}

// Gives each test an empty folder with a contents subfolder and an updater pointed at it. The
// download test uses the folder but sets up updaters of its own.
class UpdaterFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test programs that run side by side apart, and the removal clears
    // what an earlier process with the same number left.
    dir_ = fs::temp_directory_path() / ("tl-updater-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "contents");
    const uint8_t node[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(u_.SetUpdateInfo(dir_.string(), (dir_ / "contents").string(), node, "10.0.0.2", "10.0.0.1", 51002,
                                 51005, 20005, 0, false, 10000, 180000));
    ContentsUpdater::Pacing fast;
    fast = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    u_.SetPacing(fast);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates the parent folders, replaces an existing file and returns the full path, which can go
  // straight to the readers.
  std::string Write(const fs::path& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
    return (dir_ / rel).string();
  }
  fs::path dir_;
  ContentsUpdater u_;
};

TEST_F(UpdaterFiles, LayoutAndTextLayoutLists) {
  std::vector<ContentFileItem> list;
  // Two of the four items count: the second has no FileID and the third no name. The list element
  // is found although it is in lower case and below Body, and the folder part of C:\x\one.mp4 is
  // dropped.
  std::string tll = Write("a.tll",
                          "<TLL><Body><fileitems><FileItem FileID=\"F1\">C:\\x\\one.mp4</FileItem>"
                          "<FileItem>C:\\x\\noid.mp4</FileItem><FileItem FileID=\"F2\"></FileItem>"
                          "<FileItem FileID=\"F1\">two.mp4</FileItem></fileitems></Body></TLL>");
  ASSERT_EQ(u_.GetFileItems(list, tll, UPDATE_CONTENTS), 2);
  EXPECT_EQ(list[0].id, "F1");
  EXPECT_EQ(list[0].fileName, "one.mp4");
  EXPECT_EQ(list[1].fileName, "two.mp4");  // a repeated id stays in the list

  list.clear();
  // A readable layout without a file list gives 0, while broken XML or a missing file gives -1, so
  // callers can tell nothing to fetch from a failure.
  EXPECT_EQ(u_.GetFileItems(list, Write("live.tll", "<TLL><Scene/></TLL>"), UPDATE_CONTENTS), 0);
  EXPECT_EQ(u_.GetFileItems(list, Write("bad.tll", "<TLL><unclosed></TLL>"), UPDATE_CONTENTS), -1);
  EXPECT_EQ(u_.GetFileItems(list, (dir_ / "none.tll").string(), UPDATE_CONTENTS), -1);

  // A text layout: message files, then the background pictures of those already on disk.
  Write("contents/M1/m1.xml", "<msg><bgimage id=\"B1\">d:\\i\\bg.png</bgimage></msg>");
  Write("contents/M2/m2.xml", "<msg><text>no picture</text></msg>");
  // Gives four entries: the three message files, then B1 out of m1.xml. M2 holds no picture, and
  // M3 is not on disk, so it is listed itself but adds no picture.
  std::string tlx = Write("n.tlx",
                          "<tlx><messagefiles><filename id=\"M1\">m1.xml</filename><filename id=\"M2\">m2.xml"
                          "</filename><filename id=\"M3\">absent.xml</filename></messagefiles></tlx>");
  ASSERT_EQ(u_.GetFileItems(list, tlx, UPDATE_TEXT), 4);
  EXPECT_EQ(list[3].id, "B1");
  EXPECT_EQ(list[3].fileName, "bg.png");
}

TEST_F(UpdaterFiles, ScheduleListsAndThisPcsMedia) {
  std::vector<ContentFileItem> layouts;
  // The first file is taken as written, the second has an empty id and name and gets the default
  // layout, and the content without a file adds nothing, which makes two.
  std::string sch = Write("s.sch",
                          "<s><frame_schedule><content><file><id>L1</id><name>a\\b.tll</name></file></content>"
                          "<content><file><id/><name/></file></content><content/></frame_schedule></s>");
  ASSERT_EQ(u_.GetContentsOfSchedule(layouts, sch), 2);
  EXPECT_EQ(layouts[0].fileName, "a\\b.tll");  // taken whole
  EXPECT_EQ(layouts[1].id, "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(layouts[1].fileName, "default.tll");
  layouts.clear();
  // A schedule without contents counts as a failure, unlike a layout without a file list, which
  // gives 0.
  EXPECT_EQ(u_.GetContentsOfSchedule(layouts, Write("m.sch", "<s><frame_schedule/></s>")), -1);

  u_.SetVmID("VM001");
  // The path to follow is VM001 to monitor M1, to its screen's McID C1, to MediaContents C1. Both
  // vm001 and c1 differ in case and do not match, and C2 belongs to monitor M2. Inside C1 the pc
  // screen source and the one without a FileID are left out, so F1 remains.
  std::string tll = Write(
      "l.tll",
      "<TLL><FileItems/><MonitorMap><Monitor><MapID>vm001</MapID><ID>X</ID></Monitor><Monitor><MapID>VM001</MapID>"
      "<ID>M1</ID></Monitor></MonitorMap><Scene><Screen><ID>M1</ID><McID>C1</McID></Screen><Screen><ID>M2</ID>"
      "<McID>C2</McID></Screen></Scene><MediaContents id=\"C1\"><MediaSource type=\"Video\"><FileName FileID=\"F1\">"
      "x\\f1.mp4</FileName></MediaSource><MediaSource type=\"pc screen\"><FileName FileID=\"F9\">s</FileName>"
      "</MediaSource><MediaSource><FileName>nofileid.mp4</FileName></MediaSource></MediaContents>"
      "<MediaContents id=\"c1\"><MediaSource><FileName FileID=\"F3\">case.mp4</FileName></MediaSource>"
      "</MediaContents><MediaContents id=\"C2\"><MediaSource><FileName FileID=\"F2\">f2.mp4</FileName>"
      "</MediaSource></MediaContents></TLL>");
  std::vector<ContentFileItem> media;
  ASSERT_EQ(u_.GetFileItemsForSchedule(tll, media), 1);
  // The monitor ID is kept in the updater as a side effect of reading the list.
  EXPECT_EQ(u_.GetMonitorId(), "M1");
  EXPECT_EQ(media[0].id, "F1");
  EXPECT_EQ(media[0].fileName, "f1.mp4");
  media.clear();
  EXPECT_EQ(u_.GetFileItemsForSchedule(Write("nomap.tll", "<TLL><FileItems/></TLL>"), media), -1);
}

TEST_F(UpdaterFiles, DeletionKeepsWhatItMustAndDescriptions) {
  // Names of 36 characters have the length of a GUID in text form, like the content IDs used
  // elsewhere.
  const std::string a(36, 'a'), b(36, 'b');
  Write("contents/" + a + "/f.bin", "x");
  Write("contents/" + b + "/sub/f.bin", "x");
  Write("contents/short/f.bin", "x");
  std::vector<LocalContentInfo> list;
  ASSERT_EQ(u_.MakeDeletingList(list, static_cast<UpdateKind>(3), {{b, ""}}), 2);
  // The path would lead to the existing folder a, but a name with path parts is refused, and a
  // must still be there for the deletion below.
  EXPECT_FALSE(u_.DeleteContentFolder("../contents/" + a, static_cast<UpdateKind>(3)));
  EXPECT_FALSE(u_.DeleteContentFolder(b, static_cast<UpdateKind>(3)));  // holds a subfolder
  EXPECT_TRUE(u_.DeleteContentFolder(a, static_cast<UpdateKind>(3)));
  EXPECT_FALSE(fs::exists(dir_ / "contents" / a));
  EXPECT_TRUE(fs::exists(dir_ / "contents" / b / "sub" / "f.bin"));

  std::string text;
  // With no download error set yet, there is nothing to describe.
  EXPECT_FALSE(u_.GetErrorDescription(text));
  // Each text repeats the code and ends in a newline. 112 stands for a full disk here, which is
  // not what errno 112 means on Linux, so the code cannot simply be handed to the system's error
  // texts.
  const std::pair<uint32_t, const char*> cases[] = {
      {10054, "Error Code [10054|File not found.]\n"},
      {10053, "Error Code [10053|Download cut off: the connection ended before the whole file came.]\n"},
      {10060, "Error Code [10060|No response from file-server.]\n"},
      {10061, "Error Code [10061|Connection refused. Check network environment.]\n"},
      {112, "Error Code [112|No space left on device]\n"}};
  for (const auto& [code, want] : cases) {
    u_.SetLastDownloadError(code);
    ASSERT_TRUE(u_.GetErrorDescription(text));
    EXPECT_EQ(text, want);
  }
  // No update runs: a cancel is refused at once and leaves no flag behind.
  EXPECT_FALSE(u_.RequestCancel(UPDATE_CONTENTS, ""));
  // A flag left set could cancel the next update although nobody asked for that.
  EXPECT_FALSE(u_.CancelFlag().load());
}

// An updater whose exchange is left out: the named file goes straight to the downloads.
class DownloadOnlyUpdater : public ContentsUpdater {
 public:
  // Both must be set before Update is called, since UpdateFiles takes the layout to fetch from
  // them.
  std::string fileId, fileName;
  // Atomic because one test runs the update on another thread. The start value -100 shows that
  // UpdateFiles has not stored a result yet.
  std::atomic<int> result{-100};

 protected:
  // Update reaches this override, so its own return value follows the download result: true for
  // DOWNLOAD_DONE, false for a cancel or a failure.
  bool UpdateFiles(UpdateKind kind, const std::string&) override {
    result = DownloadContentsFiles(fileName, fileId, kind);
    return result == DOWNLOAD_DONE;
  }
};

TEST_F(UpdaterFiles, ParallelDownloadsCancelAndAMissingFile) {
  // 60 files (more than the 50 workers), one listed twice.
  std::string layout = "<TLL><FileItems>";
  for (int i = 0; i < 60; ++i) {
    std::string id = "F" + std::to_string(i);
    // Each file has a size of its own, 20000 to 20059 bytes, so two files mixed up by parallel
    // workers show in the size check.
    Write("server/" + id + "/f.bin", std::string(20000 + i, static_cast<char>('a' + i % 26)));
    layout += "<FileItem FileID=\"" + id + "\">f.bin</FileItem>";
  }
  // The extra item names f7 where the list already has F7. IDs are compared without regard to
  // case, so the file is fetched once.
  Write("server/L1/l.tll", layout + "<FileItem FileID=\"f7\">f.bin</FileItem></FileItems></TLL>");
  Write("server/L2/slow.tll", "<TLL><FileItems><FileItem FileID=\"S\">s.bin</FileItem></FileItems></TLL>");
  Write("server/S/s.bin", std::string(1 << 20, 's'));
  Write("server/L3/miss.tll", "<TLL><FileItems><FileItem FileID=\"F1\">f.bin</FileItem><FileItem FileID=\"G\">"
                              "gone.bin</FileItem></FileItems></TLL>");
  // Prepares an updater and does not start it; each block calls Update itself. The port comes from
  // the running server, so the server has to exist first.
  auto run = [&](tltest::DownloadServer& server, const std::string& id, const std::string& name,
                 DownloadOnlyUpdater& u) {
    const uint8_t node[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(u.SetUpdateInfo(dir_.string(), (dir_ / "contents").string(), node, "127.0.0.1", "127.0.0.1", 51002,
                                server.Port(), 20005, 0, false, 10000, 180000));
    u.SetPacing(ContentsUpdater::Pacing{0, 0, 0, 0, 0, 0, 0, 0, 0});
    u.fileId = id;
    u.fileName = name;
  };

  {
    tltest::DownloadServer server(dir_ / "server", dir_ / "events1");
    DownloadOnlyUpdater u;
    run(server, "L1", "l.tll", u);
    EXPECT_TRUE(u.Update(UPDATE_CONTENTS, ""));
    EXPECT_EQ(u.result.load(), DOWNLOAD_DONE);
    size_t requests = 0;
    for (const std::string& e : server.Events()) requests += e.rfind("REQUEST", 0) == 0;
    // One request for the layout and 60 for the files; the repeated f7 adds none.
    EXPECT_EQ(requests, 61u);
    for (int i = 0; i < 60; ++i)
      EXPECT_EQ(fs::file_size(dir_ / "contents" / ("F" + std::to_string(i)) / "f.bin"), 20000u + i);
  }
  {
    // A cancel while a slow file comes in is taken by the running update.
    tltest::DownloadServer server(dir_ / "server", dir_ / "events2", {"--rate", "65536"});
    DownloadOnlyUpdater u;
    run(server, "L2", "slow.tll", u);
    std::thread t([&] { u.Update(UPDATE_CONTENTS, ""); });
    // The layout is fetched before s.bin, hence the wait for two. At 65536 bytes a second the 1
    // MiB file needs about 16 seconds, which leaves time to cancel it midway.
    EXPECT_TRUE(server.WaitForCount("ACK 0", 2, 20000));
    EXPECT_TRUE(u.RequestCancel(UPDATE_CONTENTS, ""));
    // The update must have ended before its result and the flag are read.
    t.join();
    EXPECT_EQ(u.result.load(), DOWNLOAD_CANCELLED);
    // The update that took the cancel also clears the flag, so a later one starts without it.
    EXPECT_FALSE(u.CancelFlag().load());
    // The part received so far stays on disk; file_size would throw if the file were gone.
    EXPECT_LT(fs::file_size(dir_ / "contents" / "S" / "s.bin"), 1u << 20);
  }
  {
    tltest::DownloadServer server(dir_ / "server", dir_ / "events3");
    DownloadOnlyUpdater u;
    run(server, "L3", "miss.tll", u);
    // F1 can be fetched, but one missing file is enough to fail the whole update, and its code
    // 10054 is kept as the last error.
    EXPECT_FALSE(u.Update(UPDATE_CONTENTS, ""));
    EXPECT_EQ(u.result.load(), DOWNLOAD_FAILED);
    EXPECT_EQ(u.GetLastDownloadError(), 10054u);
  }
}

}  // namespace
