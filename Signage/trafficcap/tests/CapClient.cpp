// A download client as a distribution builds it (optimised, fortified receives): installs a
// limit through the limiter's export, then takes everything a loopback server sends.
// usage: trafficcap_client PORT LIMIT_KBPS [LIBRARY]  (LIBRARY: open the limiter itself
// instead of finding it preloaded)
// prints: "install <result>", then "bytes <n> ms <elapsed> sum <fnv-1a 64> fortify <level>"
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  using Install = int (*)(unsigned);
  void* where = RTLD_DEFAULT;
  if (argc > 3 && (where = ::dlopen(argv[3], RTLD_NOW)) == nullptr) return 3;
  auto install = reinterpret_cast<Install>(::dlsym(where, "installHook_winsock_recv"));
  if (install == nullptr) return 4;
  std::printf("install %d\n", install(static_cast<unsigned>(std::atoi(argv[2]))));
  std::fflush(stdout);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 5;
  auto start = std::chrono::steady_clock::now();
  static char buf[1 << 20];
  // A length the compiler cannot bound: the fortified receive checks it against the buffer.
  const char* read = std::getenv("CAP_CLIENT_READ");
  const size_t want = read != nullptr ? std::strtoul(read, nullptr, 10) : sizeof buf;
  uint64_t sum = 1469598103934665603ull;
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, want, 0);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) sum = (sum ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
    total += static_cast<uint64_t>(n);
  }
  long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  std::printf("bytes %" PRIu64 " ms %ld sum %" PRIu64 " fortify %d\n", total, ms, sum,
#ifdef _FORTIFY_SOURCE
              _FORTIFY_SOURCE
#else
              0
#endif
  );
  ::close(fd);
  return 0;
}
