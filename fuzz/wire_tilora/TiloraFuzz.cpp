// A wall XML body as the agent or player reads it, with every getter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wireparse/TiloraParser.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the message id; the rest is the body.
  static const uint16_t kIds[] = {0x1001, 0x1002, 0x1004, 0x1005, 0x1006, 0x1010, 0x1011, 0x1012, 0x1013, 0x1FFF};
  uint16_t id = kIds[data[0] % (sizeof kIds / sizeof kIds[0])];
  std::vector<uint8_t> body(data + 1, data + size);
  TiloraParser p;
  if (!p.Parse(id, body.data(), static_cast<int>(body.size()))) return 0;
  std::string s;
  int16_t scene = 0;
  int mode = 0;
  p.GetVMID(s);
  p.GetScheduleID(s);
  p.GetLastScheduleID(s);
  p.GetContentID(s);
  p.GetTextID(s);
  p.GetFileID(s);
  p.GetFilename(s);
  p.GetResultID(s);
  p.GetResultClass(s);
  p.GetResultDesc(s);
  p.GetStopObjectID(s);
  p.GetStopObjectType(s);
  p.GetCancelObjectID(s);
  p.GetTextProcessingID(s);
  p.GetSceneNumber(scene);
  p.HasAttribute("Signage");
  p.GetResultStatus("Contents Update");
  p.GetOperMode(mode);
  // What was read goes back out through a builder.
  if (p.GetFilename(s)) p.SetPlayIdleContent(s);
  return 0;
}
