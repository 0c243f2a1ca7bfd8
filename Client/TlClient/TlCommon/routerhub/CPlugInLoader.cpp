#include "routerhub/CPlugInLoader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <platform/DebugOut.h>
#include <platform/Paths.h>
#include <routerhub/PlugInFile.h>
#include <routerhub/PlugInMarker.h>

namespace {

constexpr char kPlugInFolderName[] = "MSCPlugins";

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The dynamic loader hands back an earlier module of the same name without opening the
// file, and modules with unique symbols stay after they are closed: the descriptor's
// name is spelt anew ("/proc/self/fd/./N", ...) until it names nothing loaded.
constexpr int kMaxSpellings = 64;
std::mutex g_loadLock;  // the name chosen is still free when it is loaded

std::string FdPath(int fd, int spelling) {
  std::string path = "/proc/self/fd/";
  for (int i = 0; i < spelling; ++i) path += "./";
  return path + std::to_string(fd);
}

// Loads the open file fd itself, never whatever its name in the folder leads to now.
void* LoadDescriptor(int fd, std::string& why) {
  std::lock_guard<std::mutex> g(g_loadLock);
  for (int spelling = 0; spelling < kMaxSpellings; ++spelling) {
    std::string path = FdPath(fd, spelling);
    if (void* loaded = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
      // Loaded already: by this name (maybe another file: try another spelling), or
      // the same file under another name (then that module is this file).
      link_map* map = nullptr;
      bool sameName = ::dlinfo(loaded, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
                      path == map->l_name;
      if (!sameName) return loaded;
      ::dlclose(loaded);
      continue;
    }
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* err = ::dlerror();
      why = err ? err : "does not load";
    }
    return module;
  }
  why = "no free name to load it by";
  return nullptr;
}

}  // namespace

void CPlugInLoader::ModuleCloser::operator()(void* handle) const {
  if (handle != nullptr) ::dlclose(handle);
}

CPlugInLoader::CPlugInLoader() = default;

CPlugInLoader::~CPlugInLoader() {
  plat::DebugOut("\n================ CPlugInLoader Destructor ==========\n");
  m_pSelected = nullptr;
  // Every driver object goes before any module: its code lives in the module.
  for (auto& driver : m_drivers) driver.reset();
  for (auto& module : m_modules) module.reset();
  for (auto& module : m_dependencies) module.reset();
  m_drivers.clear();
  m_modules.clear();
  m_dependencies.clear();
}

std::string CPlugInLoader::PlugInFolder() { return (plat::InstallDir() / kPlugInFolderName).string(); }

int CPlugInLoader::LoadPlugIns() {
  const std::string folder = PlugInFolder();
  plat::DebugPrintf("Folder : %s/*\n", folder.c_str());
  // The folder checked is the folder read: every file is opened through its descriptor.
  FdCloser dirFd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dirFd.fd < 0) return static_cast<int>(m_drivers.size());
  std::string why;
  if (!routerhub::CheckPlugInFolder(dirFd.fd, why)) {
    plat::DebugPrintf("CPlugInLoader: plug-in folder %s is %s; nothing loaded\n", folder.c_str(), why.c_str());
    return static_cast<int>(m_drivers.size());
  }
  int listFd = ::fcntl(dirFd.fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (dir == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return static_cast<int>(m_drivers.size());
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // A fixed order, so that of two drivers listing one model the same one always wins.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) LoadOne(dirFd.fd, folder, name);
  return static_cast<int>(m_drivers.size());
}

void CPlugInLoader::LoadDependencies(const std::string& folder, const std::vector<std::string>& needed,
                                     const std::string& runPath) {
  std::vector<std::string> dirs;
  size_t start = 0;
  while (start <= runPath.size()) {
    size_t end = runPath.find(':', start);
    if (end == std::string::npos) end = runPath.size();
    std::string dir = runPath.substr(start, end - start);
    start = end + 1;
    // Only the folders named from the plug-in's own place; the dynamic loader finds
    // the others itself.
    for (const char* origin : {"${ORIGIN}", "$ORIGIN"}) {
      size_t at = dir.find(origin);
      if (at == std::string::npos) continue;
      dir.replace(at, std::strlen(origin), folder);
      dirs.push_back(dir);
      break;
    }
  }
  if (dirs.empty()) return;
  for (const std::string& lib : needed) {
    if (lib.empty() || lib.find('/') != std::string::npos) continue;
    if (void* loaded = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
      ::dlclose(loaded);
      continue;
    }
    for (const std::string& dir : dirs) {
      std::string path = dir + "/" + lib;
      if (::access(path.c_str(), R_OK) != 0) continue;
      if (void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) m_dependencies.emplace_back(module);
      break;
    }
  }
}

bool CPlugInLoader::LoadOne(int folderFd, const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  // Non-blocking so that a FIFO planted in the folder cannot stall the player.
  FdCloser file{::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) {
    plat::DebugPrintf("CPlugInLoader: skip %s: cannot open\n", path.c_str());
    return false;
  }
  std::string why;
  routerhub::PlugInFileInfo info;
  if (!routerhub::CheckPlugInOwner(file.fd, why) || !routerhub::InspectPlugInFile(file.fd, info, why)) {
    plat::DebugPrintf("CPlugInLoader: skip %s: %s\n", path.c_str(), why.c_str());
    return false;
  }
  if (!info.hasMarker)
    why = "no plug-in marker";
  else if (info.fileType != routerhub::kPlugInFileTypeDll)
    why = "not a driver library";
  else if ((info.fileFlags & routerhub::kPlugInFlagDebug) != 0)
    why = "a debug build";
  else if (info.interfaceVersion != kMatrixInterfaceVersion)
    why = "built against another driver interface";
  else if (!info.exportsCreateConnect)
    why = "no export " TL_CREATE_CONNECT_NAME;
  if (!why.empty()) {
    plat::DebugPrintf("CPlugInLoader: skip %s: %s\n", path.c_str(), why.c_str());
    return false;
  }

  LoadDependencies(folder, info.needed, info.runPath);
  Module module(LoadDescriptor(file.fd, why));
  if (!module) {
    plat::DebugPrintf("CPlugInLoader: skip %s: %s\n", path.c_str(), why.c_str());
    return false;
  }
  auto create = reinterpret_cast<CreateConnectFn>(::dlsym(module.get(), TL_CREATE_CONNECT_NAME));
  if (create == nullptr) {
    plat::DebugPrintf("CPlugInLoader: skip %s: no export " TL_CREATE_CONNECT_NAME "\n", path.c_str());
    return false;
  }
  plat::DebugPrintf("** LoadLibrary : %s\n", path.c_str());
  std::unique_ptr<IConnectMatrix> driver(create());
  if (!driver) return false;
  m_drivers.push_back(std::move(driver));
  m_modules.push_back(std::move(module));
  return true;
}

int CPlugInLoader::SetMatSwitcherType(std::string_view modelName) {
  if (modelName.empty()) return 0;
  int found = 0;
  char name[kMatrixModelNameCapacity];
  for (auto& driver : m_drivers) {
    int count = 0;
    driver->GetSupportModelCount(count);
    for (int i = 0; i < count; ++i) {
      std::memset(name, 0, sizeof name);
      if (driver->GetType(name, sizeof name, i) != 1) continue;
      // Bounded even if a driver leaves the name without its terminator.
      if (modelName == std::string_view(name, ::strnlen(name, sizeof name))) {
        m_pSelected = driver.get();
        found = 1;
        break;
      }
    }
  }
  return found;
}

int CPlugInLoader::GetMatSwitcherModel(MatrixModelList* out) {
  if (out == nullptr) return 0;
  for (auto& driver : m_drivers) {
    MatrixModelList scratch;
    MatrixModelList* list = &scratch;
    driver->GetModelList(&list);
    plat::DebugPrintf("CPlugInLoader::GetMatSwitcherModel nCount : %d\n", static_cast<int>(scratch.size()));
    out->insert(out->end(), scratch.begin(), scratch.end());
  }
  return 1;
}
