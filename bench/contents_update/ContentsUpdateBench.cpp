// A contents update of 50 files (2 GiB in all by default) through the agent's updater
// against the simulated wall server on loopback, and curl fetching the same 50 files from
// a static HTTP server with 50 parallel transfers, in one run. Throughput and CPU of the
// client side are compared. The update's fixed pauses are set to 0 here: they measure
// waiting, not downloading. Each side starts with the other's files deleted and every
// written page flushed (sync), and the order alternates by round. TL_BENCH_MB sets the
// total size, TL_BENCH_ROUNDS the rounds (default 4, two in each order; the median ratio
// is reported).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "ContentsUpdater.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 50;

struct Peer {
  pid_t pid = -1;
  int in = -1;
  std::string firstLine;
  ~Peer() {
    if (in >= 0) ::close(in);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    if (::write(in, l.data(), l.size()) < 0) std::perror("write");
  }
};

bool Start(Peer& p, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  int rc = posix_spawnp(&p.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(in[0]);
  p.in = in[1];
  if (rc != 0) {
    p.pid = -1;
    return false;
  }
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') p.firstLine += ch;
  // Later lines (command answers) are not read: keep the pipe drained by a reader.
  int fd = out[0];
  std::thread([fd] {
    char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }).detach();
  return !p.firstLine.empty();
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }
double Cpu(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

int Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string Id(int n) {
  char b[40];
  std::snprintf(b, sizeof b, "%08X-BE4C-4000-8000-%012X", n, n * 31);
  return b;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
  const long long totalMb = std::getenv("TL_BENCH_MB") ? std::atoll(std::getenv("TL_BENCH_MB")) : 2048;
  const int rounds = std::getenv("TL_BENCH_ROUNDS") ? std::atoi(std::getenv("TL_BENCH_ROUNDS")) : 4;
  fs::path dir = fs::temp_directory_path() / ("contents-update-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::path files = dir / "files";
  const std::string cid = Id(0);
  const size_t each = static_cast<size_t>(totalMb) * 1024 * 1024 / kFiles;
  std::string layout = "<TLL><FileItems>";
  std::vector<std::string> urls;
  {
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (int i = 1; i <= kFiles; ++i) {
      std::string name = "f" + std::to_string(i) + ".bin";
      fs::create_directories(files / Id(i));
      std::ofstream out(files / Id(i) / name, std::ios::binary);
      for (size_t left = each; left > 0;) {
        size_t n = std::min(left, block.size());
        block[0] = static_cast<char>(i);
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
      layout += "<FileItem FileID=\"" + Id(i) + "\">" + name + "</FileItem>";
      urls.push_back(Id(i) + "/" + name);
    }
    fs::create_directories(files / cid);
    std::ofstream(files / cid / "bench.tll") << layout << "</FileItems></TLL>";
  }

  int rc = 1;
  {
    Peer wall, http;
    if (!Start(wall, {"python3", TL_WALL_SERVER, "--bind", "127.0.0.1", "--control-port", "0", "--download-port", "0",
                      "--files", files.string(), "--log", (dir / "wall.jsonl").string()}) ||
        !Start(http, {"python3", TL_HTTP_SERVER, "--root", files.string()})) {
      std::fprintf(stderr, "cannot start the peers\n");
      fs::remove_all(dir);
      return 1;
    }
    int control = 0, download = 0;
    std::sscanf(wall.firstLine.c_str(), "READY control=%d download=%d", &control, &download);
    int httpPort = std::atoi(http.firstLine.c_str() + 5);
    wall.Send("{\"cmd\": \"offer\", \"kind\": \"contents\", \"vmid\": \"VM001\", \"id\": \"" + cid +
              "\", \"filename\": \"bench.tll\"}");

    ContentsUpdater updater;
    const uint8_t node[6] = {2, 0, 0, 0, 0, 1};
    fs::path repo = dir / "agent";
    updater.SetUpdateInfo(repo.string(), (repo / "contents").string(), node, "127.0.0.1", "127.0.0.1", control,
                          download, 20005, 0, false, 10000, 180000);
    updater.SetPacing(ContentsUpdater::Pacing{0, 0, 0, 0, 0, 0, 0, 0, 0});

    std::vector<double> ours, theirs, oursCpu, theirsCpu;
    bool ok = true;
    fs::path curlDir = dir / "curl";
    // Before each side the other's files go and every written page reaches the disk, so
    // that neither side runs while the other's 2 GiB are still being flushed.
    auto settle = [&] {
      fs::remove_all(repo);
      fs::remove_all(curlDir);
      ::sync();
    };
    auto runOurs = [&] {
      settle();
      fs::create_directories(repo / "contents");
      double c0 = Cpu(RUSAGE_SELF);
      auto t0 = std::chrono::steady_clock::now();
      bool done = updater.Update(UPDATE_CONTENTS, "");
      ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      oursCpu.push_back(Cpu(RUSAGE_SELF) - c0);
      for (int i = 1; i <= kFiles && done; ++i) {
        std::error_code ec;
        done = fs::file_size(repo / "contents" / Id(i) / ("f" + std::to_string(i) + ".bin"), ec) == each;
      }
      ok = ok && done;
    };
    auto runCurl = [&] {
      settle();
      std::vector<std::string> args = {"curl", "-s", "--no-progress-meter", "-Z", "--parallel-max", "50", "--create-dirs"};
      for (const std::string& u : urls) {
        args.push_back("-o");
        args.push_back((curlDir / u).string());
        args.push_back("http://127.0.0.1:" + std::to_string(httpPort) + "/" + u);
      }
      double k0 = Cpu(RUSAGE_CHILDREN);
      auto t0 = std::chrono::steady_clock::now();
      int crc = Run(args);
      theirs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      theirsCpu.push_back(Cpu(RUSAGE_CHILDREN) - k0);
      ok = ok && crc == 0;
    };
    // The order alternates by round, so that whatever one side leaves behind (cache,
    // allocator, sockets in TIME_WAIT) falls on each side equally.
    for (int r = 0; r < rounds && ok; ++r) {
      if (r % 2 == 0) {
        runOurs();
        runCurl();
      } else {
        runCurl();
        runOurs();
      }
    }
    settle();
    double mib = static_cast<double>(each) * kFiles / (1 << 20);
    std::printf("contents update: %d files, %.0f MiB on loopback, %d rounds in alternating order (median), synced between "
                "sides, fixed pauses 0\n", kFiles, mib,
                rounds);
    for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i)
      std::printf("round %zu (%s first): updater %.3f s, curl %.3f s\n", i + 1, i % 2 ? "curl" : "updater", ours[i],
                  theirs[i]);
    if (ok) {
      std::vector<double> speed, cpu;
      for (size_t i = 0; i < ours.size(); ++i) {
        speed.push_back(theirs[i] / ours[i]);
        cpu.push_back(oursCpu[i] / std::max(theirsCpu[i], 1e-6));
      }
      std::printf("updater:  %.3f s, %.1f MiB/s, CPU %.3f s\n", Median(ours), mib / Median(ours), Median(oursCpu));
      std::printf("curl -Z:  %.3f s, %.1f MiB/s, CPU %.3f s\n", Median(theirs), mib / Median(theirs),
                  Median(theirsCpu));
      std::printf("ratio throughput updater / curl: %.2f (goal >= 0.9)\n", Median(speed));
      std::printf("ratio CPU updater / curl: %.2f (goal <= 1.1)\n", Median(cpu));
      rc = 0;
    } else {
      std::printf("FAILED: the update or curl did not fetch every file\n");
    }
  }
  fs::remove_all(dir);
  return rc;
}
