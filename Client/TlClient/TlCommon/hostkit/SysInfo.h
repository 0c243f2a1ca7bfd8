#pragma once
// Facts about the PC: product name and version from the OEM information file, the
// processors, memory, the local time as text, the host name and the display size.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

class SysInfo {
 public:
  SysInfo() = default;
  virtual ~SysInfo();

  // Lengths count the terminator (characters + 1), except GetHostname's.
  bool GetProductName(std::string* name, int* length);
  bool GetProductVersion(std::string* version, int* length);
  bool GetProcessorInfo(int& count, std::string* type, int* length);
  // Memory load in percent; -1 when it can't be read.
  int GetMemoryStatus(uint64_t& total, uint64_t& available);
  bool GetCurrentLocalTime(std::string* text, int* length);
  // netbios: the short name in capitals (at most 15 characters); else the full name.
  bool GetHostname(std::string* name, int* length, bool netbios);
  // From the X display when there is one (true); otherwise the configured size, bits
  // per pixel 0, and false.
  bool GetDisplayInformation(int& width, int& height, int& bitsPerPixel);
  // Through the system's login manager: power off or restart after timeout seconds.
  bool Shutdown(bool reboot, unsigned long timeout, std::string_view message);
  bool ChangeComputerName(std::string_view name);

  // The OEM information file: <data root>/oeminfo.ini unless set.
  static void SetOemInfoPath(const std::filesystem::path& path);
  static std::filesystem::path OemInfoPath();
  // The display size used without a display (1920 x 1080 unless set).
  static void SetConfiguredDisplaySize(int width, int height);

  // The text of a processor type number; empty for one not in the table.
  static std::string ProcessorTypeText(int type);
  // The processor type number of a machine name ("x86_64" -> 8664); 0 when unknown.
  static int ProcessorTypeOfMachine(std::string_view machine);
  // The values of the OEM file's first "Product=" line (name) and of the first one
  // holding a "." after it (version); false when there is none.
  static bool OemProductName(std::string_view fileBytes, std::string& name);
  static bool OemProductVersion(std::string_view fileBytes, std::string& version);
};
