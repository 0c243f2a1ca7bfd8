#include "platform/DebugOut.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace plat {
namespace {

// Never destroyed: threads that outlive main (senders waiting on a hung window) still write
// lines while the program's statics are torn down.
struct Out {
  std::mutex mutex;
  std::string tag;
  DebugSink sink;
};
Out& O() {
  static Out* out = new Out;
  return *out;
}
std::atomic<bool> g_hasSink{false};  // read without the lock, to skip formatting
std::atomic<int> g_enabled{-1};  // -1: not read from the environment yet

bool Enabled() {
  int e = g_enabled.load(std::memory_order_relaxed);
  if (e < 0) {
    const char* v = std::getenv("TILORA_DEBUG");
    e = (v != nullptr && std::strcmp(v, "0") == 0) ? 0 : 1;
    g_enabled.store(e, std::memory_order_relaxed);
  }
  return e != 0;
}

}  // namespace

void SetDebugTag(std::string_view tag) {
  std::lock_guard<std::mutex> lock(O().mutex);
  O().tag = tag;
}

void SetDebugEnabled(bool on) { g_enabled.store(on ? 1 : 0); }

void SetDebugSink(DebugSink sink) {
  Out& o = O();
  std::lock_guard<std::mutex> lock(o.mutex);
  o.sink = std::move(sink);
  g_hasSink.store(static_cast<bool>(o.sink), std::memory_order_release);
}

bool DebugWanted() { return g_hasSink.load(std::memory_order_acquire) || Enabled(); }

void DebugOut(std::string_view text) {
  if (!DebugWanted()) return;
  Out& o = O();
  std::lock_guard<std::mutex> lock(o.mutex);
  if (o.sink) {
    o.sink(text);
    return;
  }
  if (!Enabled()) return;
  std::string line;
  if (!o.tag.empty()) line = "[" + o.tag + "] ";
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void DebugPrintf(const char* fmt, ...) {
  // Formatting is most of the cost of a line; none when the line goes nowhere.
  if (!DebugWanted()) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  DebugOut(std::string_view(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1));
}

}  // namespace plat
