/*
 * Joins a stream receiver to a media builder source. Starting goes receiver first, then a wait for
 * a picture whose size the source needs, then the source, whose id becomes the receiver's key;
 * each failure after the receiver has started stops it again. Stopping uses that one id for both.
 */
#include "picstream/PicStreamSource.h"

#include <platform/DebugOut.h>

#include <chrono>
#include <thread>

namespace picstream {

HRESULT StartPictureStream(graphsmith::MediaBuilder& builder, StreamReceiverManager& manager,
                           const PictureStreamSettings& s, graphsmith::DWORD& id) {
  if (s.port <= 0 || s.port > 65535) return E_INVALIDARG;
  auto r = std::make_unique<StreamReceiver>();
  r->SetWindowMs(s.windowMs);
  r->SetStreamCtrlInfo(s.vmid, s.controlAddress, kStreamCtrlPort, static_cast<unsigned>(s.port));
  const std::string group = s.group.empty() ? GroupAddress(static_cast<unsigned>(s.port), s.ipCamera) : s.group;
  if (!r->Start(s.port, group, s.ipCamera)) {
    TL_DBG("ZAVO, picture stream %s:%d did not start\n", group.c_str(), s.port);
    return E_FAIL;
  }
  bool shown = false;
  // With the default 20 tries of 100 ms this blocks the calling thread for up to about 2 seconds.
  for (int i = 0; i < s.waitTries && !shown; ++i) {
    shown = r->GetDisplayBuffer() != nullptr && r->ShownWidth() > 0 && r->ShownHeight() > 0;
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(s.waitMs));
  }
  if (!shown) {
    TL_DBG("ZAVO, no picture came from %s:%d\n", group.c_str(), s.port);
    r->Stop();
    return E_FAIL;
  }
  builder.SetDisplayZAVO(r->PerformanceText());
  graphsmith::SIZE size{r->ShownWidth(), r->ShownHeight()};
  graphsmith::DWORD newId = 0;
  HRESULT hr = builder.AddSource(size, r->DisplayBufferSlot(), newId, s.zOrder);
  if (FAILED(hr)) {
    r->Stop();
    return hr;
  }
  if (s.durationMs > 0) builder.SetDuration(newId, s.durationMs);
  // The key is set before the move, which leaves r null; id is written only on success.
  r->key = newId;
  manager.AddReceiver(std::move(r));
  id = newId;
  return S_OK;
}

HRESULT StopPictureStream(graphsmith::MediaBuilder& builder, StreamReceiverManager& manager, graphsmith::DWORD id) {
  if (id == 0) return E_INVALIDARG;
  HRESULT hr = builder.DeleteSource(id, true);
  manager.DeleteReceiver(id);
  return hr;
}

}  // namespace picstream
