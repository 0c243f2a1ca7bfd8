// Installs the crash handlers, then faults as argv[1] asks.
#include <cstdio>
#include <cstring>
#include <thread>
#include <signal.h>
#include <unistd.h>

#include "crashtrace/ExceptionTracer.h"

namespace {

volatile int g_zero = 0;
int* volatile g_null = nullptr;

}  // namespace

// Exported, so that the report can name it.
__attribute__((noinline)) int Recurse(int depth);
__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + pad[0];
}

int main(int argc, char** argv) {
  if (argc < 2 || !InstallCrashHandlers("crashchild")) return 2;
  if (std::strcmp(argv[1], "null") == 0) return *g_null;
  if (std::strcmp(argv[1], "div") == 0) return 7 / g_zero;
  if (std::strcmp(argv[1], "deep") == 0) return Recurse(0);
  if (std::strcmp(argv[1], "deepthread") == 0) {
    // A worker thread runs out of its stack, as a runaway recursion in any of the
    // program's threads would.
    int result = 0;
    std::thread worker([&result] { result = Recurse(0); });
    worker.join();
    return result;
  }
  if (std::strcmp(argv[1], "abort") == 0) __builtin_trap();
  if (std::strcmp(argv[1], "sent") == 0) {
    ::kill(::getpid(), SIGSEGV);
    return 4;  // reached only when the handler swallowed the signal
  }
  return 3;
}
