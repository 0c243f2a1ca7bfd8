// The play state the agent reports is a record the player wrote whole, never one read
// while the player was half way through writing it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>

#include "AgentSupport.h"
#include "AgentWallRig.h"

namespace {

class AgentPlayStateTest : public AgentWallTest {};

// The value of one attribute of a logged report: ["name", "value"].
std::string Attr(const std::string& line, const std::string& name) {
  std::string key = "[\"" + name + "\", \"";
  size_t p = line.find(key);
  if (p == std::string::npos) return {};
  p += key.size();
  return line.substr(p, line.find('"', p) - p);
}

// A writer that takes the lock as the player does and keeps each record half written for
// most of the time it holds it; the agent's state reports must carry whole records only.
TEST_F(AgentPlayStateTest, StateReportsCarryWholeRecordsOnly) {
  AgentPc& a = StartAgent(1);
  fs::path file = a.base / "log" / "playstate.log";
  fs::create_directories(file.parent_path());
  AgentPlayState rec[2];
  for (int i = 0; i < 2; ++i) {
    InitPlayStateRecord(rec[i]);
    char c = i == 0 ? 'A' : 'B';
    std::string id = std::string(8, c) + "-0000-0000-0000-" + std::string(12, c);
    rec[i].SetId(0, id);
    rec[i].SetId(74, id);
    rec[i].SetId(148, id);
    rec[i].SetScene(i);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    const size_t half = AgentPlayState::kSize / 2;  // the content id is in the first half, the text id in the second
    for (int n = 0; !stop.load(); ++n) {
      const auto& r = rec[n % 2].bytes;
      int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) break;
      ::flock(fd, LOCK_EX);
      bool ok = ::pwrite(fd, r.data(), half, 0) == static_cast<ssize_t>(half);
      std::this_thread::sleep_for(30ms);
      ok = ok && ::pwrite(fd, r.data() + half, r.size() - half, half) == static_cast<ssize_t>(r.size() - half);
      ::flock(fd, LOCK_UN);
      ::close(fd);
      if (ok) ++written;
      std::this_thread::sleep_for(10ms);
    }
  });

  const std::string node = "\"node\": \"" + a.Node() + "\"";
  constexpr size_t kReports = 4;
  for (size_t i = 1; i <= kReports; ++i) {
    std::this_thread::sleep_for(3200ms);  // the agent reads the file every 3 s
    Udp(a, "0x1001");
    ASSERT_TRUE(WaitLog({"\"hex\": \"0x1001\"", node, "\"via\": \"tcp\""}, 30s, i)) << a.agent->Text();
  }
  stop = true;
  writer.join();
  EXPECT_GT(written.load(), 100);
  size_t whole = 0;
  for (const std::string& r : Log({"\"hex\": \"0x1001\"", node, "\"via\": \"tcp\""})) {
    std::string content = Attr(r, "Content ID"), text = Attr(r, "Text ID");
    ASSERT_FALSE(content.empty()) << r;
    EXPECT_EQ(content, text) << r;
    whole += content[0] == 'A' || content[0] == 'B';
  }
  // The reports carry the player's records, not only the idle state.
  EXPECT_GE(whole, kReports / 2);
}

}  // namespace
