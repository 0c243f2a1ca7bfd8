// Download throughput on loopback: the download client against the reference download
// server, and curl against a static HTTP server serving the same file, in one run.
// TL_BENCH_MB sets the file size (default 1024), TL_BENCH_ROUNDS the rounds (default 3,
// best of each reported).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fetchclient/FileReceiver.h"

// Writes one file of pseudo-random bytes into a temporary directory, starts two Python servers on
// the same root and fetches that file by turns with FileReceiver and with curl, keeping each
// side's shortest time. Both servers must have reported their ports before the first round, as the
// receiver and the URL are built from them. A round counts as good by its result code and the size
// of the file, not by its contents. The exit code is 0 only when both sides passed in all rounds.
extern char** environ;
namespace fs = std::filesystem;

namespace {

// Owns the process: the destructor stops and reaps it, so a copy would signal the same pid twice.
// The pid > 0 test matters because kill with -1 addresses every process the caller may signal.
struct Child {
  pid_t pid = -1;
  int port = 0;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
};

// Starts a peer that prints "PORT <n>" first.
bool StartPeer(Child& c, std::vector<std::string> args) {
  // These pointers lead into the strings of args, which must stay unchanged until the spawn call
  // returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The peer's stdout becomes the pipe. The parent then closes its own write end, or the read loop
  // would never see end of file if the peer died before printing a line.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  int rc = posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    // A failed spawn leaves the pid unspecified, so it is reset for the destructor's test.
    c.pid = -1;
    ::close(fds[0]);
    return false;
  }
  std::string line;
  char ch;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(fds[0]);
  // On this failure the peer may still be running; c.pid stays set, so the destructor stops it.
  if (line.rfind("PORT ", 0) != 0) return false;
  c.port = std::stoi(line.substr(5));
  return true;
}

int Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Death by a signal gives -1, like a failed spawn, so neither can pass for exit code 0.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void WriteRandom(const fs::path& p, uint64_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::vector<uint64_t> block(1 << 16);
  // The xorshift state must not start at zero, or it would stay zero.
  uint64_t x = 88172645463325252ull;
  for (uint64_t left = size; left > 0;) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    // A block is 65536 * 8 bytes = 512 KiB, so 1024 MiB takes 2048 writes; the last may be
    // shorter.
    uint64_t n = std::min<uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  uint64_t mb = 1024;
  if (const char* e = std::getenv("TL_BENCH_MB")) mb = std::strtoull(e, nullptr, 10);
  const uint64_t size = mb << 20;
  fs::path dir = fs::temp_directory_path() / ("tl_bench_download_" + std::to_string(getpid()));
  fs::path src = dir / "server" / "3f2a" / "big.bin";
  WriteRandom(src, size);
  ::sync();  // the source's write-back must not fall into a timed round

  int rc = 0;
  {
    // The inner scope ends both servers before the directory they serve is removed.
    Child dl, http;
    if (!StartPeer(dl, {"python3", TL_DOWNLOAD_SERVER, "--root", (dir / "server").string()}) ||
        !StartPeer(http, {"python3", TL_HTTP_SERVER, "--root", (dir / "server").string()})) {
      std::fprintf(stderr, "cannot start the peers\n");
      fs::remove_all(dir);
      return 1;
    }
    // Best of a few rounds each, alternating, so write-back of earlier rounds and other
    // load on the machine weigh on both sides alike.
    int rounds = 3;
    if (const char* e = std::getenv("TL_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(e));
    double ours = 1e30, theirs = 1e30;
    bool oursOk = true, curlOk = true;
    fs::path ourOut = dir / "repo" / "3f2a" / "big.bin";
    fs::path curlOut = dir / "curl.bin";
    std::string url = "http://127.0.0.1:" + std::to_string(http.port) + "/3f2a/big.bin";
    for (int i = 0; i < rounds; ++i) {
      FileReceiver r("127.0.0.1", static_cast<unsigned short>(dl.port));
      r.SetNetAddr("001122AABBCC");
      auto t0 = std::chrono::steady_clock::now();
      int res = r.GetFileFromServer("3f2a", "big.bin", (dir / "repo" / "3f2a").string(), "big.bin", FileTypeContent,
                                    nullptr);
      ours = std::min(ours, Seconds(std::chrono::steady_clock::now() - t0));
      // file_size throws on a missing file, so the result code is tested first.
      oursOk = oursOk && res == kDownloadDone && fs::file_size(ourOut) == size;
      fs::remove(ourOut);

      t0 = std::chrono::steady_clock::now();
      // This time includes starting the curl process and waiting for its exit.
      int crc = Run({"curl", "-s", "-o", curlOut.string(), url});
      theirs = std::min(theirs, Seconds(std::chrono::steady_clock::now() - t0));
      curlOk = curlOk && crc == 0 && fs::exists(curlOut) && fs::file_size(curlOut) == size;
      fs::remove(curlOut);
    }

    double mib = static_cast<double>(size) / (1 << 20);
    std::printf("file: %llu MiB on loopback, best of %d rounds\n", static_cast<unsigned long long>(mb), rounds);
    std::printf("download client: %.3f s, %.1f MiB/s%s\n", ours, mib / ours, oursOk ? "" : " (FAILED)");
    std::printf("curl over HTTP:  %.3f s, %.1f MiB/s%s\n", theirs, mib / theirs, curlOk ? "" : " (FAILED)");
    // Above 1 the download client is faster: 2 s for curl against 1 s gives 2.00.
    if (oursOk && curlOk) std::printf("ratio download client / curl: %.2f\n", theirs / ours);
    rc = oursOk && curlOk ? 0 : 1;
  }
  fs::remove_all(dir);
  return rc;
}
