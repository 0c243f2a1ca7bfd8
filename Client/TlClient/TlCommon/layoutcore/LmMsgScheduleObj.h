#pragma once
// The signage player's playlist record (data type 3948 behind the server message header):
// a fixed 687,224-byte record of up to 200 items, read field by field.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct LmScheduleEffect {
  std::string name;        // effect plug-in identifier
  int32_t durationSec = 0;
  int32_t optionCode = 0;
  int32_t delayStepMs = 0;
  int32_t delayDirection = 0;  // 0..3
  int32_t div = 0;
};

struct LmScheduleItem {
  std::string path;      // media file on the signage side
  std::string typeGuid;
  int32_t playTimeMs = 0;
  LmScheduleEffect in;
  LmScheduleEffect out;
  bool hasIn = false;
  bool hasOut = false;
};

struct _LmMsgScheduleObj {
  static constexpr size_t kSize = 687224;
  static constexpr size_t kHeadSize = 24;
  static constexpr size_t kItemSize = 3436;
  static constexpr int kMaxItems = 200;
  // Offsets within an item and sizes of its text fields, in bytes.
  static constexpr size_t kPathOffset = 0, kPathBytes = 1040;
  static constexpr size_t kGuidOffset = 1040, kGuidBytes = 244;
  static constexpr size_t kPlayTimeOffset = 1284;
  static constexpr size_t kInEffectOffset = 1288, kOutEffectOffset = 1828, kEffectNameBytes = 520;
  static constexpr size_t kHasInOffset = 2368, kHasOutOffset = 2372;
  static constexpr size_t kCountOffset = 8;

  int32_t itemCount = 0;
  std::vector<LmScheduleItem> items;

  // The record from its bytes; nullopt (with a debug line) for a record shorter than
  // kSize or an item count outside 0..200. A text without its terminator ends at its field.
  static std::optional<_LmMsgScheduleObj> Read(const uint8_t* data, size_t size);
};
