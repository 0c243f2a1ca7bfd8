#include "routerhub/CPlugInLoader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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

// The folder decides who can swap a checked file for another before it is loaded.
bool FolderIsSafe(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    plat::DebugPrintf("CPlugInLoader: plug-in folder %s is owned by another user; nothing loaded\n", folder.c_str());
    return false;
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    plat::DebugPrintf("CPlugInLoader: plug-in folder %s is writable by others; nothing loaded\n", folder.c_str());
    return false;
  }
  return true;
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
  m_drivers.clear();
  m_modules.clear();
}

std::string CPlugInLoader::PlugInFolder() { return (plat::InstallDir() / kPlugInFolderName).string(); }

int CPlugInLoader::LoadPlugIns() {
  const std::string folder = PlugInFolder();
  plat::DebugPrintf("Folder : %s/*\n", folder.c_str());
  if (!FolderIsSafe(folder)) return static_cast<int>(m_drivers.size());

  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return static_cast<int>(m_drivers.size());
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // A fixed order, so that of two drivers listing one model the same one always wins.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) LoadOne(folder + "/" + name);
  return static_cast<int>(m_drivers.size());
}

bool CPlugInLoader::LoadOne(const std::string& path) {
  // Non-blocking so that a FIFO planted in the folder cannot stall the player.
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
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
  struct stat checked {};
  if (::fstat(file.fd, &checked) != 0) return false;

  Module module(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!module) {
    const char* err = ::dlerror();
    plat::DebugPrintf("CPlugInLoader: skip %s: %s\n", path.c_str(), err ? err : "does not load");
    return false;
  }
  // The file loaded must be the one checked above.
  link_map* map = nullptr;
  struct stat loaded {};
  if (::dlinfo(module.get(), RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
      ::stat(map->l_name, &loaded) != 0 || loaded.st_dev != checked.st_dev || loaded.st_ino != checked.st_ino) {
    plat::DebugPrintf("CPlugInLoader: skip %s: changed while it was checked\n", path.c_str());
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
