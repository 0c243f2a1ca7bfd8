#pragma once
// What the clock caster needs of the ticker in play: the text datagram it broadcasts on
// every tick and the text content's id for the play-state log.
#include <cstdint>
#include <string>

#include "sync/SyncPacket.h"

namespace wallsync {

// The ticker's crawl takes a step every 25 ms of wall time, steps counted from whole
// multiples of it (its poll period). A report names the step under way when it is built.
constexpr int64_t kTickerStepNs = 25'000'000;

class ITextReport {
 public:
  virtual ~ITextReport() = default;
  // False when nothing is to be sent; else the datagram with the wall id and the clock
  // master's address as sender.
  virtual bool BuildTextSync(int16_t wallId, uint32_t sender, SyncBytes* out) = 0;
  // The text content's id while a text plays.
  virtual bool GetPlayingTextID(std::string* id) = 0;
  // The clock master as this player's clock hears it, on every tick: the ticker takes the
  // text datagrams that name it, and no others.
  virtual void SetClockMaster(uint32_t /*master*/) {}
};

}  // namespace wallsync
