#pragma once
// A session's receiver: the RTSP dialogue opens it (options, description, setup of every
// audio and video subsession), GStreamer's RTP elements receive it, and each subsession's
// sink turns what arrives into frames a decoder takes on its own and queues them on its pad.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtspsource/FrameQueue.h"
#include "rtspsource/MediaTypes.h"
#include "rtspsource/RtspDialogue.h"

typedef struct _GstElement GstElement;
typedef struct _GSocket GSocket;

namespace rtspsource {

struct SubsessionSink {
  SubsessionInfo info;
  bool audio = false;
  uint32_t fourcc = 0;
  SinkConfig config;
  MediaType type;
  std::string depayloader;      // GStreamer's element for its payload
  std::string depayloadedCaps;  // what its frames are in GStreamer's words; empty when unknown
  size_t maxFrameSize = 0;
  std::mutex lock;
  FrameQueue* queue = nullptr;  // the pad's; null while it has none
  // Called when the pad's queue is full and a frame had to go: the pad counts as starved.
  std::function<void()> onFull;
  // Set once the sender's first report arrived: the times of later frames are its.
  std::atomic<bool> senderReport{false};
  bool stopped = true;
  bool configSent = false;
  uint64_t framesQueued = 0;
  int64_t lastTime = 0;  // of the last frame, 100-ns units
};

// What both receivers share: the sinks, the pipeline of GStreamer's RTP bin they are fed
// from, and the state.
class StreamReceiver {
 public:
  enum State { kClosed = 0, kOpen = 1, kPlaying = 2, kPaused = 3 };

  virtual ~StreamReceiver();
  virtual bool Open(const std::string& url) = 0;
  virtual bool Play() = 0;
  virtual bool Pause() = 0;
  virtual bool Stop() = 0;
  virtual void Close();

  State GetState() const { return state_; }
  std::vector<std::unique_ptr<SubsessionSink>>& Sinks() { return sinks_; }

 protected:
  void StartSinks();
  void StopSinks();
  // A pipeline holding the RTP bin; false when GStreamer has none.
  bool NewPipeline();
  // A sink for the subsession, received on the bound sockets (the RTCP one may be null);
  // receiver reports go to rtcpHost:rtcpPort when a host is given. Takes the sockets.
  void AddSession(std::unique_ptr<SubsessionSink> sink, GSocket* rtp, GSocket* rtcp, const std::string& rtcpHost,
                  int rtcpPort);
  bool StartPipeline();
  static std::unique_ptr<SubsessionSink> NewSink(const SubsessionInfo& s);

  std::vector<std::unique_ptr<SubsessionSink>> sinks_;
  std::atomic<State> state_{kClosed};

 private:
  void OnFrame(SubsessionSink* sink, const uint8_t* data, size_t size, int64_t time100ns);
  friend struct ReceiverAccess;

  GstElement* pipeline_ = nullptr;
  GstElement* rtpbin_ = nullptr;
  void* links_ = nullptr;  // owned by the pipeline
};

class RTSPStreamReceiver : public StreamReceiver {
 public:
  RTSPStreamReceiver(std::string user, std::string password, int waitMs);
  ~RTSPStreamReceiver() override;

  bool Open(const std::string& url) override;
  bool Play() override;
  bool Pause() override;
  bool Stop() override;
  void Close() override;

  RtspDialogue* Dialogue() { return dialogue_.get(); }

 private:
  // Sends the session's keep-alives when they are due, from the open to the close: a
  // server that times sessions out would otherwise end a stream the client reports on
  // by RTCP only when its reports get through.
  void StartKeepAlive();
  void StopKeepAlive();

  std::string user_;
  std::string password_;
  int waitMs_;
  std::unique_ptr<RtspDialogue> dialogue_;
  std::thread keepAlive_;
  std::mutex keepAliveLock_;
  std::condition_variable keepAliveWake_;
  bool keepAliveExit_ = false;
};

// A session built from a description fetched over HTTP or read from a file: it only
// receives RTP where the description says it arrives.
class RTPStreamReceiver : public StreamReceiver {
 public:
  ~RTPStreamReceiver() override;

  bool Open(const std::string& url) override;
  bool Play() override;
  bool Pause() override;
  bool Stop() override;
};

// The receiver a URL needs: RTSP for "rtsp://" (case ignored), else a description's.
std::unique_ptr<StreamReceiver> MakeReceiver(const std::string& url, const std::string& user,
                                             const std::string& password, int waitMs);

}  // namespace rtspsource
