// A received wall message: taken apart, handed to every parser, framed again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <wireparse/LogSenderParser.h>
#include <wireparse/MessageControl.h>
#include <wireparse/SceneCtrlParser.h>
#include <wireparse/TiloraParser.h>
#include <wireparse/WatcherParser.h>

// Feeds one datagram to two MessageControl objects, lets five parsers read it through the first,
// then queries them and asks for the message parts again. The parsers outlive the loop, so the
// getters see what Parse left in them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fixed key and a clock that always returns 0 keep both from varying between runs.
  SetScrambleKey({0x11, 0x22, 0x33, 0x44});
  // Exact-size copy so any read past the datagram is caught.
  std::vector<uint8_t> dgram(data, data + size);
  MessageControl mc;
  mc.SetClock([] { return 0ULL; });
  // 0xFFFF is the id of "no message"; such input ends the run before any parser sees it.
  if (mc.SetMessageData(dgram.data(), static_cast<int>(dgram.size())) == 0xFFFF) return 0;
  MessageControl mobile;
  mobile.SetMessageDataForMobile(dgram.data(), static_cast<int>(dgram.size()));

  TiloraParser tilora;
  WatcherParser watcher;
  SceneCtrlParser scene;
  LogSenderParser log;
  SetupParser setup;
  IMsgParser* parsers[] = {&tilora, &watcher, &scene, &log, &setup};
  // The result of Parse is not looked at, so the getters run either way.
  for (IMsgParser* p : parsers) mc.Parse(p);

  std::string s;
  int16_t n = 0;
  int mode = 0;
  tilora.GetVMID(s);
  tilora.GetFileID(s);
  tilora.GetFilename(s);
  tilora.GetSceneNumber(n);
  tilora.GetResultStatus("Contents Update");
  tilora.GetOperMode(mode);
  watcher.GetClientAppName(s);

  std::vector<uint8_t> out;
  uint16_t len = 0;
  mc.GetMessageBody(out, len);
  log.GetMessageBody(out, len);
  mc.GetContent(out, len, &log);
  return 0;
}
