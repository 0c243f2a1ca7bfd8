/*
 * Picks the folders the program works in and turns names written the Windows way into paths below
 * them. DataRoot reads the environment anew on each call and MapWindowsPath builds on it, so a
 * changed variable moves later results. HasDrive and Slashes give MapWindowsPath and ConfineName
 * the same idea of a drive prefix and a separator. Nothing here creates a folder.
 */
#include "platform/Paths.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/Text.h"

namespace fs = std::filesystem;

namespace plat {

fs::path DataRoot() {
  if (const char* r = std::getenv("TILORA_ROOT"); r != nullptr && *r != '\0') return fs::path(r);
  if (geteuid() == 0) return fs::path("/var/lib/tilora");
  // A relative XDG_DATA_HOME is skipped, as the XDG rules ask, and HOME is held to the same test.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x == '/') return fs::path(x) / "tilora";
  if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') return fs::path(h) / ".local/share/tilora";
  return fs::path("/tmp/tilora");
}

fs::path InstallDir() {
  if (const char* d = std::getenv("TILORA_INSTALL_DIR"); d != nullptr && *d != '\0') return fs::path(d);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

namespace {

std::string Slashes(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

bool HasDrive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

}  // namespace

fs::path MapWindowsPath(std::string_view winPath) {
  if (HasDrive(winPath)) {
    char drive = static_cast<char>(winPath[0] | 0x20);
    // Leading slashes must go, since joining an absolute path would drop the data root: "D:\a"
    // leaves "/a", then "a", and ends as <root>/d/a.
    std::string rest = Slashes(winPath.substr(2));
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    fs::path p = DataRoot() / std::string(1, drive);
    if (!rest.empty()) p /= rest;
    return p;
  }
  return fs::path(Slashes(winPath));
}

std::optional<fs::path> ConfineName(const fs::path& base, std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (HasDrive(name)) return std::nullopt;
  std::string s = Slashes(name);
  if (s.front() == '/') return std::nullopt;
  fs::path result = base;
  size_t start = 0;
  bool any = false;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    if (part == "..") return std::nullopt;
    // "a\.\b//c" joins as base/a/b/c, while "./" adds no part at all and is refused below.
    if (!part.empty() && part != ".") {
      result /= part;
      any = true;
    }
    start = end + 1;
  }
  if (!any) return std::nullopt;
  return result;
}

std::optional<fs::path> FindNoCase(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::path exact = dir / std::string(name);
  if (fs::exists(exact, ec)) return exact;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (EqualsNoCase(it->path().filename().string(), name)) return it->path();
  }
  return std::nullopt;
}

}  // namespace plat
