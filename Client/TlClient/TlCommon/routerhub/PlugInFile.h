#pragma once
// Checks a would-be driver plug-in from its bytes alone, before anything of it runs.
#include <cstdint>
#include <string>
#include <vector>

namespace routerhub {

struct PlugInFileInfo {
  bool isSharedObject = false;  // an ELF shared object for this machine
  bool hasMarker = false;
  uint32_t fileType = 0;
  uint32_t fileFlags = 0;
  uint32_t interfaceVersion = 0;
  bool exportsCreateConnect = false;  // a defined function symbol "CreateConnect"
  std::vector<std::string> needed;    // the libraries it needs, as it names them
  std::string runPath;                // where it looks for them ($ORIGIN unexpanded)
};

// Reads the ELF header, the notes and the dynamic symbols of the open file fd.
// False with why when the file is no readable ELF shared object.
bool InspectPlugInFile(int fd, PlugInFileInfo& info, std::string& why);

// Who may have put the file there: false with why unless fd is a regular file owned by
// root or the running user and writable by no one else (group write only for root's
// group).
bool CheckPlugInOwner(int fd, std::string& why);
// The same for the plug-in folder: who may swap its files.
bool CheckPlugInFolder(int fd, std::string& why);

}  // namespace routerhub
