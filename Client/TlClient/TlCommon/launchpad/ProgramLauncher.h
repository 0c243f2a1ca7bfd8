#pragma once
// Starts other programs, optionally waiting until they end. Never through a command
// shell: the program gets an argv; files that are not programs go to the desktop's
// opener.
#include <cstdint>
#include <string_view>

class ProgramLauncher {
 public:
  // Show commands of the calling form; a Linux program has no window state to set.
  static constexpr int kSwHide = 0;
  static constexpr int kSwShowNormal = 1;

  ProgramLauncher() = default;
  virtual ~ProgramLauncher() = default;

  // Starts file (a program, or a document for the desktop's opener) with parameters
  // split into arguments. Without waiting: true when it started. With waiting: polls
  // every 500 ms until it ended; true when that was seen.
  bool ShellExecuteW(std::string_view file, std::string_view parameters, bool wait, int show);
  // Starts applicationPath with commandLine split into its argv (the first word is
  // the program's own name), standard input, output and error to none; three attempts.
  // Both texts must be non-empty. With waiting it waits until the program ends.
  bool CreateProcessW(std::string_view applicationPath, std::string_view commandLine, unsigned short show, bool wait);
};
