// Mutated wall layouts through the layout record reader, then every query and the writer
// over what was read: a layout is refused or read, never a crash, and what was read can
// be written and read again.
#include <layoutcore/CTLLHelper.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <platform/DebugOut.h>

namespace {

std::string g_dir;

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
  std::string dir = (std::filesystem::temp_directory_path() / "tl-tllrecords-fuzz-XXXXXX").string();
  if (!::mkdtemp(dir.data())) abort();
  g_dir = dir;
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
