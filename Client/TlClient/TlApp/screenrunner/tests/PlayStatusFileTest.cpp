#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PlayerCommands.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWrites = 1000;

std::map<std::string, std::string> ReadProfile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::map<std::string, std::string> out;
  std::string section;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty() && l.front() == '[') {
      section = l.substr(1, l.find(']') - 1);
      continue;
    }
    size_t eq = l.find('=');
    if (eq != std::string::npos) out[section + "/" + l.substr(0, eq)] = l.substr(eq + 1);
  }
  return out;
}

struct Writer {
  const char* section;
  const char* key;
};

// The commands, the ticker command and the stop of a message each write their own key of the
// signage player's status file, from threads of the player and (the signage player's own
// tools) from other processes. None may lose another's key or publish half a file.
TEST(PlayStatusFile, FourWritersKeepEveryKeysLastValue) {
  // In memory where there is such a folder: the test is about the lock, not the disk, and
  // 4,000 synced writes to a disk take long on a busy machine.
  std::string tmpl = (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/playstatusXXXXXX");
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl.c_str();
  const fs::path file = dir / "CurrentPlayStatus.dat";
  {
    std::ofstream out(file, std::ios::binary);
    out << "[Other]\r\nKeep=1\r\n";
  }
  const Writer writers[] = {{"PlayStatus", "0:Frame_0_Content_Id"},
                            {"MessageStatus", "Message_Id"},
                            {"PlayStatus", "Writer_2"},
                            {"MessageStatus", "Writer_3"}};
  auto run = [&](const Writer& w) {
    int failed = 0;
    for (int i = 1; i <= kWrites; ++i)
      if (!WriteProfileValue(file.string(), w.section, w.key, "value-" + std::to_string(i))) ++failed;
    return failed;
  };
  // Two writers in processes of their own, forked before any thread of this test starts.
  std::vector<pid_t> children;
  for (int w = 2; w < 4; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(run(writers[w]) == 0 ? 0 : 1);
    children.push_back(pid);
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto keys = ReadProfile(file);
      if (keys["Other/Keep"] != "1") ++torn;
      std::this_thread::yield();
    }
  });
  std::atomic<int> failed{0};
  std::thread t0([&] { failed += run(writers[0]); });
  std::thread t1([&] { failed += run(writers[1]); });
  t0.join();
  t1.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer process failed a write";
  }
  done = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "a reader saw a file without the key nobody writes";
  auto keys = ReadProfile(file);
  const std::string last = "value-" + std::to_string(kWrites);
  for (const Writer& w : writers) EXPECT_EQ(keys[std::string(w.section) + "/" + w.key], last) << w.key;
  EXPECT_EQ(keys["Other/Keep"], "1");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "CurrentPlayStatus.dat") << "left behind: " << e.path();
  }
  EXPECT_EQ(entries, 1u);
  fs::remove_all(dir);
}

}  // namespace
