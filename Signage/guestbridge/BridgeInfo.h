#pragma once
// The info texts of incoming commands: fields split at '@', numbers read as the agent reads
// them, and texts posted to the agent's windows as wide text of bounded length.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bridge {

// count fields: each but the last is the text before the next '@' (empty, the rest kept,
// when no '@' is left); the last is what remains.
std::vector<std::string> SplitFields(std::string_view info, size_t count);

// Leading blanks, a sign and digits as a number; 0 when none; held to the 32-bit range.
long InfoNumber(std::string_view info);

// Buffers the get/set store sets aside for an answer of this many characters.
int GetSetBufferCount(size_t infoChars);

// The info as UTF-16 for a posted buffer: at most maxUnits code units, cut before a
// character that does not fit whole; bytes that are no UTF-8 become U+FFFD.
std::u16string PostedText(std::string_view utf8, size_t maxUnits);
constexpr size_t kPostedTextUnits = 259;

// The settings a device-information notice gives (count, type, boundary, array, player).
struct DeviceInfo {
  long count = 0;
  std::string type;
  std::string boundary;
  std::string array;
  std::string player;
};
DeviceInfo ReadDeviceInfo(std::string_view info);

// The six fields of a play-status notice.
struct PlayStatus {
  std::string scheduleId, contentId, version, messageId, messageVersion, lastJobTime;
};
PlayStatus ReadPlayStatus(std::string_view info);

}  // namespace bridge
