#pragma once
// A session's receiver: the RTSP dialogue opens it (options, description, setup of every
// audio and video subsession), GStreamer's RTP elements receive it, and each subsession's
// sink turns what arrives into frames a decoder takes on its own and queues them on its pad.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtspsource/FrameQueue.h"
#include "rtspsource/MediaTypes.h"
#include "rtspsource/RtspDialogue.h"

typedef struct _GstElement GstElement;

namespace rtspsource {

struct SubsessionSink {
  SubsessionInfo info;
  bool audio = false;
  uint32_t fourcc = 0;
  SinkConfig config;
  MediaType type;
  size_t maxFrameSize = 0;
  std::mutex lock;
  FrameQueue* queue = nullptr;  // the pad's; null while it has none
  bool stopped = true;
  bool configSent = false;
  uint64_t framesQueued = 0;
};

class RTSPStreamReceiver {
 public:
  enum State { kClosed = 0, kOpen = 1, kPlaying = 2, kPaused = 3 };

  RTSPStreamReceiver(std::string user, std::string password, int waitMs);
  ~RTSPStreamReceiver();

  bool Open(const std::string& url);
  bool Play();
  bool Pause();
  bool Stop();
  void Close();

  State GetState() const { return state_; }
  std::vector<std::unique_ptr<SubsessionSink>>& Sinks() { return sinks_; }
  RtspDialogue* Dialogue() { return dialogue_.get(); }

 private:
  void StartSinks();
  void StopSinks();
  void OnFrame(SubsessionSink* sink, const uint8_t* data, size_t size, int64_t time100ns);
  friend struct ReceiverAccess;

  std::string user_;
  std::string password_;
  int waitMs_;
  std::unique_ptr<RtspDialogue> dialogue_;
  std::vector<std::unique_ptr<SubsessionSink>> sinks_;
  GstElement* pipeline_ = nullptr;
  std::atomic<State> state_{kClosed};
};

}  // namespace rtspsource
