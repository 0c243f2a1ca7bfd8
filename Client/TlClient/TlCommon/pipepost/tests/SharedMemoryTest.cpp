/*
 * Checks a shared block's size limits, its access and above all the life of its name. Each
 * SharedMemory that has the block open holds a shared lock on it, and Close removes the name only
 * when it can turn that lock into an exclusive one. A second program, driven line by line over
 * pipes, acts as the other holder, so that closing and sudden death can be tried in different
 * orders. Peek and NameExists look at the block from outside and take no lock, so they don't count
 * as holders.
 */
#include <pipepost/SharedMemory.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string prefix = "shm" + std::to_string(getpid());
    // Set before a holder is spawned, since the holder gets this environment and both programs
    // must run with the same prefix.
    setenv("TILORA_BUS_PREFIX", prefix.c_str(), 1);
  }
};

// What another program sees of the block.
std::vector<char> Peek(const std::string& name, size_t n) {
  int fd = shm_open(SharedMemory::SystemName(name).c_str(), O_RDONLY, 0);
  if (fd < 0) return {};
  // n must stay within the block: touching a page past its end raises SIGBUS. The mapping outlasts
  // the descriptor, which can be closed right away.
  void* p = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return {};
  std::vector<char> out(static_cast<char*>(p), static_cast<char*>(p) + n);
  munmap(p, n);
  return out;
}

TEST_F(SharedMemoryTest, AcceptsExactlyItsSizeAndRefusesOneByteMore) {
  SharedMemory shm;
  ASSERT_TRUE(shm.Create("TiloraBlock", SharedMemory::kPageReadWrite, 4096));
  EXPECT_EQ(shm.GetSize(), 4096u);
  EXPECT_EQ(shm.GetViewAccess(), SharedMemory::kFileMapAllAccess);
  std::vector<char> data(4097);
  // The period of 251 doesn't line up with powers of two: byte 256 is 5 while byte 0 is 0, so data
  // shifted by 256 would be noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  EXPECT_EQ(shm.Write(data.data(), 4096), 0);
  EXPECT_EQ(shm.Write(data.data(), 4097), -1);
  EXPECT_EQ(shm.Write(data.data(), 0), -1);
  EXPECT_EQ(shm.Write(nullptr, 10), -1);
  auto seen = Peek("TiloraBlock", 4096);
  ASSERT_EQ(seen.size(), 4096u);
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), data.begin()));

  // A second user of the name shares the same block.
  SharedMemory other;
  // Create finds the name taken and opens the existing block. The two shared locks don't conflict,
  // even within one process, because each belongs to its own open of the block.
  ASSERT_TRUE(other.Create("TiloraBlock", SharedMemory::kPageReadWrite, 4096));
  const char hello[] = "hello";
  EXPECT_EQ(other.Write(hello, 5), 0);
  seen = Peek("TiloraBlock", 5);
  EXPECT_EQ(std::string(seen.begin(), seen.end()), "hello");
}

TEST_F(SharedMemoryTest, EmptyNameAndReadOnlyBlock) {
  SharedMemory shm;
  EXPECT_FALSE(shm.Create("", SharedMemory::kPageReadWrite, 16));
  EXPECT_EQ(shm.GetSize(), 0u);
  // The block is new, so Create may set its size even though the caller asked for read-only
  // access.
  ASSERT_TRUE(shm.Create("ReadOnly", SharedMemory::kPageReadOnly, 16));
  EXPECT_EQ(shm.GetViewAccess(), SharedMemory::kFileMapRead);
  EXPECT_EQ(shm.Write("abc", 3), -1);  // a read-only block can't be written
  shm.Close();
  EXPECT_EQ(shm.GetSize(), 0u);
  EXPECT_EQ(shm.Write("abc", 3), -1);
  // The name never becomes a path.
  EXPECT_EQ(SharedMemory::SystemName("../../etc/passwd").find(".."), std::string::npos);
  // The only slash is the leading one that SystemName adds; the one in "a/b" is gone through the
  // hashing.
  EXPECT_EQ(SharedMemory::SystemName("a/b").rfind('/'), 0u);
}

// The block as a second program holds it: sharedmemory_peer, driven line by line.
class HolderProcess {
 public:
  HolderProcess(const std::string& name, unsigned long size) {
    std::string exe = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "sharedmemory_peer").string();
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates on 0 and 1 lose the close-on-exec flag, while the original ends close in the
    // child. If the child kept the write end of its own input, it would never see that input end.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string sizeText = std::to_string(size);
    std::vector<char*> argv{exe.data(), const_cast<char*>(name.c_str()), sizeText.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~HolderProcess() {
    // End of input makes the holder leave its loop and exit. It gets 1000 waits of 10 ms, about 10
    // s, before it is killed. After Kill, pid_ is -1 and the wait is skipped.
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 1000 && !ended; ++i) {
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) usleep(10000);
      }
      if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  // The next line the holder prints, or "" after 10 s.
  std::string Line() {
    std::string line;
    // Only polls that bring nothing count towards the limit, 100 of them at 100 ms each. If the
    // output ends in the middle of a line, that part is dropped and "" returned.
    for (int waited = 0; waited < 10000;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        waited += 100;
        continue;
      }
      char c;
      if (::read(out_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line.push_back(c);
    }
    return "";
  }
  std::string Command(const std::string& cmd) {
    std::string l = cmd + "\n";
    if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
    return Line();
  }
  // Dies without closing anything.
  void Kill() {
    // SIGKILL lets no destructor run, so the holder can't remove the names; the system drops its
    // lock as it dies. Waiting for the process ensures that this has happened before the test goes
    // on.
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Keeps the destructor from waiting for, or signalling, a process id that is no longer ours.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

bool NameExists(const std::string& name) {
  int fd = shm_open(SharedMemory::SystemName(name).c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string Text(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

TEST_F(SharedMemoryTest, TheBlockOutlivesItsCreatorWhileAnotherProgramHoldsIt) {
  SharedMemory creator;
  ASSERT_TRUE(creator.Create("Outlives", SharedMemory::kPageReadWrite, 64));
  HolderProcess holder("Outlives", 64);
  // READY comes after the holder's Create, so from here both programs have their locks and the
  // creator may close.
  ASSERT_EQ(holder.Line(), "READY");
  ASSERT_EQ(creator.Write("first", 5), 0);

  creator.Close();
  // The creator's try for an exclusive lock fails against the holder's shared one, so Close leaves
  // the names alone.
  ASSERT_TRUE(NameExists("Outlives")) << "the creator took the name away from its other holder";
  EXPECT_EQ(holder.Command("write later"), "OK");
  EXPECT_EQ(Text(Peek("Outlives", 5)), "later");

  // One who comes later still meets the holder's block, and its close leaves it.
  SharedMemory late;
  ASSERT_TRUE(late.Create("Outlives", SharedMemory::kPageReadWrite, 64));
  EXPECT_EQ(late.Write("third", 5), 0);
  late.Close();
  EXPECT_TRUE(NameExists("Outlives"));
  EXPECT_EQ(holder.Command("write fourth"), "OK");
  EXPECT_EQ(Text(Peek("Outlives", 6)), "fourth");

  // The last holder's close takes the name away; the next Create starts a new block.
  EXPECT_EQ(holder.Command("close"), "OK");
  EXPECT_FALSE(NameExists("Outlives"));
  SharedMemory next;
  ASSERT_TRUE(next.Create("Outlives", SharedMemory::kPageReadWrite, 64));
  // A new block reads as zeros; "fourth" would still be there if Create had met the old one.
  EXPECT_EQ(Peek("Outlives", 6), std::vector<char>(6, 0));
}

TEST_F(SharedMemoryTest, AHolderThatDiesDoesNotKeepTheNameAlive) {
  // Here the holder makes the block and the test joins it, so it is the creator that dies.
  HolderProcess holder("Dies", 32);
  ASSERT_EQ(holder.Line(), "READY");
  SharedMemory shm;
  ASSERT_TRUE(shm.Create("Dies", SharedMemory::kPageReadWrite, 32));
  EXPECT_EQ(holder.Command("write alive"), "OK");
  holder.Kill();
  EXPECT_EQ(Text(Peek("Dies", 5)), "alive");
  // With the holder's lock gone, this is the last one: the exclusive lock succeeds and the name
  // goes.
  shm.Close();
  EXPECT_FALSE(NameExists("Dies"));
}

}  // namespace
