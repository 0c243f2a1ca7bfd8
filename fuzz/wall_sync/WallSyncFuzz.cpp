// The wall sync's datagram intake is outside input from every PC on the subnet: whatever
// arrives on the clock, scene or stream-restart port, the receivers never crash, never
// read past a datagram, and the scene stays inside the content. The input is a series of
// datagrams, each a length byte and its bytes; the first byte picks the wall id.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <platform/DebugOut.h>
#include <platform/LdLog.h>

#include "sync/ClockCaster.h"
#include "sync/SceneSync.h"
#include "sync/SyncPacket.h"

namespace {

using namespace wallsync;

// Three scenes, the second hidden; started ticks kept; changes always succeed.
class Content : public ISceneSource {
 public:
  int GetSceneCount() override { return 3; }
  int GetCurrentScenePosition() override { return current; }
  bool GetScene(int index, SceneInfo* out) override {
    if (index < 0 || index >= 3) return false;
    out->index = index;
    out->number = index + 1;
    out->playTimeMs = 1000 * static_cast<uint32_t>(index + 1);
    out->startedTick = started[index];
    out->hidden = index == 1;
    out->continueFlag = index == 2;
    return true;
  }
  void SetSceneStartedTime(int index, uint32_t tick) override {
    if (index < 0 || index >= 3) std::abort();
    started[index] = tick;
  }
  bool IsServerPlaylist() override { return false; }
  std::string GetContentID() override { return "0123ABCD-0000-1111-2222-333344445555"; }
  bool ChangeScene(int from, int to, bool) override {
    if (from < 0 || from >= 3 || to < 0 || to >= 3) std::abort();
    current = to;
    return true;
  }
  int current = 0;
  uint32_t started[3] = {};
};

struct Rig {
  Rig() {
    plat::SetDebugEnabled(false);
    plat::LdLogWriter::SetFileLevel(100);  // no log files from the fuzzer
    caster.SetTickSource([this] { return now; });
    scenes.SetTickSource([this] { return now; });
    caster.SetOwnAddress("10.0.0.1");
    caster.SetClockState(&state);
    caster.SetTap([](int, const uint8_t* d, int len) {
      if (len != static_cast<int>(kSyncPacketSize) || d == nullptr) std::abort();
      return len;
    });
    caster.OpenSenders(20002, 20003, 20004);
    scenes.SetClockCaster(&caster);
  }
  uint32_t now = 0;
  ClockState state;
  ClockCaster caster;
  SceneSync scenes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig();
  if (size < 1) return 0;
  Content content;
  int16_t wall = data[0] == 0xFF ? kUnsetWallId : static_cast<int16_t>(data[0] & 0x0F);
  rig->caster.SetWallID(wall);
  rig->scenes.SetWallID(wall);
  rig->caster.SetContent(&content, nullptr);
  rig->caster.Resume();
  rig->scenes.SetContent(&content, nullptr);
  rig->now = 0xFFFFF000u;  // every input crosses the tick wrap
  size_t pos = 1;
  while (pos < size) {
    size_t len = data[pos++];
    if (len > size - pos) len = size - pos;
    // A copy of exactly the datagram's length, so a read past it is caught.
    std::vector<uint8_t> d(data + pos, data + pos + len);
    pos += len;
    rig->now += 700;
    rig->caster.ServiceHandler(d.data(), static_cast<int>(d.size()), "10.0.0.2", 0);
    rig->scenes.ServiceHandler(d.data(), static_cast<int>(d.size()), (len & 1) ? "10.0.0.1" : "10.0.0.2", 0);
    _RtpSyncPacket rtp;
    CheckRtpSyncPacket(d.data(), d.size(), wall, &rtp);
    _SyncPacket p;
    if (p.Decode(d.data(), d.size())) {
      SyncBytes again = p.Encode();
      for (size_t i = 0; i < kSyncPacketSize; ++i)
        if (again[i] != d[i]) std::abort();  // every byte of the frame is a field
    }
    if (content.current < 0 || content.current >= 3) std::abort();
  }
  rig->caster.SetContent(nullptr, nullptr);
  rig->scenes.SetContent(nullptr, nullptr);
  return 0;
}
