// A job-agent body with every reader.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <wireparse/JobAgentParser.h>

// Takes the message id from the first byte and the body from the rest, and calls the readers only
// once Parse has accepted them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Gives ids 0x2000 to 0x2007; a first byte of 0x0B gives 0x2003.
  uint16_t id = static_cast<uint16_t>(0x2000 + data[0] % 8);
  std::vector<uint8_t> body(data + 1, data + size);
  JobAgentParser p;
  if (!p.Parse(id, body.data(), static_cast<int>(body.size()))) return 0;
  std::string s;
  p.GetClientAddress(s);
  p.GetConsoleAddress(s);
  p.GetPlayerType(s);
  p.GetClientHostname(s);
  p.GetJobID(s);
  p.GetDeviceList(s);
  p.GetParamFromTask(1, s, 2);
  (void)(p.GetConsolePort() + p.GetTAPort() + p.GetCpuUsage() + p.GetMemoryUsage() + p.GetTaskLength());
  p.GetIsAliveTlAgent();
  p.GetResultStatus("Job");
  std::optional<_Task> t;
  // Starts at -1 so that a negative index is tried too.
  for (int16_t i = -1; i < 4; ++i) p.GetTask(i, t);
  p.GetSystemInfos();
  p.GetNetworkInfos();
  p.GetVideoInfos();
  p.GetDiskInfo();
  p.GetAppVersionInfos();
  return 0;
}
