#pragma once
// The proof-of-play notice the wall player and the slide element send the signage player's
// agent: a 632-byte record of what played (its id and name) and from when to when.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <platform/Bytes.h>
#include <platform/Text.h>
#include <platform/Time.h>

constexpr uint64_t kProofOfPlayDataType = 0x10001018;
constexpr size_t kProofOfPlayRecordSize = 632;
using ProofOfPlayRecord = std::array<uint8_t, kProofOfPlayRecordSize>;

// Id (40 wide characters), name (260), then the start and end times, zeros elsewhere.
inline ProofOfPlayRecord MakeProofOfPlayRecord(std::string_view id, std::string_view name,
                                               const plat::SystemTime& start, const plat::SystemTime& end) {
  ProofOfPlayRecord r{};
  plat::WriteWideField(r.data(), 40, id);
  plat::WriteWideField(r.data() + 80, 260, name);
  size_t at = 600;
  for (const plat::SystemTime* t : {&start, &end})
    for (uint16_t v : {t->wYear, t->wMonth, t->wDayOfWeek, t->wDay, t->wHour, t->wMinute, t->wSecond, t->wMilliseconds}) {
      plat::StoreU16(r.data() + at, v);
      at += 2;
    }
  return r;
}
