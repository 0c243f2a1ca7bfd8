/*
 * Tests that write small archives with the fixture's WriteZip, unpack them into a fresh folder
 * under /tmp and compare names, contents, modes and times with fixed expectations. The archive
 * lies next to the extraction root, not in it, so a file written one level too high shows up in
 * the listing. The time zone is pinned to UTC because DOS time stamps carry no zone and the
 * expected times are absolute seconds. Two tests go below UnpackZip: one checks the name cleaning
 * alone, the other the entry records.
 */
#include "ZipUnpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "RefreshFixture.h"

namespace fs = std::filesystem;
using namespace refreshkit;
using rktest::ZipItem;

namespace {

// A name is not resolved the way a shell would do it: everything up to and including a ".." that
// is followed by more is dropped, so "a/b/../c" gives "c" and not "a/c". Drive prefixes and
// leading separators go too, and backslashes become slashes.
TEST(CleanEntryNameTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Program\\x.dll", "Program/x.dll"},
      {"a\\..\\..\\b.txt", "b.txt"},
      {"..\\b.txt", "b.txt"},
      {"../../b.txt", "b.txt"},
      {"/etc/passwd", "etc/passwd"},
      {"\\\\server\\share\\f", "server/share/f"},
      {"C:/D:/x", "x"},
      {"dir\\sub\\y.txt", "dir/sub/y.txt"},
      {"a/b/../c", "c"},
      {"a/..\\c", "c"},
      {"x/..", "x/.."},  // cleaned as stored; refused on extraction
      {"plain.txt", "plain.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanEntryName(c.in), c.out) << c.in;
}

TEST(DosTimeTest, LocalDateAndTime) {
  // DOS stamps are read as local time, so without a fixed zone the expected number would depend on
  // the machine.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2016-05-05 08:50:48
  EXPECT_EQ(DosTimeToUnix(0x48A5, 0x4658), 1462438248);
}

// Each test gets its own temporary folder: dir holds the archives, dir/root receives the files.
// The log member collects what UnpackZip reports, one line per message.
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/rkzipXXXXXX";
    dir = ::mkdtemp(tmpl);
    root = dir / "root";
    fs::create_directories(root);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Rewrites p.zip and clears the log, so a search in the log sees only this call's messages. The
  // root is left as it is; a test that unpacks repeatedly empties it itself.
  bool Unpack(const std::vector<ZipItem>& items) {
    EXPECT_TRUE(rktest::WriteZip(dir / "p.zip", items));
    log.clear();
    return UnpackZip(dir / "p.zip", root, [this](const std::string& l) { log += l + "\n"; });
  }
  // Every file below dir, relative to dir.
  std::set<std::string> Files() {
    std::set<std::string> out;
    // Walks dir and not root, which is why p.zip is part of the expected sets and why a file that
    // landed beside root would be noticed. Folders are left out.
    for (auto& e : fs::recursive_directory_iterator(dir))
      if (!e.is_directory()) out.insert(e.path().lexically_relative(dir).string());
    return out;
  }
  fs::path dir, root;
  std::string log;
};

TEST_F(UnpackTest, NamesStayInsideTheRoot) {
  ASSERT_TRUE(Unpack({{"C:\\Program\\x.dll", "x"},
                      {"a\\..\\..\\b.txt", "b"},
                      {"..\\c.txt", "c"},
                      {"/abs.txt", "abs"},
                      {"dir\\sub\\y.txt", "y"},
                      {"refreshkitN.exe", "self"},
                      {"REFRESHKITN.EXE", "self"},
                      {"tools/refreshkitN.exe", "copy"},
                      {"empty/", "", 3, 040755u << 16}}))
      << log;
  // The top-level refreshkitN.exe is missing here in both spellings, while the one below tools/ is
  // written: only the name at the root is skipped, ignoring case, and skipping it does not fail
  // the unpack.
  EXPECT_EQ(Files(), (std::set<std::string>{"p.zip", "root/Program/x.dll", "root/b.txt", "root/c.txt", "root/abs.txt",
                                            "root/dir/sub/y.txt", "root/tools/refreshkitN.exe"}));
  // Files() lists no folders, so the folder entry needs a check of its own.
  EXPECT_TRUE(fs::is_directory(root / "empty"));
  EXPECT_EQ(rktest::ReadFile(root / "dir/sub/y.txt"), "y");
}

// One refused entry makes the whole call return false, even though a good entry comes before it in
// the archive. The link case sets the Unix file type 0120000 in the high 16 bits of the
// attributes.
TEST_F(UnpackTest, RefusedEntriesFailTheUnpack) {
  struct Case {
    const char* what;
    ZipItem item;
  } cases[] = {
      {"symbolic link", {"link", "/etc/passwd", 3, (0120777u) << 16}},
      {"dot-dot left after cleaning", {"x/..", "z"}},
      {"dot-dot at the end of a folder", {"a/b/..", "z"}},
  };
  for (const auto& c : cases) {
    // Starts each case with an empty root, so leftovers of one case cannot affect the checks of
    // the next.
    fs::remove_all(root);
    fs::create_directories(root);
    EXPECT_FALSE(Unpack({{"ok.txt", "ok"}, c.item})) << c.what;
    EXPECT_NE(log.find("refuses"), std::string::npos) << c.what << ": " << log;
    EXPECT_FALSE(fs::is_symlink(root / "link"));
    for (auto& e : fs::recursive_directory_iterator(dir))
      EXPECT_FALSE(e.is_symlink()) << e.path();
  }
}

TEST_F(UnpackTest, DamagedDataFailsTheUnpack) {
  ZipItem item{"big.txt", std::string(5000, 'q')};
  // Stored without compression, the run of q's appears literally in the archive and can be found
  // and altered there.
  item.store = true;
  ASSERT_TRUE(rktest::WriteZip(dir / "p.zip", {item}));
  std::string bytes = rktest::ReadFile(dir / "p.zip");
  // A run of 100 cannot match the file name or a header, so the changed byte lies in the entry's
  // data.
  size_t at = bytes.find(std::string(100, 'q'));
  ASSERT_NE(at, std::string::npos);
  bytes[at + 50] = 'X';  // breaks the CRC
  rktest::WriteFile(dir / "p.zip", bytes);
  // Calls UnpackZip directly, because Unpack() would write p.zip anew and undo the damage.
  EXPECT_FALSE(UnpackZip(dir / "p.zip", root, [this](const std::string& l) { log += l + "\n"; }));
  EXPECT_NE(log.find("0x5000000"), std::string::npos) << log;
  rktest::WriteFile(dir / "q.zip", "not a zip at all");
  EXPECT_FALSE(UnpackZip(dir / "q.zip", root, [this](const std::string& l) { log += l + "\n"; }));
  EXPECT_NE(log.find("Not a valid zip file : "), std::string::npos);
}

TEST_F(UnpackTest, TimesAndModes) {
  ZipItem dos{"dos.txt", "d", 0, 0x21};  // MS-DOS host: read-only and archive
  // Date in the high half, time in the low half. 0x48A5 is year 36 after 1980, month 5, day 5;
  // 0x4658 is 8 h, 50 min and 24 two-second units, so 08:50:48.
  dos.dosDate = (0x48A5u << 16) | 0x4658u;
  ZipItem exec{"run.sh", "#!/bin/sh\n", 3, (0104775u) << 16};  // set-uid and group write are dropped
  ZipItem ro{"ro.txt", "r", 3, (0100444u) << 16};
  ZipItem ut{"ut.txt", "u", 3, (0100644u) << 16};
  // Flags 3 announce two times, modification first and then access. The expected values show that
  // they take precedence over the DOS date.
  ut.extra = rktest::UtExtra(3, {1600000000, 1500000000});
  ASSERT_TRUE(Unpack({dos, exec, ro, ut})) << log;
  struct Case {
    const char* name;
    unsigned mode;
    time_t mtime;
    time_t atime;
  } cases[] = {
      {"dos.txt", 0444, 1462438248, 1462438248},
      {"run.sh", 0755, 1577880000, 1577880000},
      {"ro.txt", 0444, 1577880000, 1577880000},
      {"ut.txt", 0644, 1600000000, 1500000000},
  };
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat((root / c.name).c_str(), &st), 0) << c.name;
    // The mask keeps the set-uid, set-gid and sticky bits, so a set-uid bit left on run.sh (04775
    // stored, 0755 expected) would fail here.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(st.st_mtim.tv_sec, c.mtime) << c.name;
    EXPECT_EQ(st.st_atim.tv_sec, c.atime) << c.name;
  }
}

TEST_F(UnpackTest, EntryRecords) {
  ASSERT_TRUE(rktest::WriteZip(dir / "p.zip", {{"a\\b.txt", "12345"}, {"f/", "", 0, 0x10}}));
  auto zip = OpenZip(dir / "p.zip", root);
  ASSERT_TRUE(zip);
  ZipEntry e;
  // Index -1 asks for the archive as a whole: index then holds the number of entries, 2 here.
  ASSERT_EQ(GetZipItem(*zip, -1, e), kZrOk);
  EXPECT_EQ(e.index, 2);
  ASSERT_EQ(GetZipItem(*zip, 0, e), kZrOk);
  EXPECT_EQ(e.name, "a/b.txt");
  EXPECT_EQ(e.uncompressedSize, 5);
  EXPECT_EQ(e.attr, kAttrArchive);
  ASSERT_EQ(GetZipItem(*zip, 1, e), kZrOk);
  EXPECT_EQ(e.attr & kAttrDirectory, kAttrDirectory);
  // With two entries the valid indices are 0 and 1, so 2 is the first one refused.
  EXPECT_EQ(GetZipItem(*zip, 2, e), kZrArgs);
  EXPECT_EQ(UnzipItem(*zip, 7), kZrArgs);
  CloseZip(zip);
  // CloseZip also resets the caller's handle.
  EXPECT_FALSE(zip);
}

}  // namespace
