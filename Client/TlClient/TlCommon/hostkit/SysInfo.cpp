/*
 * Answers questions about the host (product, processor, memory, time, name, screen) and passes on
 * shutdown and renaming requests. The product calls read the OEM file afresh each time and give
 * its bytes to parsers that touch no file themselves. Several text getters end in Hand, which sets
 * the string and its length together. Shared state is the OEM path, guarded by a mutex, and the
 * configured display size, held in atomics.
 */
#include "hostkit/SysInfo.h"

#include <dlfcn.h>
#include <systemd/sd-bus.h>
#include <netdb.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <platform/Paths.h>
#include <platform/Text.h>
#include <platform/Time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "hostkit/TimeSettings.h"

namespace fs = std::filesystem;

namespace {

// Guards g_oemPath; the display size below needs no lock.
std::mutex g_lock;
fs::path g_oemPath;
// Stand in when no X server answers; 1920 x 1080 until SetConfiguredDisplaySize is called.
std::atomic<int> g_width{1920}, g_height{1080};

constexpr size_t kOemBytes = 4095;     // bytes of the OEM file read
constexpr size_t kLineChars = 259;     // characters a value keeps
constexpr size_t kVersionChars = 63;

// Lines ended by a line feed or NUL within the bytes; a NUL ends the scan after its
// line; a last line without an end is not looked at.
std::vector<std::string> OemLines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::string cur;
  // Applies the limit here too, for callers that pass in more bytes than ReadOemFile would read.
  for (char c : bytes.substr(0, kOemBytes)) {
    if (c == '\n' || c == '\0') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\0') break;
    } else {
      cur += c;
    }
  }
  return lines;
}

// The ANSI text of the file as UTF-8 (bytes above 127 as Latin-1).
std::string FromAnsi(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Two UTF-8 bytes hold the upper two and the lower six bits: E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string ReadOemFile() {
  std::ifstream in(SysInfo::OemInfoPath(), std::ios::binary);
  std::string data(kOemBytes, '\0');
  in.read(data.data(), static_cast<std::streamsize>(kOemBytes));
  // Cut to what was really read. A file that can't be opened leaves an empty string, in which the
  // parsers find no line, so the product calls return false.
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

// The length counts UTF-16 units, not UTF-8 bytes, plus one for the terminator if asked: "ABC"
// gives 4. A null output fails before either is written.
bool Hand(const std::string& text, std::string* out, int* length, bool withTerminator) {
  if (out == nullptr || length == nullptr) return false;
  *out = text;
  *length = static_cast<int>(plat::Utf16Units(text)) + (withTerminator ? 1 : 0);
  return true;
}

// The X server's screen, looked up at run time so that no X library is needed to
// build or to run without a display.
bool XScreenSize(int& width, int& height, int& depth) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  // Without the library the caller simply falls back to the configured size.
  void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (x11 == nullptr) return false;
  using OpenFn = void* (*)(const char*);
  using CloseFn = int (*)(void*);
  using ScreenFn = int (*)(void*);
  using MetricFn = int (*)(void*, int);
  auto open = reinterpret_cast<OpenFn>(::dlsym(x11, "XOpenDisplay"));
  auto close = reinterpret_cast<CloseFn>(::dlsym(x11, "XCloseDisplay"));
  auto screen = reinterpret_cast<ScreenFn>(::dlsym(x11, "XDefaultScreen"));
  auto w = reinterpret_cast<MetricFn>(::dlsym(x11, "XDisplayWidth"));
  auto h = reinterpret_cast<MetricFn>(::dlsym(x11, "XDisplayHeight"));
  auto d = reinterpret_cast<MetricFn>(::dlsym(x11, "XDefaultDepth"));
  bool ok = false;
  // A single missing function rules out the library, as the sequence below needs all six.
  if (open && close && screen && w && h && d) {
    if (void* dpy = open(nullptr)) {
      int s = screen(dpy);
      width = w(dpy, s);
      height = h(dpy, s);
      depth = d(dpy, s);
      // The connection has to be closed before dlclose, since the closing function lives in the
      // library.
      close(dpy);
      ok = width > 0 && height > 0;
    }
  }
  ::dlclose(x11);
  return ok;
}

}  // namespace

SysInfo::~SysInfo() = default;

// An empty path brings back the default, oeminfo.ini below the data root.
void SysInfo::SetOemInfoPath(const fs::path& path) {
  std::lock_guard<std::mutex> g(g_lock);
  g_oemPath = path;
}

fs::path SysInfo::OemInfoPath() {
  std::lock_guard<std::mutex> g(g_lock);
  // Returned as a copy made under the lock, so a later SetOemInfoPath can't change it in the
  // caller's hands.
  return g_oemPath.empty() ? plat::DataRoot() / "oeminfo.ini" : g_oemPath;
}

void SysInfo::SetConfiguredDisplaySize(int width, int height) {
  g_width = width;
  g_height = height;
}

bool SysInfo::OemProductName(std::string_view bytes, std::string& name) {
  for (const std::string& line : OemLines(bytes)) {
    if (line.find("Product=") == std::string::npos) continue;
    // "Product=" is 8 characters long, so "Product=Box" gives "Box". A bare "Product=" gives an
    // empty name and still counts as found.
    std::string value = line.size() > 8 ? line.substr(8) : std::string();
    // Converted first and cut afterwards, so that the limit counts UTF-16 units of the result.
    name = plat::TruncateUtf16Units(FromAnsi(value), kLineChars);
    return true;
  }
  return false;
}

bool SysInfo::OemProductVersion(std::string_view bytes, std::string& version) {
  for (const std::string& line : OemLines(bytes)) {
    if (line.find("Product=") == std::string::npos || line.size() <= 8) continue;
    // The version is what follows the first dot of the value: "Product=Box.1.2" gives "1.2". A
    // line with no dot is passed over and the search goes on, whereas the name is settled by the
    // first match.
    size_t dot = line.find('.', 8);
    if (dot == std::string::npos) continue;
    version = plat::TruncateUtf16Units(FromAnsi(line.substr(dot + 1)), kVersionChars);
    return true;
  }
  return false;
}

bool SysInfo::GetProductName(std::string* name, int* length) {
  std::string value;
  if (!OemProductName(ReadOemFile(), value)) return false;
  return Hand(value, name, length, true);
}

bool SysInfo::GetProductVersion(std::string* version, int* length) {
  std::string value;
  if (!OemProductVersion(ReadOemFile(), value)) return false;
  return Hand(value, version, length, true);
}

std::string SysInfo::ProcessorTypeText(int type) {
  static const struct {
    int type;
    const char* text;
  } kTable[] = {
      {103, "SHx SH3"},       {104, "SHx SH4"},           {386, "Intel 386"},    {486, "Intel 486"},
      {586, "Intel Pentium"}, {601, "PPC 601"},           {603, "PPC 603"},      {604, "PPC 604"},
      {620, "PPC 620"},       {821, "Motorola 821"},      {2200, "Intel x64"},   {2336, "ARM920"},
      {2577, "StrongARM"},    {4000, "Mips R4000"},       {8664, "AMD x86(x64)"}, {10003, "Hitachi SH3"},
      {10004, "Hitachi SH3E"}, {10005, "Hitachi SH4"},    {21064, "Alpha 21064"}, {70001, "ARM 7TDMI"},
      {1824, "ARM720"},       {2080, "ARM820"},
  };
  for (const auto& e : kTable)
    if (e.type == type) return e.text;
  // The empty string marks an unknown type; GetProcessorInfo turns it into a failure.
  return {};
}

int SysInfo::ProcessorTypeOfMachine(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return 8664;
  if (machine == "i686" || machine == "i586") return 586;
  if (machine == "i486") return 486;
  if (machine == "i386") return 386;
  if (machine == "ia64") return 2200;
  if (machine == "alpha") return 21064;
  // 0 is not in the text table, so a machine not named above, such as aarch64, ends as a failure
  // of GetProcessorInfo.
  return 0;
}

bool SysInfo::GetProcessorInfo(int& count, std::string* type, int* length) {
  // Counts the processors online now. sysconf gives -1 on error, which the next test catches;
  // count is already set when a later step fails.
  count = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  if (count < 1) return false;
  utsname u{};
  if (::uname(&u) != 0) return false;
  std::string text = ProcessorTypeText(ProcessorTypeOfMachine(u.machine));
  if (text.empty()) return false;
  return Hand(text, type, length, true);
}

// Returns the percentage of memory in use, or -1 with both outputs unchanged when no total was
// found.
int SysInfo::GetMemoryStatus(uint64_t& total, uint64_t& available) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0, t = 0, a = 0;
  std::string unit;
  // Reads key, number and unit as a triple, so the scan breaks down at lines that carry no unit.
  // The two wanted lines stand near the top, before those. The numbers are in kB, hence the factor
  // 1024.
  while (in >> key >> value >> unit) {
    if (key == "MemTotal:") t = value * 1024;
    if (key == "MemAvailable:") a = value * 1024;
  }
  // Also keeps the division below from dividing by zero.
  if (t == 0) return -1;
  total = t;
  available = a;
  // The min keeps the unsigned subtraction from wrapping if more is available than the total. With
  // 8000 in total and 2000 available, 6000 * 100 / 8000 gives 75.
  return static_cast<int>((t - std::min(a, t)) * 100 / t);
}

bool SysInfo::GetCurrentLocalTime(std::string* text, int* length) {
  plat::SystemTime t = plat::GetLocalTime();
  // 1601 to 30827 is the range of years a Windows SYSTEMTIME can hold.
  if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 || t.wDay > 31) return false;
  char buf[64];
  // Numbers aren't padded: seven past nine on 5 March 2024 reads "2024/3/5 9:7".
  std::snprintf(buf, sizeof buf, "%d/%d/%d %d:%d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute);
  return Hand(buf, text, length, true);
}

// Gives either the short upper-case name or, where the resolver knows it, the full one with its
// domain. The length leaves out the terminator, unlike that of the getters that go through Hand.
bool SysInfo::GetHostname(std::string* name, int* length, bool netbios) {
  if (name == nullptr || length == nullptr) return false;
  char host[256] = {};
  // The last byte is held back and stays zero, because gethostname need not terminate a name it
  // had to cut.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    name->clear();
    return false;
  }
  std::string text = host;
  if (netbios) {
    // First the domain goes, then what exceeds 15 characters: "build-server-number7.lan" ends as
    // "BUILD-SERVER-NU".
    text = text.substr(0, text.find('.')).substr(0, 15);
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else if (text.find('.') == std::string::npos) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
      // A canonical name without a dot adds nothing, so the plain host name stays; a failed lookup
      // isn't an error either.
      if (res->ai_canonname && std::strchr(res->ai_canonname, '.')) text = res->ai_canonname;
      ::freeaddrinfo(res);
    }
  }
  *name = text;
  *length = static_cast<int>(plat::Utf16Units(text));
  return true;
}

// True means the values come from the X server. On false they are still filled, with the
// configured size and a depth of 0.
bool SysInfo::GetDisplayInformation(int& width, int& height, int& bitsPerPixel) {
  width = height = bitsPerPixel = 0;
  if (XScreenSize(width, height, bitsPerPixel)) return true;
  width = g_width;
  height = g_height;
  // Set again because XScreenSize may have written a depth before it failed.
  bitsPerPixel = 0;
  return false;
}

bool SysInfo::Shutdown(bool reboot, unsigned long timeout, std::string_view message) {
  // The login manager's scheduled shutdown; it checks the caller's rights itself.
  (void)message;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The login manager wants a point in time in microseconds of the real-time clock, while timeout
  // is a delay in seconds: at second 1000, a timeout of 30 gives 1030000000.
  uint64_t when = (static_cast<uint64_t>(now.tv_sec) + timeout) * 1000000ULL;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "ScheduleShutdown", &err, nullptr, "st",
                             reboot ? "reboot" : "poweroff", when);
  sd_bus_error_free(&err);
  sd_bus_unref(bus);
  // True says that the request was accepted, not that the machine has gone down.
  return r >= 0;
}

bool SysInfo::ChangeComputerName(std::string_view name) {
  // Refuses a null name only; an empty one is passed on for TimeSettings to judge.
  if (name.data() == nullptr) return false;
  TimeSettings settings;
  return settings.ChangeHostName(name);
}
