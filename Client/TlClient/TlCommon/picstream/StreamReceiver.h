#pragma once
// One live picture stream turned into a picture in memory: a receive thread reassembles
// and checks frames, a decode thread and one conversion thread decode ZAVO pictures, JPEG
// pictures are decoded on the receive thread, and a stream-control thread broadcasts the
// mean decode time. The display buffer holds the last picture as a bottom-up 24-bit
// bitmap (blue, green, red; rows padded to 4 bytes) that the still-picture source shows.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "picstream/PicWire.h"

class CZAVODecHdlr;
class NetHandler;
class NetUdpCommClient;
class LogWriter;

namespace picstream {

// One complete ZAVO frame on its way to the decoder.
struct RcvStream {
  std::vector<uint8_t> frame;
  uint16_t length = 0, width = 0, maxWidth = 0, height = 0, maxHeight = 0, pictureType = 0, frameId = 0;
  int32_t bitstreamLength = 0;
};

// Bytes from one display row to the next: width x 3 rounded up to 4.
inline size_t DisplayStride(int width) { return (static_cast<size_t>(width) * 3 + 3) & ~size_t{3}; }

class StreamReceiver {
 public:
  static constexpr int kFrameCheckCap = 1000000;
  static constexpr uint32_t kWindowMs = 10000;
  static constexpr int kOtherKindLimit = 5;

  StreamReceiver();
  virtual ~StreamReceiver();
  StreamReceiver(const StreamReceiver&) = delete;
  StreamReceiver& operator=(const StreamReceiver&) = delete;

  // Empty vmid keeps "VMID_NULL"; an empty control address sends no stream control.
  void SetStreamCtrlInfo(std::string_view vmid, std::string_view controlAddress, int controlPort,
                         unsigned streamPort);
  bool Start(int port, std::string_view group, bool flipRows);
  void Stop();

  // Null until the first picture was copied. The pointer stays the same until Stop.
  uint8_t* GetDisplayBuffer();
  // A copy of the shown picture (display rows), taken under the display lock; empty before
  // the first picture.
  std::vector<uint8_t> SnapshotDisplay();
  // The address the media builder reads the picture pointer from.
  uint8_t** DisplayBufferSlot() { return &display_; }
  int ShownWidth() const { return shownWidth_.load(); }
  int ShownHeight() const { return shownHeight_.load(); }
  bool IsChanged() const { return changed_.load(); }
  std::string PerformanceText() const;

  std::atomic<uint32_t> key{0};

  // Settings for tests and the profile: statistics window length (10 s) and threading.
  void SetWindowMs(uint32_t ms) { windowMs_ = ms == 0 ? 1 : ms; }
  void SetMultiThread(bool on) { multiThread_ = on; }
  bool MultiThread() const { return multiThread_; }
  // Start sets it; for tests that feed datagrams without a socket.
  void SetFlipRows(bool on) { flipRows_ = on; }

  // Counters the owner and tests read.
  int FrameCheckFailures() const { return frameCheckFailures_.load(); }
  int JpegFailures() const { return jpegFailureTotal_.load(); }
  uint32_t RefusedFrames() const { return refused_.load(); }
  uint32_t DecodedPictures() const { return decodedTotal_.load(); }
  uint32_t OutOfOrderTotal() const { return outOfOrderTotal_.load(); }
  uint32_t DecoderInitFailures() const { return initFailures_.load(); }
  int MeanDecodeTime() const { return meanDecodeTime_.load(); }
  uint32_t StreamType() const { return streamType_.load(); }

  // The datagram rules on one datagram, as the receive thread applies them (tests drive
  // the receiver without a socket through this).
  void HandleDatagram(std::span<const uint8_t> d);
  // Runs the decode work queued so far on the caller's thread (tests without threads).
  void DrainForTest();

 private:
  struct Counters {
    std::atomic<uint32_t> bytes{0}, recvTime{0}, pushTime{0}, popTime{0}, decodeTime{0}, convTime{0}, copyTime{0},
        decoded{0}, conversions{0}, pops{0}, replaced{0}, pushes{0}, outOfSequence{0}, intraFirst{0},
        predictedFirst{0}, incompleteIntra{0}, incompletePredicted{0}, outOfOrder{0}, ctrlTime{0};
    void Clear();
  };

  void ReceiveLoop();
  void DecodeLoop();
  void ConvertLoop();
  void StreamCtrlLoop();
  void ProcessTypeZAVO(std::span<const uint8_t> d, bool first);
  void ProcessTypeJPEG(std::span<const uint8_t> d);
  void OtherKind();
  void PushRcvStream(std::unique_ptr<RcvStream> s);
  void DecodeZAVO(RcvStream& s);
  void ConvertPicture(const uint8_t* yuv, const uint8_t* previous, int width, int height);
  void ConvertChangedRows(const uint8_t* yuv, const uint8_t* previous, int width, int height);
  void ConvertChangedBlocks(const uint8_t* yuv, int width, int height);
  void CopyToDisplay(int width, int height, const uint8_t* pixels, size_t srcStride);
  void DecodeJpegToBitmap(const uint8_t* data, uint32_t length);
  bool EnsureDisplay(int width, int height);
  void UpdateStatistics();
  void SendStreamCtrl(int delayFactor);
  void GetPrivateProfiles();
  void SaveDecodedBitmap(int width, int height, const uint8_t* pixels, size_t srcStride);
  void ResetStreamState();
  void ReleaseDecoder();
  void WaitConversionIdle();

  // Settings.
  std::string vmid_ = "VMID_NULL";
  std::string controlAddress_;
  int controlPort_ = kStreamCtrlPort;
  unsigned streamPort_ = 0;
  bool flipRows_ = false;
  bool multiThread_ = true;
  int savePicture_ = 0;
  int showStatistics_ = 0;
  uint32_t windowMs_ = kWindowMs;

  // Stream state (receive thread).
  std::atomic<uint32_t> streamType_{0};
  int otherKind_ = 0;
  bool waitingForIntra_ = true;
  ZavoFrameAssembly zavo_;
  JpegFrameAssembly jpeg_;
  std::atomic<bool> changed_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> frameCheckFailures_{0};
  std::atomic<uint32_t> refused_{0};
  std::atomic<uint32_t> outOfOrderTotal_{0};
  std::atomic<uint32_t> decodedTotal_{0};
  std::atomic<int> jpegFailureTotal_{0};
  int jpegFailures_ = 0;
  int processedCount_ = 0;
  uint32_t processedTick_ = 0;
  int fpsCount_ = 0;
  uint32_t fpsTick_ = 0;

  // Statistics.
  Counters c_;
  uint32_t windowTick_ = 0;
  bool windowStarted_ = false;
  uint16_t lastIntraCount_ = 0, lastPredictedCount_ = 0, startIntraCount_ = 0, startPredictedCount_ = 0;
  std::atomic<int> popLeft_{0};
  std::atomic<int> meanDecodeTime_{-1};
  int windowPictures_ = 0, windowDecodeTime_ = 0;
  mutable std::mutex textLock_;
  std::string performanceText_ = "Performance Display for ZAVO";

  // Display.
  std::mutex displayLock_;
  uint8_t* display_ = nullptr;  // read by the picture source through DisplayBufferSlot
  std::unique_ptr<uint8_t[]> displayOwned_;
  std::atomic<int> shownWidth_{0}, shownHeight_{0};
  size_t copyLength_ = 0;

  // Decoding.
  std::mutex queueLock_;
  std::condition_variable queueCv_;
  std::deque<std::unique_ptr<RcvStream>> queue_;
  int lastQueuedId_ = -1;
  std::unique_ptr<CZAVODecHdlr> dec_;
  std::atomic<uint32_t> initFailures_{0};
  uint32_t decodeTimeAcc_ = 0, convTimeAcc_ = 0;

  // The one conversion thread: one picture at a time, handed over by the decode thread.
  std::mutex convLock_;
  std::condition_variable convCv_;
  const uint8_t* convPicture_ = nullptr;
  const uint8_t* convPrevious_ = nullptr;  // the decoder buffer the display shows, or null
  std::vector<uint8_t> convBand_;           // conversion thread only
  // Macroblocks in which the picture may differ from the previous one, when the decoder
  // knows (convBlockCols_ > 0); written by the decode thread while the conversion is idle.
  std::vector<uint8_t> convBlocks_;
  int convBlockCols_ = 0, convBlockRows_ = 0;
  const uint8_t* shownPicture_ = nullptr;   // decode thread: the buffer last handed over
  int convWidth_ = 0, convHeight_ = 0;
  bool convBusy_ = false;

  // Stream control.
  std::mutex ctrlLock_;
  std::condition_variable ctrlCv_;
  bool sendControl_ = false;
  std::unique_ptr<NetUdpCommClient> ctrl_;
  bool ctrlOpen_ = false;
  uint32_t ctrlTick_ = 0;

  std::unique_ptr<LogWriter> log_;
  std::unique_ptr<NetHandler> sock_;
  std::thread recvThread_, decodeThread_, convThread_, ctrlThread_;
  std::vector<uint8_t> datagram_;
};

// The running receivers of the player, keyed by the media builder's id of each one's
// picture source. Calls from several threads are serialised.
class StreamReceiverManager {
 public:
  StreamReceiverManager() = default;
  ~StreamReceiverManager();
  // The new number of receivers; -1 for null. The manager owns the receiver.
  int AddReceiver(std::unique_ptr<StreamReceiver> receiver);
  bool DeleteReceiver(unsigned key);
  // The first receiver with the key; null for 0 or none. Valid until it is deleted.
  StreamReceiver* FindReceiver(unsigned key);
  size_t Count();

 private:
  std::mutex lock_;
  std::list<std::unique_ptr<StreamReceiver>> list_;
};

}  // namespace picstream
