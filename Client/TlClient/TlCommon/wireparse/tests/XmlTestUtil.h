#pragma once
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <platform/Text.h>
#include <wireparse/IMsgParser.h>

inline bool ParseText(IMsgParser& p, uint16_t id, const std::string& xml) {
  std::vector<uint8_t> body = plat::Utf8ToUtf16Le(xml);
  return p.Parse(id, body.data(), static_cast<int>(body.size()));
}

inline std::string BuiltText(IMsgParser& p) {
  std::vector<uint8_t> body;
  uint16_t len = 0;
  if (!p.GetMessageBody(body, len)) return {};
  return plat::Utf16LeToUtf8(body.data(), body.size());
}

inline std::string FixturePath(const std::string& name) {
  const char* src = std::getenv("TILORA_TEST_SRC");
  return std::string(src ? src : ".") + "/tests/fixtures/" + name;
}

inline std::vector<uint8_t> ReadHexFixture(const std::string& name) {
  std::ifstream in(FixturePath(name));
  std::vector<uint8_t> out;
  std::string tok;
  while (in >> tok) out.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

inline const char* kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// A peer process started by a test: killed and reaped when the test stops early, so a
// failed assertion leaves no process behind.
struct PeerProcess {
  pid_t pid = -1;
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  // The peer's exit code, or -1 when it did not exit normally.
  int Wait() {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, 0);
    pid = -1;
    return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};
