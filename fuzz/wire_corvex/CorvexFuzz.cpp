// A server message relayed by the signage player.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wireparse/CorvexMessageControl.h>

// Loads the input as one relayed message and, unless that returns a negative value, runs the
// getters. They share s, out and len, so SetResultDescription gets whatever s holds by then.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> msg(data, data + size);
  CorvexMessageControl cm;
  if (cm.SetCorvexMessageData(msg.data(), msg.size()) < 0) return 0;
  std::string s;
  int len = 0;
  std::vector<uint8_t> out;
  cm.GetCmdType(s);
  cm.GetID(s);
  cm.GetBody(s, len);
  cm.GetBodyData(out, len);
  cm.GetUniqueID(out);
  cm.SetResultDescription(s);
  cm.GetCorvexContent(out, len);
  return 0;
}
