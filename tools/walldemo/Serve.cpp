#include "Serve.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "Demo.h"
#include "RunGuard.h"

namespace walldemo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kControlPort = 51002, kDownloadPort = 51005;

void Say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

std::vector<std::string> LogLines(const fs::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The node id a message from `address` carried, once one came.
std::string NodeOf(const fs::path& log, const std::string& address) {
  const std::string from = "\"from\": \"" + address + ":";
  for (const std::string& line : LogLines(log)) {
    if (line.find(from) == std::string::npos) continue;
    const size_t at = line.find("\"node\": \"");
    if (at == std::string::npos) continue;
    std::string node = line.substr(at + 9, 12);
    for (char& c : node) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (node.size() == 12 && node != "000000000000") return node;
  }
  return {};
}

// Result reports of one update kind from a node: how many, and whether the last one is Ok.
std::pair<size_t, bool> Reports(const fs::path& log, const std::string& node, bool text) {
  size_t n = 0;
  bool ok = false;
  for (const std::string& line : LogLines(log)) {
    if (line.find("\"hex\": \"0x1012\"") == std::string::npos || line.find("\"node\": \"" + node + "\"") == std::string::npos ||
        line.find(text ? "\"Text Update\"" : "\"Contents Update\"") == std::string::npos)
      continue;
    ++n;
    ok = line.find("[\"Status\", \"Ok\"]") != std::string::npos;
  }
  return {n, ok};
}

}  // namespace

int ServePcs(const ServeOptions& o, const std::atomic<bool>& stop) {
  const size_t n = o.pcs.size();
  if (n == 0 || n > 4) {
    Say("failed: --serve takes one to four PC addresses");
    return 2;
  }
  const fs::path content = o.out / "content";
  std::error_code ec;
  fs::create_directories(content, ec);
  Say("making content: " + std::to_string(kCodedPictures) + " coded pictures, a grid picture and a ticker");
  LayoutOptions layout;
  layout.firstMs = o.seconds * 1000;
  layout.onePc = n == 1;
  layout.content = content;
  if (!MakePicture(content / "grid.bmp") || !MakeTicker(content, n == 1) || !MakeCodedPictures(content)) {
    Say("failed: cannot make the content in " + content.string() + (DiskFull(o.out).empty() ? "" : ": " + DiskFull(o.out)));
    return 1;
  }
  {
    std::ofstream f(content / kLayoutName);
    f << WallLayout(layout);
    if (!f) {
      Say("failed: cannot write " + (content / kLayoutName).string());
      return 1;
    }
  }
  std::string err;
  const std::vector<OfferedFile> offered = StageServerFiles(content, o.out / "server", &err);
  if (offered.empty()) {
    Say("failed: cannot lay out the server's files: " + err);
    return 1;
  }
  const fs::path log = o.out / "wallserver.jsonl";
  fs::remove(log, ec);
  std::unique_ptr<Program> server = Program::Start(
      "", {"python3", o.serverScript.string(), "--bind", o.bind, "--control-port", std::to_string(kControlPort),
           "--download-port", std::to_string(kDownloadPort), "--files", (o.out / "server").string(), "--log", log.string(),
           "--oper-mode", "Scene Control"},
      {}, o.out, o.out / "wallserver.out", true);
  if (!server || !server->WaitOutput("READY", 30s)) {
    Say("failed: the wall server did not start on " + o.bind + ":\n" + (server ? server->Output() : std::string()));
    return 1;
  }
  Say("wall server on " + o.bind + " (control " + std::to_string(kControlPort) + ", downloads " +
      std::to_string(kDownloadPort) + "), log " + log.string());
  // Each PC's agent answers a state request; its report names its node id.
  std::vector<std::string> nodes(n);
  for (auto end = std::chrono::steady_clock::now() + 60s;;) {
    size_t known = 0;
    for (size_t i = 0; i < n; ++i) {
      if (nodes[i].empty()) nodes[i] = NodeOf(log, o.pcs[i]);
      if (nodes[i].empty())
        server->Send("{\"cmd\": \"udp\", \"to\": \"" + o.pcs[i] + "\", \"port\": " + std::to_string(kControlPort) +
                     ", \"id\": \"0x1001\"}");
      known += !nodes[i].empty();
    }
    if (known == n) break;
    if (stop) return 130;
    if (std::chrono::steady_clock::now() > end) {
      for (size_t i = 0; i < n; ++i)
        if (nodes[i].empty())
          Say("failed: no state report from the agent at " + o.pcs[i] +
              " (is tilora-agent running there, pointed at " + o.bind + " with tilora-pcsetup, and the ports open?)");
      return 1;
    }
    std::this_thread::sleep_for(1s);
  }
  for (size_t i = 0; i < n; ++i) Say("PC " + std::to_string(i + 1) + " at " + o.pcs[i] + ": node " + nodes[i] + ", monitor VM00" + std::to_string(i + 1));
  for (bool text : {false, true}) {
    std::vector<size_t> before(n);
    for (size_t i = 0; i < n; ++i) {
      before[i] = Reports(log, nodes[i], text).first;
      server->Send(std::string("{\"cmd\": \"offer\", \"kind\": \"") + (text ? "text" : "contents") + "\", \"vmid\": \"VM00" +
                   std::to_string(i + 1) + "\", \"id\": \"" + (text ? kTickerId : kLayoutId) + "\", \"filename\": \"" +
                   (text ? kTickerName : kLayoutName) + "\", \"scene\": 1, \"node\": \"" + nodes[i] + "\"}");
      server->Send("{\"cmd\": \"udp\", \"to\": \"" + o.pcs[i] + "\", \"port\": " + std::to_string(kControlPort) +
                   (text ? ", \"id\": \"0x1006\", \"object\": \"Text Update\", \"attrs\": [[\"Text ID\", \"" +
                               std::string(kTickerId) + "\"]]}"
                         : ", \"id\": \"0x1014\"}"));
    }
    for (auto end = std::chrono::steady_clock::now() + 180s;;) {
      size_t done = 0;
      for (size_t i = 0; i < n; ++i) {
        const auto [count, ok] = Reports(log, nodes[i], text);
        if (count > before[i] && !ok) {
          Say("failed: PC " + std::to_string(i + 1) + " reported the " + (text ? "ticker" : "layout") + " update failed");
          return 1;
        }
        done += count > before[i];
      }
      if (done == n) break;
      if (stop) return 130;
      if (std::chrono::steady_clock::now() > end) {
        Say(std::string("failed: not every PC reported the ") + (text ? "ticker" : "layout") + " downloaded within 180 s");
        return 1;
      }
      std::this_thread::sleep_for(200ms);
    }
    Say(std::string(text ? "ticker" : "layout") + ": downloaded and reported by all " + std::to_string(n) + " PCs");
  }
  Say("done: every PC has the layout and the ticker; their players play them");
  return 0;
}

}  // namespace walldemo
