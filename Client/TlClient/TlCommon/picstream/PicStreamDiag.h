#pragma once
// Diagnostics of a picture-stream receiver: the statistics lines of a 10-second window,
// the debug profile "C:\tl.ini" and the picture dumps, both kept below the data root
// (<data root>/c/).
#include <platform/Time.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace picstream {

struct WindowCounts {
  uint32_t bytes = 0, recvTime = 0, pushTime = 0, popTime = 0, decodeTime = 0, convTime = 0, copyTime = 0,
           decoded = 0, conversions = 0, pops = 0, replaced = 0, pushes = 0, outOfSequence = 0, intraFirst = 0,
           predictedFirst = 0, incompleteIntra = 0, incompletePredicted = 0, outOfOrder = 0, ctrlTime = 0;
  uint32_t intraSent = 0, predictedSent = 0;
  int popLeft = 0;
};

// Growth of a sender's running count modulo 10000 over a window.
uint32_t CountGrowth(uint16_t start, uint16_t now);
std::string StatisticsLine(const WindowCounts& w, int hour, int minute, int second);
std::string AddedLine(const WindowCounts& w);

struct DebugProfile {
  int profile = 0;
  int mt = -1, saveBmp = -1, show = -1;
};
std::filesystem::path ProfilePath();
std::filesystem::path DumpFolder();
// A missing file reads as all defaults.
DebugProfile ReadDebugProfile(const std::filesystem::path& file);
// Writes key=value into [ZAVO_DECODE] (replacing the key's earlier value).
bool WriteProfileTemplate(const std::filesystem::path& file, const std::string& key, int value);
// The .bmp and .raw dump of a picture of rows srcStride apart; true when both were written.
bool SaveBitmapDump(const std::filesystem::path& folder, const plat::SystemTime& t, int width, int height,
                    const uint8_t* pixels, size_t srcStride);

}  // namespace picstream
