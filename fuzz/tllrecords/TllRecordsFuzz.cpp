// Mutated wall layouts through the layout record reader, then every query and the writer
// over what was read: a layout is refused or read, never a crash, and what was read can
// be written and read again.
#include <layoutcore/CTLLHelper.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <platform/DebugOut.h>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "tl-tllrecords-fuzz-";
std::string g_dir;

void RemoveOwnFolder() {
  std::error_code ec;
  if (!g_dir.empty()) fs::remove_all(g_dir, ec);
}

// A run that crashed ends without exit handlers and leaves its folder; the next run
// removes folders of ours whose process is gone. Only real folders of this user.
void RemoveStaleFolders(const fs::path& tmp) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(tmp, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    const char* first = name.data() + kPrefix.size();
    const char* last = name.data() + name.size();
    pid_t pid = 0;
    auto [end, err] = std::from_chars(first, last, pid);
    if (err != std::errc() || end == last || *end != '-' || pid <= 0 || pid == ::getpid())
      continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // still running, or not ours to ask
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      continue;
    fs::remove_all(e.path(), ec);
  }
}

void Query(CTLLHelper& h) {
  int a = 0, b = 0;
  h.GetWallArray(a, b);
  h.GetWallBoundary(a, b);
  (void)h.GetMatrixSwitcherMap();
  TllList<_MONITORFORMAT> monitors;
  TllList<_MEDIACONTENTSFORMAT> groups;
  TllList<_SCENEFORMAT> scenes;
  TllList<_FILEITEMFORMAT> files;
  h.GetMonitorMapList(monitors);
  h.GetMediaContentsList(groups);
  h.GetSceneList(scenes);
  h.GetFileItemList(files);
  std::map<std::string, std::vector<std::string>> map;
  h.GetDownloadFileMap(map);
  std::vector<std::string> ids;
  h.MCIdsToFileID({-1, 0, 1, 2, 3}, ids);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plat::SetDebugEnabled(false);
  const fs::path tmp = fs::temp_directory_path();
  RemoveStaleFolders(tmp);
  std::string dir =
      (tmp / (std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(dir.data())) abort();
  g_dir = dir;
  std::atexit(RemoveOwnFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = g_dir + "/in.tll", out = g_dir + "/out.tll";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  CTLLHelper h;
  const int read = h.ParsingTLLFile(in);
  Query(h);  // also over the part a refused layout leaves
  if (read == 1 && h.SetNewFileIDToTLLFile("f-poster", "f-new", out) == 1) {
    CTLLHelper again;
    if (again.ParsingTLLFile(out) == 1) Query(again);
  }
  h.Release();
  return 0;
}
