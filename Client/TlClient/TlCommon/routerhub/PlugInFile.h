#pragma once
// Checks a would-be driver plug-in from its bytes alone, before anything of it runs.
#include <cstdint>
#include <string>

namespace routerhub {

struct PlugInFileInfo {
  bool isSharedObject = false;  // an ELF shared object for this machine
  bool hasMarker = false;
  uint32_t fileType = 0;
  uint32_t fileFlags = 0;
  uint32_t interfaceVersion = 0;
  bool exportsCreateConnect = false;  // a defined function symbol "CreateConnect"
};

// Reads the ELF header, the notes and the dynamic symbols of the open file fd.
// False with why when the file is no readable ELF shared object.
bool InspectPlugInFile(int fd, PlugInFileInfo& info, std::string& why);

// Who may have put the file there: false with why unless fd is a regular file owned by
// root or the running user and not writable by others.
bool CheckPlugInOwner(int fd, std::string& why);

}  // namespace routerhub
