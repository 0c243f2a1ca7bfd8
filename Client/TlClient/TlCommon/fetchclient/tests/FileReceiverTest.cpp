/*
 * Checks the wire records byte by byte, then runs whole downloads against a reference server
 * started as a child process. Each fixture test has its own scratch folder with the server's
 * files, the local repository and the server's event log. Server faults cut, stall or misreport a
 * transfer, and the tests compare the result code, the local file and the logged protocol steps.
 * The log trails the client, so tests wait for a late line before they clear it.
 */
#include "fetchclient/FileReceiver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "DownloadServer.h"
#include "platform/LastError.h"
#include "fetchclient/FileCopyClient.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using tltest::DownloadServer;

namespace {

// Exactly the 12 characters of the node id field, so requests built with it need no padding.
constexpr const char* kNode = "001122AABBCC";

// Writes size pseudo-random bytes (fast, reproducible by seed).
void WriteRandom(const fs::path& p, uint64_t size, uint64_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::vector<uint64_t> block(8192);
  // The + 1 keeps seed 0 from giving state 0, which the xorshift steps below would never leave.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  uint64_t left = size;
  while (left > 0) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    // A block is 65536 bytes; the last write is cut so that the file gets exactly size bytes, also
    // when size is no multiple of 8.
    uint64_t n = std::min<uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares sizes first, then 1 MiB pieces, so large files need little memory. The final short read
// sets the streams' fail state but is still compared through gcount() before the loop ends. A 200
// MiB file takes 200 full reads and one empty one.
bool SameFiles(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return true;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep test programs running at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("tl_fetch_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "server");
    // Only the path is set. The folder is not created, so a test can tell from its existence
    // whether a download wrote anything.
    repo_ = dir_ / "repo";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Events() const { return dir_ / "events.txt"; }
  std::unique_ptr<DownloadServer> Server(std::vector<std::string> extra = {}) {
    auto s = std::make_unique<DownloadServer>(dir_ / "server", Events(), std::move(extra));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_GT(s->Port(), 0) << "reference server did not start";
    return s;
  }
  FileReceiver Receiver(const DownloadServer& s, int timeoutMs = 5000) {
    FileReceiver r("127.0.0.1", static_cast<unsigned short>(s.Port()));
    r.SetNetAddr(kNode);
    r.SetReceiveTimeOut(timeoutMs);
    return r;
  }
  // The local folder repeats the remote folder's name below repo_, so remote f\a.bin arrives as
  // repo/f/a.bin.
  int Get(FileReceiver& r, const std::string& folder, const std::string& file, FileType type,
          const std::atomic<bool>* cancel = nullptr) {
    return r.GetFileFromServer(folder, file, (repo_ / folder).string(), file, type, cancel);
  }
  fs::path dir_, repo_;
};

}  // namespace

TEST(DownloadWire, RequestAckAndFinBytes) {
  std::string name = FileCopyClient::RequestName(FileTypeResume, "3f2a", "clip.mp4");
  EXPECT_EQ(name, "C3f2a\\clip.mp4");
  std::vector<uint8_t> req = FileCopyClient::BuildRequest(kNode, name);
  // 28 header bytes, 14 characters of two bytes each and a two-byte terminator: 28 + 28 + 2 = 58.
  ASSERT_EQ(req.size(), 58u);
  std::string head(req.begin(), req.begin() + 28);
  // The explicit lengths 9 and 7 keep the embedded NULs, which a plain C string would stop at. The
  // parts add up to 9 + 12 + 7 = 28 bytes.
  EXPECT_EQ(head, std::string("QRTA\0MID\0", 9) + "001122AABBCC" + std::string("\0FNAME\0", 7));
  std::u16string wide = u"C3f2a\\clip.mp4";
  for (size_t i = 0; i < wide.size(); ++i) {
    EXPECT_EQ(req[28 + 2 * i], static_cast<uint8_t>(wide[i]));
    EXPECT_EQ(req[29 + 2 * i], 0);
  }
  EXPECT_EQ(req[56], 0);
  EXPECT_EQ(req[57], 0);

  // Prefixes by type; a type outside the table sends an empty name (30 bytes).
  struct Case {
    int type;
    const char* prefix;
    bool resumes;
  } cases[] = {{1, "S", false}, {2, "C", false}, {3, "C", true},  {4, "C", false}, {5, "D", true},
               {6, "R", true},  {8, "C", false}, {9, "C", false}, {7, "", true}};
  for (auto& c : cases) {
    std::string n = FileCopyClient::RequestName(static_cast<FileType>(c.type), "f", "x");
    EXPECT_EQ(n.empty() ? "" : n.substr(0, 1), c.prefix) << c.type;
    // Type 7 is no enumerator, yet it counts as resuming although its request name is empty.
    EXPECT_EQ(FileCopyClient::Resumes(static_cast<FileType>(c.type)), c.resumes) << c.type;
  }
  EXPECT_EQ(FileCopyClient::BuildRequest(kNode, "").size(), 30u);
  // A short node id is padded with zeros.
  EXPECT_EQ(FileCopyClient::BuildRequest("AB", "")[11], 0);

  // Eight different byte values make the order visible: the offset follows the nine bytes of magic
  // and "ACK" with its lowest byte, 8, first.
  std::vector<uint8_t> ack = FileCopyClient::BuildAck(0x0102030405060708ll);
  EXPECT_EQ(ack, (std::vector<uint8_t>{'Q', 'R', 'T', 'A', 0, 'A', 'C', 'K', 0, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(FileCopyClient::BuildFin(), (std::vector<uint8_t>{'Q', 'R', 'T', 'A', 0, 'F', 'I', 'N', 0}));

  int64_t size = 0;
  // The size is the eight bytes after the fifth one, read as signed, so all 0xff gives -1. The 9
  // in the fifth byte shows that only the four magic letters are compared.
  uint8_t reply[13] = {'Q', 'R', 'T', 'A', 9, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_TRUE(FileCopyClient::ParseReply(reply, 13, size));
  EXPECT_EQ(size, -1);
  reply[0] = 'X';
  EXPECT_FALSE(FileCopyClient::ParseReply(reply, 13, size));
  EXPECT_FALSE(FileCopyClient::ParseReply(reply, 4, size));
}

TEST(DownloadWire, OnlyPlainNamesBecomePaths) {
  for (const char* bad : {"", ".", "..", "..\\x", "a/b", "/etc/passwd", "C:x", "a\\b"})
    EXPECT_FALSE(FileCopyClient::IsPlainName(bad)) << bad;
  // The length 3 carries the NUL into the string; without it the name would end at "a", which is a
  // plain name.
  EXPECT_FALSE(FileCopyClient::IsPlainName(std::string("a\0b", 3)));
  // "..clip" passes because two leading dots are harmless unless they are the whole name.
  for (const char* good : {"clip.mp4", "3f2a", "..clip", "name with space.jpg"})
    EXPECT_TRUE(FileCopyClient::IsPlainName(good)) << good;
}

TEST_F(Download, ResumesAfterTheServerStoppedHalfWay) {
  const uint64_t size = 200ull << 20;
  WriteRandom(dir_ / "server" / "3f2a" / "big.bin", size, 7);
  // The server stops after 104857600 of 209715200 bytes, so the first download must fail and the
  // second has exactly half the file left to fetch.
  auto s = Server({"--fault", "stop-after:" + std::to_string(size / 2)});
  FileReceiver r = Receiver(*s);
  EXPECT_EQ(Get(r, "3f2a", "big.bin", FileTypeResume), kDownloadFailed);
  // Cut off, told apart from the reset that stands for a file the server lacks.
  EXPECT_EQ(plat::GetLastError(), plat::kWsaEconnaborted);
  uint64_t held = fs::file_size(repo_ / "3f2a" / "big.bin");
  EXPECT_EQ(held, size / 2);
  EXPECT_EQ(Get(r, "3f2a", "big.bin", FileTypeResume), kDownloadDone);
  // The resume offset sent must equal the size of the partial file; an ACK 0 would mean that the
  // first half was fetched again.
  EXPECT_TRUE(s->WaitFor("ACK " + std::to_string(held)));
  EXPECT_TRUE(s->WaitFor("FIN"));
  EXPECT_TRUE(SameFiles(repo_ / "3f2a" / "big.bin", dir_ / "server" / "3f2a" / "big.bin"));
  EXPECT_TRUE(s->Saw("REQUEST 001122AABBCC C3f2a\\big.bin"));
}

TEST_F(Download, PartialAndLocalFilesByType) {
  std::string remote(5000, 'r');
  // The repeating alphabet exposes a resume that is off by a byte: position 1000 must hold 'm', as
  // 1000 % 26 is 12.
  for (size_t i = 0; i < remote.size(); ++i) remote[i] = static_cast<char>('a' + i % 26);
  WriteText(dir_ / "server" / "f" / "a.bin", remote);
  auto s = Server();
  FileReceiver r = Receiver(*s);
  fs::path local = repo_ / "f" / "a.bin";

  // A resuming type continues a partial file from its size.
  WriteText(local, remote.substr(0, 1000));
  EXPECT_EQ(Get(r, "f", "a.bin", FileTypeResume), kDownloadDone);
  EXPECT_TRUE(s->WaitFor("ACK 1000"));
  EXPECT_EQ(ReadText(local), remote);

  // A restarting type rewrites it from the start.
  WriteText(local, std::string(1000, 'x'));
  // The 1000 'x' bytes are no prefix of the remote file, so they would show up in the result if
  // this type resumed.
  EXPECT_EQ(Get(r, "f", "a.bin", FileTypeContent), kDownloadDone);
  EXPECT_EQ(ReadText(local), remote);

  // A local file larger than the remote one is fetched again from 0.
  WriteText(local, std::string(9000, 'y'));
  EXPECT_EQ(Get(r, "f", "a.bin", FileTypeResume), kDownloadDone);
  EXPECT_EQ(ReadText(local), remote);

  // A complete file: request and end notice only, the file untouched. The server's log
  // of the three downloads so far is complete before it is cleared.
  ASSERT_TRUE(s->WaitForCount("CLOSED", 3));
  // The ACK lines of the earlier downloads would otherwise make the check for a missing ACK below
  // fail.
  fs::remove(Events());
  auto before = fs::last_write_time(local);
  EXPECT_EQ(Get(r, "f", "a.bin", FileTypeResume), kDownloadDone);
  EXPECT_TRUE(s->WaitFor("FIN"));
  EXPECT_FALSE(s->SawPrefix("ACK"));
  EXPECT_EQ(fs::last_write_time(local), before);
}

TEST_F(Download, AnEmptyRemoteFileReplacesTheLocalOne) {
  WriteText(dir_ / "server" / "f" / "empty.txt", "");
  auto s = Server();
  FileReceiver r = Receiver(*s);
  fs::path local = repo_ / "f" / "empty.txt";
  WriteText(local, "stale content");
  // With a remote size of 0 there is nothing to stream, so the stale text must go without an
  // acknowledgement being sent.
  EXPECT_EQ(Get(r, "f", "empty.txt", FileTypeContent), kDownloadDone);
  EXPECT_EQ(fs::file_size(local), 0u);
  EXPECT_FALSE(s->SawPrefix("ACK"));
  // And a missing one is created.
  fs::remove(local);
  EXPECT_EQ(Get(r, "f", "empty.txt", FileTypeResume), kDownloadDone);
  EXPECT_TRUE(fs::exists(local));
}

TEST_F(Download, UnavailableFileGivesMinusOneAndNoFile) {
  WriteText(dir_ / "server" / "f" / "a.bin", "abc");
  auto s = Server({"--fault", "minus-one"});
  FileReceiver r = Receiver(*s);
  EXPECT_EQ(Get(r, "f", "a.bin", FileTypeContent), kDownloadFailed);
  EXPECT_FALSE(fs::exists(repo_ / "f" / "a.bin"));
  // The connection is closed at once, not left open after the failure.
  EXPECT_TRUE(s->WaitFor("CLOSED", 2000));
  EXPECT_EQ(Get(r, "f", "missing.bin", FileTypeContent), kDownloadFailed);
  // A file the server lacks shows as a connection reset, while a transfer cut off part-way gives
  // kWsaEconnaborted.
  EXPECT_EQ(plat::GetLastError(), plat::kWsaEconnreset);
  EXPECT_FALSE(fs::exists(repo_ / "f" / "missing.bin"));
}

TEST_F(Download, NotEnoughDiskSpaceGivesMinusThreeBeforeAnyAck) {
  WriteText(dir_ / "server" / "f" / "a.bin", "abc");
  // Claims 2^61 bytes for a three-byte file: more than a disk has free, yet still positive as a
  // signed 64-bit size.
  auto s = Server({"--fault", "claim-size:" + std::to_string(1ll << 61)});
  FileReceiver r = Receiver(*s);
  EXPECT_EQ(Get(r, "f", "a.bin", FileTypeContent), kDownloadDiskFull);
  // Once the connection is logged as closed no ACK can follow, which gives the next check its
  // meaning.
  EXPECT_TRUE(s->WaitFor("CLOSED"));
  EXPECT_FALSE(s->SawPrefix("ACK"));
}

TEST_F(Download, CancelDuringTheTransferSendsTheEndNotice) {
  WriteRandom(dir_ / "server" / "f" / "big.bin", 8 << 20, 3);
  auto s = Server({"--fault", "stall-after:1048576"});
  // The 20-second receive limit is far above the 5 seconds allowed below, so only the cancel flag
  // can end the stalled download in time.
  FileReceiver r = Receiver(*s, 20000);
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(500));
    cancel = true;
  });
  auto t0 = steady_clock::now();
  EXPECT_EQ(Get(r, "f", "big.bin", FileTypeResume, &cancel), kDownloadCancelled);
  canceller.join();
  EXPECT_LT(steady_clock::now() - t0, seconds(5));
  EXPECT_TRUE(s->WaitFor("FIN"));
  // The partial file stays for a later resume.
  EXPECT_EQ(fs::file_size(repo_ / "f" / "big.bin"), 1048576u);

  // Set before the start: nothing is sent.
  ASSERT_TRUE(s->WaitFor("CLOSED"));
  fs::remove(Events());
  EXPECT_EQ(Get(r, "f", "big.bin", FileTypeResume, &cancel), kDownloadCancelled);
  // Leaves the server time to log a connection, had one been made.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(s->Events().empty());
}

TEST_F(Download, ServerThatClosesEarlyOrStallsGivesMinusOne) {
  WriteRandom(dir_ / "server" / "f" / "big.bin", 4 << 20, 5);
  {
    auto s = Server({"--fault", "close-early"});
    FileReceiver r = Receiver(*s, 1000);
    auto t0 = steady_clock::now();
    EXPECT_EQ(Get(r, "f", "big.bin", FileTypeContent), kDownloadFailed);
    // A closed connection has to end the download by itself, without a series of further waits.
    EXPECT_LT(steady_clock::now() - t0, seconds(3));
  }
  {
    auto s = Server({"--fault", "stall-after:65536"});
    FileReceiver r = Receiver(*s, 1000);
    auto t0 = steady_clock::now();
    EXPECT_EQ(Get(r, "f", "big.bin", FileTypeContent), kDownloadFailed);
    auto took = steady_clock::now() - t0;
    // The lower bound shows that the client really waited for its 1000 ms receive limit; 900
    // leaves room for timer slack.
    EXPECT_GE(took, milliseconds(900));
    EXPECT_LT(took, seconds(5));
    // A download from the start leaves no partial file under the name.
    EXPECT_FALSE(fs::exists(repo_ / "f" / "big.bin"));
  }
}

// A download from the start that breaks off, at any point, leaves the complete file that
// was there, and no temporary beside it; a complete one replaces it by name. The same
// bytes again leave the file in place untouched.
TEST_F(Download, ABrokenDownloadFromTheStartLeavesTheOldFileWhole) {
  const std::string old = "<layout>old and complete</layout>";
  std::string fresh(40000, 'n');
  for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = static_cast<char>('a' + (i * 7) % 26);
  WriteText(dir_ / "server" / "f" / "wall.tll", fresh);
  fs::path local = repo_ / "f" / "wall.tll";
  // Of 40000 bytes the server sends 4000, 20000, 39600 and 20000, so the break falls early, in the
  // middle and just before the end.
  const std::pair<FileType, size_t> cases[] = {{FileTypeSchedule, fresh.size() / 10},
                                               {FileTypeContent, fresh.size() / 2},
                                               {FileTypeContent8, fresh.size() * 99 / 100},
                                               {FileTypeContent9, fresh.size() / 2}};
  for (auto [type, cut] : cases) {
    {
      WriteText(local, old);
      auto s = Server({"--fault", "stop-after:" + std::to_string(cut)});
      FileReceiver r = Receiver(*s);
      EXPECT_EQ(Get(r, "f", "wall.tll", type), kDownloadFailed) << type << " " << cut;
      EXPECT_EQ(ReadText(local), old) << type << " " << cut;
      // One directory entry means that the old file is alone, with no temporary beside it.
      EXPECT_EQ(std::distance(fs::directory_iterator(local.parent_path()), fs::directory_iterator()), 1)
          << type << " " << cut;
    }
  }
  // A resuming type whose local file is larger than the remote one starts again from 0:
  // that too goes through a temporary.
  std::string big(60000, 'b');
  WriteText(local, big);
  {
    // The local 60000 bytes exceed the remote 40000. Writing in place would have destroyed them by
    // the time the server stops at 20000.
    auto s = Server({"--fault", "stop-after:20000"});
    FileReceiver r = Receiver(*s);
    EXPECT_EQ(Get(r, "f", "wall.tll", FileTypeResume), kDownloadFailed);
    EXPECT_EQ(ReadText(local), big);
  }
  auto s = Server();
  FileReceiver r = Receiver(*s);
  WriteText(local, old);
  struct stat before {};
  ASSERT_EQ(::stat(local.c_str(), &before), 0);
  EXPECT_EQ(Get(r, "f", "wall.tll", FileTypeContent), kDownloadDone);
  EXPECT_EQ(ReadText(local), fresh);
  struct stat after {};
  ASSERT_EQ(::stat(local.c_str(), &after), 0);
  // A new inode shows that another file took the name by rename; rewriting the old file in place
  // would have kept its inode.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(Get(r, "f", "wall.tll", FileTypeContent), kDownloadDone);
  struct stat again {};
  ASSERT_EQ(::stat(local.c_str(), &again), 0);
  // The same inode as before: identical content does not lead to another replacement.
  EXPECT_EQ(again.st_ino, after.st_ino);
  EXPECT_EQ(std::distance(fs::directory_iterator(local.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Download, NamesWithSeparatorsOrParentStepsAreRefusedBeforeAnythingIsWritten) {
  auto s = Server();
  FileReceiver r = Receiver(*s);
  struct Case {
    const char* folder;
    const char* file;
  } cases[] = {{"f", "..\\evil.txt"}, {"f", "a/b.txt"}, {"f", "/etc/passwd"}, {"..", "x.txt"},
               {"f", "C:x.txt"},     {"a\\..", "x"},   {"f", ""}};
  for (auto& c : cases) {
    // The local folder is repo_ itself, so "..\evil.txt", if it were followed, would land in dir_,
    // where it is looked for below.
    EXPECT_EQ(r.GetFileFromServer(c.folder, c.file, repo_.string(), c.file, FileTypeContent, nullptr),
              kDownloadFailed)
        << c.folder << " " << c.file;
  }
  // The refusal comes before the local folder is created and before any request reaches the
  // server.
  EXPECT_FALSE(fs::exists(repo_));
  EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
  EXPECT_TRUE(s->Events().empty());
}

TEST_F(Download, PortsAndDefaultServer) {
  WriteText(dir_ / "server" / "f" / "a.bin", "hello");
  auto s = Server();
  FileReceiver r = Receiver(*s);
  r.SetServerPort(1000);  // refused: the earlier port stays
  EXPECT_EQ(Get(r, "f", "a.bin", FileTypeContent), kDownloadDone);

  // Never configured: "localhost" port 50005.
  DownloadServer fixed(dir_ / "server", dir_ / "events50005.txt", {}, FileCopyClient::kDefaultPort);
  // Port() stays 0 when the server prints no port line, as when it cannot bind; the test is then
  // skipped, not failed.
  if (fixed.Port() != FileCopyClient::kDefaultPort) GTEST_SKIP() << "port 50005 is taken on this machine";
  FileReceiver plain;
  plain.SetNetAddr(kNode);
  // Without this the copy from the first download would satisfy the content check even if nothing
  // were fetched.
  fs::remove(repo_ / "f" / "a.bin");
  EXPECT_EQ(Get(plain, "f", "a.bin", FileTypeContent), kDownloadDone);
  EXPECT_EQ(ReadText(repo_ / "f" / "a.bin"), "hello");
}
