// A private data root and window-bus prefix for one test program, and a reader of the
// lines the program logged.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <ldutil/LdLogWriter.h>

namespace cgtest {

inline std::filesystem::path Root() {
  static const std::filesystem::path root = [] {
    // Folders of earlier runs whose program is gone (a late log line can outlive the clean-up).
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("cgtest-", 0) == 0 && !std::filesystem::exists("/proc/" + n.substr(7)))
        std::filesystem::remove_all(e.path(), ec);
    }
    auto p = std::filesystem::temp_directory_path() / ("cgtest-" + std::to_string(::getpid()));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    ::setenv("TILORA_ROOT", p.c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("cgtest-" + std::to_string(::getpid())),
                                  ec);
    });
    ::setenv("TILORA_BUS_PREFIX", ("cgtest" + std::to_string(::getpid()) + "-").c_str(), 1);
    // The toolkit's accessibility bridge looks for a session bus that a test machine may
    // not have, and may wait many seconds for it; nothing here reads it.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    return p;
  }();
  return root;
}

// Everything logged so far.
inline std::string LogText() {
  std::ifstream in(LdLoggerNew::GetInstance().CurrentFile());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

}  // namespace cgtest
