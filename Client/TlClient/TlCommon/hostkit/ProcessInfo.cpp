/*
 * Finds processes by program name and reads their details straight from /proc. GetProcessIDs walks
 * the numeric directories and compares each one's ImageName with the wanted name. Processes can
 * end at any point during this, so a failed read yields an empty or failure value.
 */
#include "hostkit/ProcessInfo.h"

#include <dirent.h>
#include <sys/stat.h>

#include <platform/Text.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

ProcessInfo::~ProcessInfo() = default;

std::string ProcessInfo::ImageName(unsigned long pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  fs::path exe = fs::read_symlink(base + "/exe", ec);
  if (!ec) {
    std::string name = exe.filename().string();
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel appends this suffix once the program file has been removed or replaced, as after
    // an update; without the cut such a process would no longer match its name.
    if (name.size() > kDeleted.size() && name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      name.resize(name.size() - kDeleted.size());
    return name;
  }
  // Another user's process (without the right to follow its exe): the first argument.
  std::ifstream in(base + "/cmdline", std::ios::binary);
  std::string arg0;
  std::getline(in, arg0, '\0');
  return fs::path(arg0).filename().string();
}

long ProcessInfo::OwnerUid(unsigned long pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_uid);
}

void ProcessInfo::GetProcessIDs(std::string_view name, std::vector<unsigned long>& ids) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  std::vector<unsigned long> found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    // Skips entries that are not purely numeric, such as "self", which parses as 0.
    if (pid == 0 || *end != '\0') continue;
    std::string image = ImageName(pid);
    if (!image.empty() && plat::EqualsNoCase(image, name)) found.push_back(pid);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  ids = std::move(found);
}

int ProcessInfo::GetCommandLineString(unsigned long pid, std::string* commandLine) {
  if (commandLine == nullptr || !commandLine->empty()) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return 0;
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (raw.empty()) return 0;  // a kernel thread or a process that is ending
  if (raw.back() == '\0') raw.pop_back();
  std::string line;
  size_t start = 0;
  // The "<=" keeps an empty last argument: raw "a\0" after the pop still gives a second, empty
  // one, written as "".
  while (start <= raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string arg = raw.substr(start, end - start);
    if (!line.empty()) line += ' ';
    if (arg.empty() || arg.find_first_of(" \t") != std::string::npos)
      line += "\"" + arg + "\"";
    else
      line += arg;
    start = end + 1;
  }
  *commandLine = line;
  // Two bytes per UTF-16 unit, without a terminator: "ls -l" gives 10.
  return static_cast<int>(2 * plat::Utf16Units(line));
}
