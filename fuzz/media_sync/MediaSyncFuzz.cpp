// The media sync's intake is outside input from every PC on the subnet: whatever arrives
// on the media port, the intake, the state table and the media step never crash, never
// write outside a table and leave the playlists inside their groups. The input is a
// series of datagrams, each a length byte and its bytes; each is handed to the intake
// and, when it parses, to the step and the participation report directly as well. A pause
// datagram of this wall holds the intake: everything is dropped until a command's
// Lock/Unlock or a scene change clears the hold. A length byte of 0 is followed by one
// byte that picks such a step: 0 a command's bracket, 1 a scene change's end, 2 its start.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <layoutcore/TlRtContent.h>
#include <layoutcore/TlRtMediaContents.h>
#include <layoutcore/TlRtScene.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>

#include "mediasync/MediaSync.h"
#include "sync/SyncPacket.h"

namespace {

using namespace wallsync;

std::unique_ptr<TlRtContent> MakeContent() {
  auto c = std::make_unique<TlRtContent>();
  c->SetContentID("c0ffee00-0000-0000-0000-000000000001");
  // Group 1: three pictures; group 2: two sources without length; group 3: empty.
  for (int16_t id = 1; id <= 3; ++id) {
    auto g = std::make_unique<TlRtMediaContents>();
    g->SetMediaContentsID(id);
    int n = id == 1 ? 3 : id == 2 ? 2 : 0;
    for (int i = 0; i < n; ++i) {
      auto s = std::make_unique<TlRtMediaSource>();
      s->SetType(i == 1 ? "Video" : "Image");
      s->SetFilename("x.bmp");
      s->SetFileID("media");
      s->SetDuration(id == 1 ? 3000 : 0);
      g->AddMediaSource(std::move(s));
    }
    g->SetCurrentSourcePosition(0);
    c->AddMediaContents(std::move(g));
  }
  for (int sc = 0; sc < 2; ++sc) {
    auto scene = std::make_unique<TlRtScene>();
    scene->SetIndex(static_cast<short>(sc));
    scene->SetPlayTime(10000);
    scene->SetContinue(sc == 1);
    for (int16_t k = 0; k < 4; ++k) {
      auto s = std::make_unique<TlRtScreen>();
      s->SetMediaContentsID(static_cast<short>(k + 1));
      s->SetSyncGroupID(static_cast<short>(k % 2 ? -1 : k));
      s->SetDuration(10000);
      scene->AddSyncGroupId(s->GetSyncGroupID());
      scene->AddScreen(std::move(s));
    }
    c->AddScene(std::move(scene));
  }
  c->SetCurrentScenePosition(0);
  return c;
}

struct Rig {
  Rig() : sync(std::make_unique<mediasync::PopExcuter>(Folder(), nullptr, 0)) {
    plat::SetDebugEnabled(false);
    plat::LdLogWriter::SetFileLevel(100);  // no log files from the fuzzer
    sync.SetTickSource([this] { return now; });
    sync.SetContentLock(&lock);
    sync.SetContentsFolder("/nonexistent/contents");
    std::lock_guard<std::recursive_mutex> g(lock);
    sync.SetContent(content.get());
  }
  static std::string Folder() {
    char tmpl[] = "/tmp/media-sync-fuzz-XXXXXX";
    char* d = ::mkdtemp(tmpl);
    return d ? d : "/tmp";
  }
  uint32_t now = 5000;
  std::recursive_mutex lock;
  std::unique_ptr<TlRtContent> content = MakeContent();
  mediasync::MediaSync sync;
};

Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& rig = TheRig();
  const int16_t wallId = data && size > 0 ? static_cast<int16_t>(data[0] & 1 ? 255 : 7) : 255;
  rig.sync.SetWallID(wallId);
  size_t off = size > 0 ? 1 : 0;
  while (off < size) {
    size_t n = data[off++];
    if (n == 0 && off < size) {
      switch (data[off++] % 3) {
        case 0:
          rig.sync.Lock();
          if (!rig.sync.IsHeld()) std::abort();
          rig.sync.Unlock();
          if (rig.sync.IsHeld()) std::abort();
          break;
        case 1:
          rig.sync.SetHold(false);
          break;
        default:
          rig.sync.SetHold(true);
          break;
      }
      continue;
    }
    if (n > size - off) n = size - off;
    std::vector<uint8_t> d(data + off, data + off + n);
    off += n;
    rig.now += 137;
    const bool heldBefore = rig.sync.IsHeld();
    const size_t droppedBefore = rig.sync.Dropped();
    const bool taken = rig.sync.ServiceHandler(d.data(), static_cast<int>(d.size()), "10.0.0.9", 20003);
    // Held: nothing is taken, nothing is queued.
    if (heldBefore && (taken || !rig.sync.IsHeld() || rig.sync.Dropped() != droppedBefore)) std::abort();
    // A whole pause datagram of this wall raises the hold.
    if (!heldBefore && d.size() == kSyncPacketSize && d[0] == TLC_PAUSE_SYNC &&
        static_cast<int16_t>(d[kOffWallId] | d[kOffWallId + 1] << 8) == wallId && !rig.sync.IsHeld())
      std::abort();
    _SyncPacket p;
    if (p.Decode(d.data(), d.size())) {
      std::lock_guard<std::recursive_mutex> g(rig.lock);
      rig.sync.CountSourceNumber(p);
      rig.sync.PlayNextMedia(p);
      rig.sync.ProcPosition(p);
      for (short id = 1; id <= 3; ++id) {
        TlRtMediaContents* m = rig.content->GetMediaContents(id);
        if (m && m->GetSize() > 0 && (m->GetCurrentSourcePosition() < 0 || m->GetCurrentSourcePosition() >= m->GetSize()))
          std::abort();
      }
    }
  }
  // A command's bracket ends any hold; the next input starts unheld.
  rig.sync.Lock();
  rig.sync.Unlock();
  if (rig.sync.IsHeld() || !rig.sync.WaitIdle(10000)) std::abort();
  return 0;
}
