#pragma once
// A program folder of its own for a test: MSCPlugins filled with chosen plug-ins, the
// command scripts beside it, and the environment pointed at it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

class PlugInFolder {
 public:
  PlugInFolder() {
    m_dir = fs::temp_directory_path() / ("routerhub-" + std::to_string(::getpid()) + "-" + std::to_string(++s_count));
    fs::create_directories(Plugins());
    ::chmod(Plugins().c_str(), 0755);
    ::setenv("TILORA_INSTALL_DIR", m_dir.c_str(), 1);
    ::setenv("TL_PLUGIN_SENTINEL", Sentinel().c_str(), 1);
    ::setenv("TL_FAKE_DRIVER_LOG", DriverLog().c_str(), 1);
    for (const char* script : {"extron_script.scp", "amx_script.scp"})
      if (fs::exists(BuiltBin() / script)) fs::copy_file(BuiltBin() / script, m_dir / script);
    // The libraries the drivers need lie beside the program, as they do when installed.
    for (const auto& e : fs::directory_iterator(BuiltBin()))
      if (e.path().extension() == ".so") fs::create_symlink(e.path(), m_dir / e.path().filename());
  }
  ~PlugInFolder() {
    ::unsetenv("TILORA_INSTALL_DIR");
    ::unsetenv("TL_PLUGIN_SENTINEL");
    ::unsetenv("TL_FAKE_DRIVER_LOG");
    std::error_code ec;
    fs::remove_all(m_dir, ec);
  }

  // The folder of the test binary, where the build puts programs and MSCPlugins.
  static fs::path BuiltBin() { return fs::read_symlink("/proc/self/exe").parent_path(); }
  fs::path Plugins() const { return m_dir / "MSCPlugins"; }
  fs::path Sentinel() const { return m_dir / "sentinel"; }
  fs::path DriverLog() const { return m_dir / "driver.log"; }

  // Copies a built real driver (matrixdrive1.so) or a test plug-in under a name.
  void AddReal(const std::string& file, const std::string& as) { Add(BuiltBin() / "MSCPlugins" / file, as); }
  void AddFake(const std::string& file, const std::string& as) { Add(fs::path(TL_FAKE_PLUGIN_DIR) / file, as); }
  void AddText(const std::string& as, const std::string& text) { std::ofstream(Plugins() / as) << text; }
  void Chmod(const std::string& name, mode_t mode) { ::chmod((Plugins() / name).c_str(), mode); }

  bool CodeRan() const { return fs::exists(Sentinel()); }
  std::string DriverLogText() const {
    std::ifstream in(DriverLog());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void Add(const fs::path& from, const std::string& as) {
    fs::copy_file(from, Plugins() / as, fs::copy_options::overwrite_existing);
    ::chmod((Plugins() / as).c_str(), 0755);
  }
  static inline int s_count = 0;
  fs::path m_dir;
};
