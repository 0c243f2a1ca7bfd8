// Mutated wall layouts through the whole reader, for two PCs and for all screens, and as a
// wall template: the reader must refuse or read them, never crash, and the tree must
// survive a deep copy.
#include <layoutcore/RtTllHelper.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <platform/DebugOut.h>

namespace {
std::string g_root;
void RemoveRoot() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

std::string g_repo;

void Walk(const TlRtContent& c) {
  for (short i = 0; i < c.GetSceneCount(); ++i) {
    const TlRtScene* s = c.GetSceneAt(i);
    for (short k = 0; k < s->GetScreenCount(); ++k) {
      const TlRtScreen* screen = s->GetScreen(k);
      (void)c.GetMediaContents(screen->GetMediaContentsID());
    }
  }
  for (short g = 0; g < c.GetMediaContentsSize(); ++g) {
    const TlRtMediaContents* group = c.GetMediaContentsAt(g);
    for (short i = 0; i < group->GetMediaSourceCount(); ++i) {
      int delay = 0;
      group->GetMediaSource(i)->GetEffectDependency("VM001", "Out", delay);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plat::SetDebugEnabled(false);
  std::string root = (std::filesystem::temp_directory_path() / "tl-layout-fuzz-XXXXXX").string();
  if (!::mkdtemp(root.data())) abort();
  // The data root goes when the process ends normally.
  g_root = root;
  std::atexit(RemoveRoot);
  // Keep the configuration lookups inside a data root of our own.
  ::setenv("TILORA_ROOT", root.c_str(), 1);
  g_repo = root + "/repository";
  std::filesystem::create_directories(g_repo);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(g_repo + "/f.tll", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  RtTllHelper helper;
  helper.SetRepositDirectroy(g_repo);
  const struct {
    const char* vmid;
    bool all;
  } runs[] = {{"VM001", false}, {"VM003", true}};
  for (const auto& r : runs) {
    TlRtContent content;
    if (helper.ParseTLL("f.tll", r.vmid, &content, "dev-1", r.all)) {
      Walk(content);
      TlRtContent copy;
      copy.CloneFrom(content);
      Walk(copy);
    }
  }
  // A wall template has the same shape: its monitors feed the pattern-screen geometry.
  TlRtContent wall;
  if (helper.ParseTLT(g_repo + "/f.tll", "VM001", "dev-1", &wall)) Walk(wall);
  return 0;
}
