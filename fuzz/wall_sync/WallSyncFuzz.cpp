// The wall sync's datagram intake is outside input from every PC on the subnet: whatever
// arrives on the clock, scene, text or stream-restart port, the receivers never crash,
// never read past a datagram, and the scene stays inside the content. A peer's elapsed
// time moves the running scene's start earlier by less than the scene's play time. The
// ticker takes a text datagram only when it names the clock master this PC's caster last
// heard: any other leaves its crawl and state as they were. Only a clock tick counts as a
// heard clock. The input is a series of datagrams, each a length byte and its bytes; the
// first byte picks the wall id (low nibble) and whether the content has a scene change
// (0x10; without one the scene sync only logs that it cannot change the scene).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <graphsmith/MediaBuilder.h>
#include <layoutcore/TlRtTextContent.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>

#include "sync/ClockCaster.h"
#include "sync/SceneSync.h"
#include "sync/SyncPacket.h"
#include "text/TextSync.h"

// The ticker draws with pango and fontconfig, whose caches live until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\n"
         "leak:libcairo.so\nleak:libglib-2.0.so\n";
}

namespace {

using namespace wallsync;

// Three scenes, the second hidden; started ticks kept; changes always succeed, when the
// content has its scene change.
class Content : public ISceneSource, public ISceneChange {
 public:
  Content(const uint32_t* now, bool ownChange) : now_(now), ownChange_(ownChange) {}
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
    // Anything but a start stamped at the wall's current tick (now, or up to a tick period
    // before it) is a pull towards a peer further on: earlier, and by less than the scene's
    // play time.
    if (static_cast<uint32_t>(*now_ - tick) > 1000) {
      const int32_t moved = static_cast<int32_t>(tick - started[index]);
      if (moved > 0 || -static_cast<int64_t>(moved) >= 1000 * (index + 1)) std::abort();
    }
    started[index] = tick;
  }
  ISceneChange* GetSceneChange() override { return ownChange_ ? this : nullptr; }
  bool ChangeScene(const SceneChangeOrder& order, uint32_t* startedAt) override {
    if (order.from < 0 || order.from >= 3 || order.to < 0 || order.to >= 3) std::abort();
    current = order.to;
    started[order.to] = *now_;
    if (startedAt != nullptr) *startedAt = *now_;
    return true;
  }
  bool IsServerPlaylist() override { return false; }
  std::string GetContentID() override { return "0123ABCD-0000-1111-2222-333344445555"; }
  int current = 0;
  uint32_t started[3] = {};

 private:
  const uint32_t* now_;
  bool ownChange_;
};

// A long message crawling left on a small screen kept in memory, polled by hand.
std::unique_ptr<TlRtTextContent> Ticker() {
  auto c = std::make_unique<TlRtTextContent>();
  c->SetID("TEXT-1");
  auto m = std::make_unique<TlRtTextMessage>();
  m->SetID("MSG-1");
  m->SetText("A long crawling message, much wider than the screen");
  m->SetFontName("Liberation Sans");
  m->SetFontSize(12);
  m->SetFontColor(0x00FFFFFFu);
  m->SetCrawlDirection(TextSync::kLeft);
  m->SetCrawlSpeed(16);
  m->SetWallColumns(2);
  m->SetWallRows(1);
  m->SetColumn(0);
  m->SetRow(0);
  m->SetScreenWidth(64);
  m->SetScreenHeight(36);
  m->SetBoundaryWidth(200);
  m->SetBoundaryHeight(50);
  m->SetResolutionWidth(64);
  m->SetSourceWidth(1);
  m->SetSourceHeight(1);
  m->SetDestinationPositionY(30);
  m->SetDestinationWidth(64);
  m->SetDestinationHeight(6);
  m->SetDuration(60000);
  c->AddTextMessage(std::move(m));
  return c;
}

// Between the caster and the ticker: notes the clock master each tick names.
struct TextTap : ITextReport {
  bool BuildTextSync(int16_t wallId, uint32_t sender, SyncBytes* out) override {
    master = sender;
    return text->BuildTextSync(wallId, sender, out);
  }
  bool GetPlayingTextID(std::string* id) override { return text->GetPlayingTextID(id); }
  TextSync* text = nullptr;
  uint32_t master = 0;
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
    // The ticker: its tick stays put, so its message never runs out and is never loaded again.
    graphsmith::OutputSettings out;
    out.kind = graphsmith::OutputSettings::Kind::Memory;
    out.width = 64;
    out.height = 36;
    out.frameRate = 0;
    if (builder.Initialize(graphsmith::CreateCompositorWindow(out)) != S_OK) std::abort();
    text.SetBuilder(&builder);
    text.SetTickSource([] { return 1000u; });
    text.SetCrawlPeriod(-1);
    if (!text.Start("127.0.0.1", 0) || !text.SetContent(Ticker())) std::abort();
    PlayTicker();
    tap.text = &text;
    caster.SetTextReport(&tap);
  }
  // (Again) from the start of its message, after a stop datagram ended it.
  void PlayTicker() {
    if (!text.Load() || !text.SetOutputRect()) std::abort();
    text.SetPlayTime(3600000);
    if (!text.Play(60000)) std::abort();
  }
  uint32_t now = 0;
  ClockState state;
  ClockCaster caster;
  SceneSync scenes;
  graphsmith::MediaBuilder builder;
  TextSync text;
  TextTap tap;
};

Rig* g_rig = nullptr;

}  // namespace

// Built once, before the inputs: the ticker's fonts are loaded here, not in an input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_rig = new Rig();
  return 0;
}

namespace {

// The text datagram to the ticker, with the checks on what it may change.
void FeedText(Rig* rig, int16_t wall, std::vector<uint8_t>& d) {
  TextSync& text = rig->text;
  const int crawlBefore = text.GetCrawlCount();
  const int posBefore = text.GetPosCount();
  const int stateBefore = text.GetState();
  const uint32_t master = rig->tap.master;
  text.ServiceHandler(d.data(), static_cast<int>(d.size()), "10.0.0.3", 20004);
  if (text.GetCrawlCount() < 0) std::abort();
  if (d.size() != kSyncPacketSize || (d[0] & 0x80) == 0) return;
  if (static_cast<int16_t>(d[kOffWallId] | d[kOffWallId + 1] << 8) != wall) return;
  uint32_t named = 0;
  std::memcpy(&named, d.data() + kOffSender, 4);
  // Naming another master than the one this PC's caster last heard (or before it heard
  // one): the ticker is as it was.
  if (named != master || master == 0) {
    if (text.GetCrawlCount() != crawlBefore || text.GetPosCount() != posBefore || text.GetState() != stateBefore)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_rig == nullptr) g_rig = new Rig();
  Rig* rig = g_rig;
  if (size < 1) return 0;
  uint32_t* now = &rig->now;
  Content content(now, (data[0] & 0x10) != 0);
  if (rig->text.GetState() != TextSync::kPlaying) rig->PlayTicker();
  int16_t wall = data[0] == 0xFF ? kUnsetWallId : static_cast<int16_t>(data[0] & 0x0F);
  rig->caster.SetWallID(wall);
  rig->scenes.SetWallID(wall);
  rig->text.SetWallID(wall);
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
    // Only a clock tick is a heard clock: any other kind on the clock port leaves the
    // master's flag and the senders heard as they were.
    const bool sendingBefore = rig->state.IsSending();
    const int sendersBefore = rig->caster.GetSenderCount();
    rig->caster.ServiceHandler(d.data(), static_cast<int>(d.size()), "10.0.0.2", 0);
    // A tick's content work runs on the caster's own thread: it ends before this input's
    // clock and content move on (the content lives on this stack).
    if (!rig->caster.WaitTickWork(60000)) std::abort();
    if (!d.empty() && d[0] != TLC_CLOCK_SYNC &&
        (rig->state.IsSending() != sendingBefore || rig->caster.GetSenderCount() != sendersBefore))
      std::abort();
    // The scene datagram comes from this PC itself when its byte 28 (unused by the scene
    // kinds) is odd, else from a peer.
    const bool own = d.size() > kOffMediaState && (d[kOffMediaState] & 1) != 0;
    rig->scenes.ServiceHandler(d.data(), static_cast<int>(d.size()), own ? "10.0.0.1" : "10.0.0.2", 0);
    FeedText(rig, wall, d);
    rig->text.PollHandler();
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
