#pragma once
// What the player's commands call to show a picture stream: start a receiver for a
// source, wait for its first picture, hand the display buffer to the media builder as an
// in-memory picture and register the receiver under the new source id; and stop it again,
// picture source first, receiver second.
#include <TlHResult.h>

#include <string>

#include <graphsmith/MediaBuilder.h>

#include "picstream/StreamReceiver.h"

namespace picstream {

struct PictureStreamSettings {
  int port = 0;             // the stream port
  bool ipCamera = false;    // stream repeater: other group, JPEG rows bottom first
  std::string group;        // empty: the group derived from the port
  std::string vmid;         // empty: "VMID_NULL"
  std::string controlAddress;  // local address the stream control is broadcast from; empty: none
  graphsmith::DWORD durationMs = 0;     // 0: no duration set
  short zOrder = 0;
  int waitTries = 20;       // polls for the first picture,
  int waitMs = 100;         // this far apart
  uint32_t windowMs = StreamReceiver::kWindowMs;
};

// S_OK with the source id; E_INVALIDARG for a bad port, E_FAIL when the receiver could
// not start or no picture came, or the builder's failure.
HRESULT StartPictureStream(graphsmith::MediaBuilder& builder, StreamReceiverManager& manager,
                           const PictureStreamSettings& settings, graphsmith::DWORD& id);
// Removes the source id from the builder, then stops and deletes its receiver. S_OK, or
// the builder's answer when the source was not there (the receiver is deleted anyway).
HRESULT StopPictureStream(graphsmith::MediaBuilder& builder, StreamReceiverManager& manager, graphsmith::DWORD id);

}  // namespace picstream
