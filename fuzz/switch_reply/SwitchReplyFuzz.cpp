// Switcher replies and command templates as the drivers read them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <matrixdrive1/ExtronMsgParser.h>
#include <platform/DebugOut.h>
#include <switchscript/MSUtil.h>
#include <switchscript/MsDialog.h>

// Runs one input through the reply parsers as text and through the command template functions as
// raw bytes, trapping when a template call returns neither kNoRoom nor a position from 0 to 64,
// the size of buf.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (plat::SetDebugEnabled(false), true);
  (void)quiet;
  std::string text = msdialog::ReplyText(data, static_cast<int>(size > 4096 ? 4096 : size));
  ExtronMsgParser parser;
  // The secret is the first 0 to 8 bytes of the reply itself, so the two share content: 20 bytes
  // of text give 20 % 9 = 2.
  parser.SetSecret(text.substr(0, text.size() % 9));
  parser.NeedLogin(text);
  parser.CheckRevData(text);
  parser.CheckTieReply(text);
  parser.ErrorCode(text);
  msdialog::MaskSecret(text, text.substr(0, text.size() % 5));

  MSUtil util;
  std::array<uint8_t, 64> buf{};
  int end = util.CheckCmd(std::string_view(reinterpret_cast<const char*>(data), size), buf, 0);
  if (end != MSUtil::kNoRoom && (end < 0 || end > 64)) __builtin_trap();
  // The last argument runs from 0 to 69, so some inputs pass a number above the buffer's 64 bytes.
  end = util.AddValue(std::string_view(reinterpret_cast<const char*>(data), size), buf, static_cast<uint16_t>(size % 70));
  if (end != MSUtil::kNoRoom && (end < 0 || end > 64)) __builtin_trap();
  return 0;
}
