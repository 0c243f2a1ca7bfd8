#pragma once
// The media sync's loader of layout sources into the media builder: one load per kind of
// source (pictures and videos from the contents folder, network streams, display inputs
// and matrix-switcher inputs), the placement by the screen and the start.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <layoutcore/TlRtContent.h>
#include <layoutcore/TlRtMediaContents.h>
#include <layoutcore/TlRtScene.h>

namespace graphsmith {
class MediaBuilder;
}
namespace picstream {
class StreamReceiverManager;
}
class CMatSwitchMgr;

namespace mediasync {

class EffecterManager;

// The display-control service of a display.
constexpr int kDisplayControlPort = 37001;

class MediaPlayControl {
 public:
  virtual ~MediaPlayControl() = default;

  // Scene form: contentsFolder/fileId/fileName; both names must stay inside the folder.
  bool LoadFileMedia(uint32_t* id, graphsmith::MediaBuilder* builder, std::string_view contentsFolder,
                     TlRtMediaSource* source, short zOrder);
  bool LoadRtpStreaming(graphsmith::MediaBuilder* builder, uint32_t* id, TlRtMediaSource* source, short zOrder);
  // A picture stream: starts a receiver on the stream's group, waits up to 2 s for its
  // first picture, shows the picture through the builder and hands the receiver to the
  // list under the new id. ctrlPort: where the receiver sends its stream control (-1: the
  // default port); an empty vmid keeps the receiver's own.
  bool LoadIPStreamMedia(uint32_t* id, std::string_view vmid, graphsmith::MediaBuilder* builder,
                         picstream::StreamReceiverManager* receivers, TlRtMediaSource* source, short zOrder,
                         std::string_view bindAddr, int ctrlPort);
  // "235.a.b.c" of a stream port (the rightmost five digits; ipCamera: a stream repeater).
  static std::string MakeStreamGroupAddress(int port, bool ipCamera);
  // First-picture polls of LoadIPStreamMedia and their spacing (tests shorten them).
  void SetStreamWait(int tries, int ms) {
    m_nWaitTries = tries;
    m_nWaitMs = ms;
  }
  bool LoadInputSource(graphsmith::MediaBuilder* builder, uint32_t* id, std::string_view devAddr,
                       TlRtMediaSource* source, TlRtScreen* screen, TlRtContent* content);
  // True only when the builder took the source under the given id.
  bool LoadMatrixSwitcherSource(graphsmith::MediaBuilder* builder, TlRtMediaSource* source, CMatSwitchMgr* mgr,
                                std::string_view devAddr, TlRtScreen* screen, TlRtContent* content, uint32_t id);
  // A screen moved by a content-move command: the loaded display input (or matrix-switcher
  // input) gets the new parameter text, which takes effect when it next plays.
  bool SetInputSrcOutputRect(int layout1, graphsmith::MediaBuilder* builder, uint32_t id, TlRtContent* content,
                             TlRtMediaSource* source, std::string_view devAddr, int wallOn, int layout2, int position,
                             short zOrder);
  bool SetMatrixSwitcherSrcOutputRect(graphsmith::MediaBuilder* builder, TlRtContent* content, uint32_t id,
                                      TlRtMediaSource* source, std::string_view devAddr, int wallOn, int layout1,
                                      int layout2, int position, short zOrder);
  // Places a source by the screen's rectangles on this PC's monitor; a source that cannot be
  // placed is stopped.
  static bool SetVideoPosition(graphsmith::MediaBuilder* builder, uint32_t id, const TlRtContent* content,
                               const TlRtScreen* screen);
  bool PlayMedia(graphsmith::MediaBuilder* builder, uint32_t id);
  // Stops every source of a scene. Pictures and videos are only stopped unless deleteNow:
  // their ids move to the screens' previous ids, and the media step deletes them once the
  // next scene's sources run, so the wall never shows a black frame between scenes.
  // needMSStop: a matrix-switcher source leaves its display on the switcher's input.
  // True when every screen was stopped.
  static bool StopSceneMedia(EffecterManager* effects, graphsmith::MediaBuilder* builder, TlRtScene* scene,
                             TlRtContent* content, bool needMSStop, bool deleteNow) {
    return StopSceneMedia(effects, builder, nullptr, scene, content, needMSStop, deleteNow);
  }
  // receivers: a deleted picture stream's receiver is stopped and deleted with it.
  static bool StopSceneMedia(EffecterManager* effects, graphsmith::MediaBuilder* builder,
                             picstream::StreamReceiverManager* receivers, TlRtScene* scene, TlRtContent* content,
                             bool needMSStop, bool deleteNow);

  static int GetInputSourceCode(std::string_view name);
  // The display-control parameter text of a display input; empty when the source has no
  // wall element (the builder refuses it).
  static std::string InputParamText(TlRtMediaSource* source, TlRtScreen* screen, TlRtContent* content);
  static std::string MatrixParamText(TlRtMediaSource* source, TlRtScreen* screen, TlRtContent* content);

  bool IsLoadingStream() const { return m_bLoadingStream.load(); }

 private:
  std::mutex m_lock;
  std::atomic<bool> m_bLoadingStream{false};  // read by the media step without a lock
  std::string m_bindAddr, m_vmid;             // of the last picture stream loaded
  int m_nWaitTries = 20;
  int m_nWaitMs = 100;
};

}  // namespace mediasync
