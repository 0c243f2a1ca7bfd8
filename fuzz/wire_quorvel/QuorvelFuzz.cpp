// A live-casting body with every reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wireparse/QuorvelParser.h>

// Takes the message id from the first byte and the body from the rest, then calls the readers, by
// fixed getter and by object and attribute name, once Parse succeeds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Gives ids 0x7000 to 0x7007; a first byte of 0x0A gives 0x7002.
  uint16_t id = static_cast<uint16_t>(0x7000 + data[0] % 8);
  std::vector<uint8_t> body(data + 1, data + size);
  QuorvelParser p;
  if (!p.Parse(id, body.data(), static_cast<int>(body.size()))) return 0;
  std::string s;
  int n = 0;
  p.GetClientAddress(s);
  p.GetConsoleAddress(s);
  p.GetClientHostname(s);
  p.GetQVGroupAddress(s);
  p.GetJobID(s);
  p.GetJobDesc(s);
  p.GetStrAtt("Stream Control", "vmid", s);
  p.GetIntAtt("Stream Control", "streamport", n);
  (void)(p.GetQuorvelPort() + p.GetQVGroupPort() + p.GetLogServerPort());
  p.GetResultStatus("Job");
  _QVTask t;
  p.GetTask(1, t);
  p.GetParamFromTask(1, s, 2);
  const _TlObject* o = p.GetRootObject();
  const _TlAttribute* a = nullptr;
  // A static lookup: it searches from the object passed in, not from p.
  QuorvelParser::GetObjectAndAttributePtr(o, "JobProcess", a, "Job ID");
  return 0;
}
