// A mobile-console message: the 26-byte envelope and the request parser with every getter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wireparse/MobileConsoleParser.h>
#include <wireparse/MobileMessageControl.h>

// Loads the same bytes into two MobileMessageControl objects through different entry points and
// parses both into one parser, so the getters run after the second Parse. Message parts are then
// requested from mc, the full content only if the parser takes a result status.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetScrambleKey({0x11, 0x22, 0x33, 0x44});
  std::vector<uint8_t> msg(data, data + size);
  MobileMessageControl mc;
  // A constant time keeps the clock from making two runs of one input differ.
  mc.SetClock([] { return 0ULL; });
  if (mc.SetMessageData(msg.data(), static_cast<int>(msg.size())) == 0xFFFF) return 0;
  MobileMessageControl mobile;
  mobile.SetMessageDataForMobile(msg.data(), static_cast<int>(msg.size()));
  MobileConsoleParser p;
  mc.Parse(&p);
  mobile.Parse(&p);
  std::string s;
  p.GetConnectID(s);
  p.GetConnectPW(s);
  p.GetDeletingContentsType(s);
  p.GetChangingSceneNumberForSCCM(s);
  p.GeContentsUpdateFileName(s);
  p.GetReqContentsNum(s);
  std::vector<std::string> a, b, c;
  p.GetDeleteingContentsInfoList(a, b);
  p.GetAddContentsList(a, b, c);
  p.GetDuplicationCheckContentsList(a, b, c);
  p.GetContentsMoveInfo(a);
  p.GetSceneContentsMoveInfo(a);
  std::vector<uint8_t> out;
  uint32_t len = 0;
  mc.GetMessageBody(out, len);
  mc.GetContentExceptBody(out, len, nullptr);
  // s still holds what the getters left there, so the result text can come from the input.
  if (p.SetResultStatus(0x9020, "Result", TLM_RESULT_OK, s)) mc.GetContent(out, len, &p);
  return 0;
}
