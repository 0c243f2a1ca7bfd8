#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/FileWrite.h"

using namespace plat;

namespace {

// A pipe takes far less than this at once, so the write is cut into many short ones.
TEST(FileWriteTest, WritesEveryByteThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 251);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  bool ok = WriteAll(fds[1], data);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, data);
}

TEST(FileWriteTest, FailureKeepsTheReason) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  errno = 0;
  EXPECT_FALSE(WriteAll(fds[0], "abc", 3));  // the read end
  EXPECT_EQ(errno, EBADF);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(WriteAll(-1, "", 0));  // nothing to write is done at once
}

TEST(FileWriteTest, SyncFolderTakesAnyFolder) {
  SyncFolder(::testing::TempDir());
  SyncFolder({});  // the current folder
  SyncFolder("/nonexistent/tl_filewrite");
  SUCCEED();
}

}  // namespace
