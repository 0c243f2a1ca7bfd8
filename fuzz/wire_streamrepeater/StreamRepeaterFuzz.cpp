// A stream-repeater body with every reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wireparse/StreamRepeaterParser.h>

// Takes the message id from the first byte and the body from the rest, then calls the readers once
// Parse accepts them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Gives ids 0x8000 to 0x8007; a first byte of 0x0D gives 0x8005.
  uint16_t id = static_cast<uint16_t>(0x8000 + data[0] % 8);
  // A one-byte input gives an empty body.
  std::vector<uint8_t> body(data + 1, data + size);
  StreamRepeaterParser p;
  if (!p.Parse(id, body.data(), static_cast<int>(body.size()))) return 0;
  std::string s, t;
  p.GetClientAddress(s);
  p.GetConsoleAddress(s);
  p.GetClientHostname(s);
  p.GetSRGroupAddress(s);
  p.GetJobID(s);
  p.GetJobDesc(s);
  (void)(p.GetStreamRepeaterPort() + p.GetSRGroupPort() + p.GetLogServerPort());
  p.GetResultStatus("Job");
  _SRTask task;
  p.GetTask(1, task);
  p.GetIPCameraInfo();
  p.GetStreamContentInfo();
  p.GetSystemInfo(s, t);
  return 0;
}
