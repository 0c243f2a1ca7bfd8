// Loaded into a simulated PC's programs (LD_PRELOAD) to give that PC clocks of its own as
// a real PC has them: its calendar clock off by an offset, both its clocks running fast or
// slow by a rate (a crystal's drift moves both), and calendar steps at given instants (a
// time client's first answer). The harness writes them to the file TL_WALLSIM_CLOCK_FILE
// names, "OFFSET_NS RATE_PPB EPOCH_NS [AT_NS STEP_NS]...", the drift counting from EPOCH_NS
// and every instant on the host's calendar clock; the file is read again when it changes.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);
using ClockNanosleep = int (*)(clockid_t, int, const timespec*, timespec*);
using CondClockwait = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);

constexpr int kMaxSteps = 8;

struct Shift {
  bool active = false;
  int64_t offset = 0, ratePpb = 0, epoch = 0;
  int steps = 0;
  int64_t stepAt[kMaxSteps] = {}, stepBy[kMaxSteps] = {};
};

// The settings in force; earlier ones stay allocated (a reader may still hold one).
constexpr int kMaxVersions = 64;
Shift g_versions[kMaxVersions];
std::atomic<int> g_version{-1};
std::atomic<int64_t> g_nextLook{0};
std::atomic<bool> g_looking{false};
int64_t g_fileStamp = -1;
const char* g_file = nullptr;
ClockGettime g_gettime = nullptr;
ClockNanosleep g_nanosleep = nullptr;
CondClockwait g_condwait = nullptr;

int64_t Ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }
timespec Ts(int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  t.tv_nsec = static_cast<long>(ns % 1000000000LL);
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000L;
    --t.tv_sec;
  }
  return t;
}

ClockGettime RealGettime() {
  if (g_gettime == nullptr) g_gettime = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return g_gettime;
}

int64_t TrueNs(clockid_t id) {
  timespec t{};
  RealGettime()(id, &t);
  return Ns(t);
}

bool IsRealtime(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }
bool IsMonotonic(clockid_t id) {
  return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_COARSE || id == CLOCK_BOOTTIME;
}

bool Parse(const char* text, Shift& out) {
  char* p = const_cast<char*>(text);
  char* end = nullptr;
  int64_t v[3];
  for (int64_t& x : v) {
    x = std::strtoll(p, &end, 10);
    if (end == p) return false;
    p = end;
  }
  out.offset = v[0];
  out.ratePpb = v[1];
  out.epoch = v[2];
  out.steps = 0;
  while (out.steps < kMaxSteps) {
    const int64_t at = std::strtoll(p, &end, 10);
    if (end == p) break;
    p = end;
    const int64_t by = std::strtoll(p, &end, 10);
    if (end == p) break;
    p = end;
    out.stepAt[out.steps] = at;
    out.stepBy[out.steps++] = by;
  }
  out.active = true;
  return true;
}

// Reads the settings file again when it changed, looking at most every 50 ms.
void Look() {
  if (g_file == nullptr) return;
  const int64_t now = TrueNs(CLOCK_MONOTONIC);
  if (now < g_nextLook.load(std::memory_order_relaxed) || g_looking.exchange(true)) return;
  g_nextLook.store(now + 50'000'000, std::memory_order_relaxed);
  struct stat st{};
  if (::stat(g_file, &st) == 0) {
    const int64_t stamp = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec + st.st_size;
    const int cur = g_version.load();
    if (stamp != g_fileStamp && cur + 1 < kMaxVersions) {
      char text[1024] = {};
      if (FILE* f = std::fopen(g_file, "re")) {
        const size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        text[n] = 0;
        if (Parse(text, g_versions[cur + 1])) {
          g_fileStamp = stamp;
          g_version.store(cur + 1);
        }
      }
    }
  }
  g_looking.store(false);
}

const Shift* Current() {
  Look();
  const int v = g_version.load();
  return v < 0 ? nullptr : &g_versions[v];
}

// What the PC's clock `id` reads more than the host's, at host calendar time trueReal.
int64_t ShiftAt(const Shift& sh, clockid_t id, int64_t trueReal) {
  const int64_t drift = static_cast<int64_t>(static_cast<__int128>(trueReal - sh.epoch) * sh.ratePpb / 1000000000);
  if (IsMonotonic(id)) return drift;
  if (!IsRealtime(id)) return 0;
  int64_t by = sh.offset + drift;
  for (int i = 0; i < sh.steps; ++i)
    if (trueReal >= sh.stepAt[i]) by += sh.stepBy[i];
  return by;
}

__attribute__((constructor)) void Load() {
  g_file = std::getenv("TL_WALLSIM_CLOCK_FILE");
  Current();
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec* tp) {
  const int rc = RealGettime()(id, tp);
  if (rc != 0 || !(IsRealtime(id) || IsMonotonic(id))) return rc;
  const Shift* sh = Current();
  if (sh == nullptr) return rc;
  const int64_t trueReal = IsRealtime(id) ? Ns(*tp) : TrueNs(CLOCK_REALTIME);
  *tp = Ts(Ns(*tp) + ShiftAt(*sh, id, trueReal));
  return rc;
}

int gettimeofday(struct timeval* tv, void* /*tz*/) {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  tv->tv_sec = t.tv_sec;
  tv->tv_usec = t.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* out) {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  if (out != nullptr) *out = t.tv_sec;
  return t.tv_sec;
}

// An absolute wait names an instant on the PC's clock; the kernel waits by the host's.
int clock_nanosleep(clockid_t id, int flags, const timespec* req, timespec* rem) {
  if (g_nanosleep == nullptr) g_nanosleep = reinterpret_cast<ClockNanosleep>(dlsym(RTLD_NEXT, "clock_nanosleep"));
  const Shift* sh = Current();
  if ((flags & TIMER_ABSTIME) == 0 || sh == nullptr) return g_nanosleep(id, flags, req, rem);
  const timespec host = Ts(Ns(*req) - ShiftAt(*sh, id, TrueNs(CLOCK_REALTIME)));
  return g_nanosleep(id, flags, &host, rem);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t id, const timespec* abstime) {
  if (g_condwait == nullptr) g_condwait = reinterpret_cast<CondClockwait>(dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
  const Shift* sh = Current();
  if (sh == nullptr) return g_condwait(cond, mutex, id, abstime);
  const timespec host = Ts(Ns(*abstime) - ShiftAt(*sh, id, TrueNs(CLOCK_REALTIME)));
  return g_condwait(cond, mutex, id, &host);
}

}  // extern "C"
