#pragma once
// Processes by image name, and the command line of one process, read from /proc.
// The image name of a process is the file name of its program ("screenrunner").
#include <string>
#include <string_view>
#include <vector>

class ProcessInfo {
 public:
  ProcessInfo() = default;
  virtual ~ProcessInfo();

  // The ids of every process whose program file name equals name (case ignored), in
  // ascending order; ids is cleared first. Left as it was when /proc can't be listed.
  void GetProcessIDs(std::string_view name, std::vector<unsigned long>& ids);
  // The command line (arguments joined by blanks, an argument with a blank in double
  // quotes) into *commandLine, which must be empty; its size in UTF-16 bytes, 0 on
  // any failure (nothing stored).
  int GetCommandLineString(unsigned long pid, std::string* commandLine);

  // The program file name of a process, empty when it can't be read.
  static std::string ImageName(unsigned long pid);
  // The user id owning a process, -1 when it is gone.
  static long OwnerUid(unsigned long pid);
};
