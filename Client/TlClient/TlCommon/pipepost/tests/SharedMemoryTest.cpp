#include <pipepost/SharedMemory.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string prefix = "shm" + std::to_string(getpid());
    setenv("TILORA_BUS_PREFIX", prefix.c_str(), 1);
  }
};

// What another program sees of the block.
std::vector<char> Peek(const std::string& name, size_t n) {
  int fd = shm_open(SharedMemory::SystemName(name).c_str(), O_RDONLY, 0);
  if (fd < 0) return {};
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
  ASSERT_TRUE(shm.Create("ReadOnly", SharedMemory::kPageReadOnly, 16));
  EXPECT_EQ(shm.GetViewAccess(), SharedMemory::kFileMapRead);
  EXPECT_EQ(shm.Write("abc", 3), -1);  // a read-only block can't be written
  shm.Close();
  EXPECT_EQ(shm.GetSize(), 0u);
  EXPECT_EQ(shm.Write("abc", 3), -1);
  // The name never becomes a path.
  EXPECT_EQ(SharedMemory::SystemName("../../etc/passwd").find(".."), std::string::npos);
  EXPECT_EQ(SharedMemory::SystemName("a/b").rfind('/'), 0u);
}

}  // namespace
