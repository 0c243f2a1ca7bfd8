// The limiter as a preloaded library: it takes the place of the C library's recv (and of
// its fortified form) for the whole process, and throttles once a limit is installed.
// Loaded any other way the process's recv is not ours, so installing fails.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <ldutil/LdLogWriter.h>

#include "Throttle.h"

#define TRAFFICCAP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using RecvFn = ssize_t (*)(int, void*, size_t, int);
using RecvChkFn = ssize_t (*)(int, void*, size_t, size_t, int);

constexpr int kHookFailed = -1;

trafficcap::Throttle& Shared() {
  static trafficcap::Throttle throttle(trafficcap::MonotonicMs, [](int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  });
  return throttle;
}

RecvFn RealRecv() {
  static RecvFn fn = reinterpret_cast<RecvFn>(::dlsym(RTLD_NEXT, "recv"));
  return fn;
}

RecvChkFn RealRecvChk() {
  static RecvChkFn fn = reinterpret_cast<RecvChkFn>(::dlsym(RTLD_NEXT, "__recv_chk"));
  return fn;
}

// Whether the process's symbol of that name is this library's.
bool OursGlobally(const char* name) {
  Dl_info self{}, global{};
  void* g = ::dlsym(RTLD_DEFAULT, name);
  return g != nullptr && ::dladdr(reinterpret_cast<void*>(&Shared), &self) != 0 && ::dladdr(g, &global) != 0 &&
         self.dli_fbase == global.dli_fbase;
}

ssize_t Throttled(ssize_t n) {
  int err = errno;
  Shared().After(n, err);
  errno = err;
  return n;
}

}  // namespace

TRAFFICCAP_EXPORT ssize_t recv(int fd, void* buf, size_t len, int flags) {
  RecvFn real = RealRecv();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  if (Shared().Limit() == 0) return real(fd, buf, len, flags);
  return Throttled(real(fd, buf, Shared().Cap(len), flags));
}

TRAFFICCAP_EXPORT ssize_t __recv_chk(int fd, void* buf, size_t len, size_t buflen, int flags) {
  RecvChkFn real = RealRecvChk();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  // A length past the buffer still goes through whole, so the check still fires.
  if (Shared().Limit() == 0 || len > buflen) return real(fd, buf, len, buflen, flags);
  return Throttled(real(fd, buf, Shared().Cap(len), buflen, flags));
}

// 0 when the limit is in force; non-zero when this library does not receive in the
// process's place (it was not preloaded). A limit of 0 does nothing.
TRAFFICCAP_EXPORT int installHook_winsock_recv(unsigned int limitKbps) {
  if (limitKbps == 0) return 0;
  if (!OursGlobally("recv") || RealRecv() == nullptr) {
    LdLogWriter("trafficcap", __LINE__, LDLOG_LEVEL_TRACE)("[NetworkBandwidthLimit] Hooking install failed!");
    return kHookFailed;
  }
  LdLogWriter("trafficcap", __LINE__, LDLOG_LEVEL_TRACE)("[NetworkBandwidthLimit] wsock32 recv hooking install succeed!");
  const bool fortified = OursGlobally("__recv_chk") && RealRecvChk() != nullptr;
  LdLogWriter("trafficcap", __LINE__, LDLOG_LEVEL_TRACE)(
      fortified ? "[NetworkBandwidthLimit] ws2_32 recv hooking install succeed!"
                : "[NetworkBandwidthLimit] ws2_32 recv hooking install failed!");
  Shared().SetLimit(limitKbps);
  return fortified ? 0 : kHookFailed;
}

TRAFFICCAP_EXPORT int unInstallAllHook() {
  LdLogWriter("trafficcap", __LINE__, LDLOG_LEVEL_TRACE)("[NetworkBandwidthLimit] unInstallAllHook");
  Shared().SetLimit(0);
  return 0;
}
