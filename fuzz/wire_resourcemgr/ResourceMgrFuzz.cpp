// A language file, through the file reader, with look-ups.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <wireparse/CResourceMgr.h>

// Writes the input to a file, because Open takes a path, then looks up strings in it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The process id keeps fuzzers running side by side off each other's file.
  static const std::string path = "/tmp/wire_resourcemgr_fuzz." + std::to_string(::getpid()) + ".xml";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto& rm = CResourceMgr::GetInstance();
  rm.Open(path);
  rm.GetString("Language");
  rm.GetString("a");
  rm.GetMenuStringW("Menu", "File");
  rm.GetMenuStringW("a", "b");
  // The instance is shared by all runs.
  rm.Close();
  return 0;
}
