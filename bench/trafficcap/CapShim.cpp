// Preloaded after the limiter into a program that never calls it (curl): installs the limit
// named by TRAFFICCAP_KBPS when the program starts. Benchmark use only.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void InstallFromEnvironment() {
  const char* kbps = std::getenv("TRAFFICCAP_KBPS");
  if (kbps == nullptr) return;
  using Install = int (*)(unsigned);
  auto install = reinterpret_cast<Install>(::dlsym(RTLD_DEFAULT, "installHook_winsock_recv"));
  int rc = install != nullptr ? install(static_cast<unsigned>(std::strtoul(kbps, nullptr, 10))) : -2;
  if (rc != 0) std::fprintf(stderr, "trafficcap shim: installing the limit failed (%d)\n", rc);
}
