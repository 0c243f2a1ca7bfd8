// A file in the plug-in folder, read as the loader reads it before loading anything.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <routerhub/PlugInFile.h>
#include <platform/DebugOut.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (plat::SetDebugEnabled(false), true);
  (void)quiet;
  static int fd = ::memfd_create("plugin", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  routerhub::PlugInFileInfo info;
  std::string why;
  routerhub::InspectPlugInFile(fd, info, why);
  return 0;
}
