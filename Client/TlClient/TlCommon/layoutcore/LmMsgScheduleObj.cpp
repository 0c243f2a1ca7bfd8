/*
 * Turns the bytes of a playlist record into a list of items by seeking to fixed offsets, and
 * refuses the whole record when its size or item count does not fit.
 */
#include <layoutcore/LmMsgScheduleObj.h>

#include <platform/Bytes.h>
#include <platform/DebugOut.h>

namespace {

// The name takes 520 bytes, read as 260 two-byte units, and the five integers follow it directly,
// so the order of the reads matters.
LmScheduleEffect ReadEffect(plat::ByteReader& r, size_t at) {
  LmScheduleEffect e;
  r.seek(at);
  e.name = r.wideField(_LmMsgScheduleObj::kEffectNameBytes / 2);
  e.durationSec = r.i32();
  e.optionCode = r.i32();
  e.delayStepMs = r.i32();
  e.delayDirection = r.i32();
  e.div = r.i32();
  return e;
}

}  // namespace

std::optional<_LmMsgScheduleObj> _LmMsgScheduleObj::Read(const uint8_t* data, size_t size) {
  if (!data || size < kSize) {
    TL_DBG("playlist record refused: %zu bytes, %zu expected\n", size, kSize);
    return std::nullopt;
  }
  plat::ByteReader r(data, kSize);
  _LmMsgScheduleObj rec;
  r.seek(kCountOffset);
  rec.itemCount = r.i32();
  // Checked before reserve, where a negative count would turn into a huge size. At 200 items the
  // last one ends at 24 + 200 * 3436 = 687224, exactly kSize.
  if (rec.itemCount < 0 || rec.itemCount > kMaxItems) {
    TL_DBG("playlist record refused: %d items (0 to %d allowed)\n", rec.itemCount, kMaxItems);
    return std::nullopt;
  }
  rec.items.reserve(static_cast<size_t>(rec.itemCount));
  for (int i = 0; i < rec.itemCount; ++i) {
    const size_t base = kHeadSize + static_cast<size_t>(i) * kItemSize;
    LmScheduleItem item;
    r.seek(base + kPathOffset);
    item.path = r.wideField(kPathBytes / 2);
    r.seek(base + kGuidOffset);
    item.typeGuid = r.wideField(kGuidBytes / 2);
    r.seek(base + kPlayTimeOffset);
    item.playTimeMs = r.i32();
    item.in = ReadEffect(r, base + kInEffectOffset);
    item.out = ReadEffect(r, base + kOutEffectOffset);
    r.seek(base + kHasInOffset);
    item.hasIn = r.i32() != 0;
    // No seek: kHasOutOffset is the 4 bytes right after kHasInOffset.
    item.hasOut = r.i32() != 0;
    rec.items.push_back(std::move(item));
  }
  if (!r.ok()) return std::nullopt;
  return rec;
}
