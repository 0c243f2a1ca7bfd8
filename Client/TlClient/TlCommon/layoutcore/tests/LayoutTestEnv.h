#pragma once
// A data root of its own for a test: registry, the player's configuration folder with a
// tilora.cfg that names this PC's VmID, and a repository folder for layouts.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <hostkit/RegHandler.h>
#include <settingstore/CConfigManager.h>

class LayoutTestEnv {
 public:
  LayoutTestEnv() {
    std::string t = (std::filesystem::temp_directory_path() / "tl-layout-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    base_ = root_ / "player";
    repo_ = root_ / "repository";
    std::filesystem::create_directories(base_ / "Config");
    std::filesystem::create_directories(repo_);
    RegHandler reg;
    const std::string dir = base_.string();
    reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", dir,
                       static_cast<unsigned long>(2 * dir.size() + 2));
  }
  ~LayoutTestEnv() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    ::unsetenv("TILORA_ROOT");
  }
  // tilora.cfg with this PC's VmID; an empty text removes the file.
  void SetConfigVmid(const std::string& vmid) const {
    auto path = base_ / "Config" / "tilora.cfg";
    if (vmid.empty()) {
      std::filesystem::remove(path);
      return;
    }
    std::ofstream(path) << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<tilora>\n\t<player>\n\t\t<vmid>"
                        << vmid << "</vmid>\n\t</player>\n</tilora>\n";
  }
  const std::filesystem::path& Repo() const { return repo_; }
  void WriteLayout(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories((repo_ / name).parent_path());
    std::ofstream(repo_ / name, std::ios::binary) << text;
  }

 private:
  std::filesystem::path root_, base_, repo_;
};

inline std::filesystem::path TestSource() {
  const char* src = std::getenv("TILORA_TEST_SRC");
  return src ? std::filesystem::path(src) : std::filesystem::path(".");
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
