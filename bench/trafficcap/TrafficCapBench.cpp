// Limiter accuracy against named peers: curl downloads from a local HTTP server for 10 s
// (a) through the preloaded limiter, (b) under trickle, (c) with curl --limit-rate, all at
// the same limit in the same run. For each: the mean rate against the limit and the
// highest rate of any 1-s window (in 100-ms steps) against the limit.
// usage: bench_trafficcap [LIMIT_KBPS=512] [SECONDS=10]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Serves an endless body to every GET, one connection at a time.
class HttpServer {
 public:
  HttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~HttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Run() {
    std::vector<char> chunk(64 * 1024, 'x');
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::string req;
      char buf[2048];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const char head[] = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: 68719476736\r\nConnection: close\r\n\r\n";
      ::send(c, head, sizeof head - 1, MSG_NOSIGNAL);
      while (!stop_ && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
      ::close(c);
    }
  }
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Run {
  std::string name;
  std::vector<uint64_t> bins;  // bytes per 10 ms from the first byte
  bool ok = false;
};

constexpr int kBinMs = 10;

// Starts the command with its standard output into a pipe and counts what arrives for
// seconds from the first byte.
Run Measure(const std::string& name, std::vector<std::string> argv, const std::vector<std::string>& env,
            int seconds) {
  Run run{name, std::vector<uint64_t>(static_cast<size_t>(seconds) * 1000 / kBinMs, 0), false};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::vector<char> buf(1 << 20);
  Clock::time_point first{};
  bool started = false;
  const auto giveUp = Clock::now() + std::chrono::seconds(seconds + 10);
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 || Clock::now() > giveUp) break;
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n <= 0) break;
    auto now = Clock::now();
    if (!started) {
      started = true;
      first = now;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - first).count();
    size_t bin = static_cast<size_t>(ms / kBinMs);
    if (bin >= run.bins.size()) {
      run.ok = true;
      break;
    }
    run.bins[bin] += static_cast<uint64_t>(n);
  }
  ::kill(pid, SIGTERM);
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return run;
}

// The mean rate is the least-squares slope of the bytes received over time: every limiter
// here takes its bytes in bursts, and a plain total over 10 s would count one burst more or
// less depending on where the 10 s end.
void Report(const Run& r, double limitBytes, int seconds, double* meanRatio, double* peakRatio) {
  uint64_t total = 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double n = static_cast<double>(r.bins.size());
  for (size_t i = 0; i < r.bins.size(); ++i) {
    total += r.bins[i];
    const double x = (static_cast<double>(i) + 1) * kBinMs / 1000.0, y = static_cast<double>(total);
    sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  *meanRatio = slope / limitBytes;
  const size_t window = 1000 / kBinMs, step = 100 / kBinMs;
  double peak = 0;
  for (size_t s = 0; s + window <= r.bins.size(); s += step) {
    uint64_t w = 0;
    for (size_t i = s; i < s + window; ++i) w += r.bins[i];
    peak = std::max(peak, static_cast<double>(w) / limitBytes);
  }
  *peakRatio = peak;
  std::printf("%-22s mean %8.1f KB/s (total/%d s %8.1f)  mean/limit %.4f  error %5.2f %%  highest 1-s window %.3fx%s\n",
              r.name.c_str(), slope / 1024, seconds, static_cast<double>(total) / seconds / 1024, *meanRatio,
              std::fabs(*meanRatio - 1) * 100, peak, r.ok ? "" : "  (ended early)");
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned limit = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 512;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const double limitBytes = limit * 1024.0;
  char root[] = "/tmp/bench_trafficcapXXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  HttpServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/big.bin";
  const std::string maxTime = std::to_string(seconds + 5);
  std::printf("limit %u KB/s, %d s per download from %s\n", limit, seconds, url.c_str());

  std::vector<Run> runs;
  runs.push_back(Measure("trafficcap (preload)", {"curl", "-s", "-o", "-", "--max-time", maxTime, url},
                         {std::string("LD_PRELOAD=") + TL_TRAFFICCAP_SO + " " + TL_TRAFFICCAP_SHIM,
                          "TRAFFICCAP_KBPS=" + std::to_string(limit), std::string("TILORA_ROOT=") + root},
                         seconds));
  runs.push_back(Measure("trickle -s -d",
                         {"trickle", "-s", "-d", std::to_string(limit), "curl", "-s", "-o", "-", "--max-time",
                          maxTime, url},
                         {}, seconds));
  runs.push_back(Measure("curl --limit-rate",
                         {"curl", "-s", "-o", "-", "--max-time", maxTime, "--limit-rate", std::to_string(limit) + "K",
                          url},
                         {}, seconds));
  double mean[3], peak[3];
  for (size_t i = 0; i < runs.size(); ++i) Report(runs[i], limitBytes, seconds, &mean[i], &peak[i]);
  const double ourError = std::fabs(mean[0] - 1);
  std::printf("mean-rate error ratio: trafficcap/trickle %.2f, trafficcap/curl %.2f\n",
              ourError / std::max(std::fabs(mean[1] - 1), 1e-6), ourError / std::max(std::fabs(mean[2] - 1), 1e-6));
  std::printf("highest-window ratio: trafficcap/trickle %.3f, trafficcap/curl %.3f\n", peak[0] / peak[1],
              peak[0] / peak[2]);
  // The limiter's wait counts a window's bytes divided by the KB/s limit as milliseconds,
  // which paces at limit x 1000 bytes a second while its cap per call counts 1024.
  const double ownError = std::fabs(mean[0] * 1024 / 1000 - 1);
  std::printf("trafficcap against its own pace of limit x 1000 B/s: error %.2f %%\n", ownError * 100);
  const bool met = runs[0].ok && ourError <= 0.02 && peak[0] <= 1.5;
  std::printf("trafficcap goal (mean error <= 2 %% of limit x 1024 B/s, no 1-s window above 1.5x): %s\n",
              met ? "met" : "NOT met");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return runs[0].ok ? 0 : 1;
}
