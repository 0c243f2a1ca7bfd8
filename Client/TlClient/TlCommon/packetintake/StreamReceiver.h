#pragma once
// Receivers of a network stream: a UDP listener's thread hands every datagram to the
// intake, which checks it and stores it in a fixed ring; the streaming thread takes the
// stored packets one by one. One writer, one reader, no lock: each side moves only its own
// index, published with release and read with acquire.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "TlHResult.h"
#include "sockhub/RtpCommServer.h"

// A gap in the stream: the packet read now arrived more than 2 s after the one before, or
// (MPEG-TS) nothing has come for more than 2 s since the packet read last.
inline constexpr HRESULT kReadGapTimeout = 1460;  // ERROR_TIMEOUT

class IStreamReceiver {
 public:
  virtual ~IStreamReceiver() = default;
  virtual HRESULT Ready(int timeoutMs) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  // length and timeStamp may be null only where the receiver does not write them.
  virtual HRESULT Read(uint8_t* dst, int dstSize, int* length, int64_t* timeStamp) = 0;
  virtual HRESULT SetAddress(const char* groupAddr, int port) = 0;
  virtual HRESULT GetAddress(std::string* groupAddr, int* port) = 0;
  virtual HRESULT Flush() = 0;
  virtual void Disable() = 0;
  virtual void Enable() = 0;
};

namespace UtilFunc {
// The IPv4 address of the last adapter that is up and not loopback; false when there is none.
bool LoadAdapterInfo(std::string* out);
}  // namespace UtilFunc

// Milliseconds of the arrival clock (timeGetTime); tests give their own.
using ArrivalClock = std::function<uint32_t()>;

// The parts both receivers share: addresses, the listener and the ring's indexes.
class StreamReceiverBase : public IStreamReceiver, public RtpService {
 public:
  static constexpr uint32_t kRingSlots = 15000;
  static constexpr int kMaxDatagram = 1500;  // a slot's data; a sample's size
  static constexpr long kSelectTimeoutUs = 300000;
  static constexpr size_t kAddressChars = 15;

  explicit StreamReceiverBase(ArrivalClock clock);
  ~StreamReceiverBase() override = default;

  HRESULT Ready(int timeoutMs) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  HRESULT GetAddress(std::string* groupAddr, int* port) override;
  void Disable() override { accepting_.store(false); }
  void Enable() override { accepting_.store(true); }

  // The port the listener is bound to (the stored one may be 0: any free port).
  int GetLocalPort() const { return server_.GetLocalPort(); }
  uint32_t WriteIndex() const { return write_.load(std::memory_order_acquire); }
  uint32_t ReadIndex() const { return read_.load(std::memory_order_acquire); }

 protected:
  static uint32_t Next(uint32_t i) { return i + 1 == kRingSlots ? 0 : i + 1; }
  HRESULT StoreAddress(const char* groupAddr, int port);
  // The writer never overwrites the slot the reader may still be copying.
  bool RingFull(uint32_t write) const { return write == read_.load(std::memory_order_acquire); }
  void MoveReadForFlush();

  ArrivalClock clock_;
  std::atomic<bool> accepting_{false};
  // The slot read last: the one before slot 0, so that a new ring reads as empty.
  std::atomic<uint32_t> read_{kRingSlots - 1};
  std::atomic<uint32_t> write_{0};  // the next slot to write
  std::atomic<uint32_t> fullDrops_{0};
  std::string localAddr_;
  std::string groupAddr_;
  int port_ = -1;
  RtpCommServer server_{0, kSelectTimeoutUs};
};

class MPEGTSReceiver final : public StreamReceiverBase {
 public:
  static constexpr int kTsPacket = 188;
  static constexpr uint8_t kSyncByte = 0x47;
  static constexpr uint32_t kGapMs = 2000;

  explicit MPEGTSReceiver(ArrivalClock clock = {});
  ~MPEGTSReceiver() override;

  HRESULT Read(uint8_t* dst, int dstSize, int* length, int64_t* timeStamp) override;
  HRESULT SetAddress(const char* groupAddr, int port) override;
  HRESULT Flush() override;
  // The datagram intake; true when the datagram was stored.
  bool ServiceHandler(unsigned char* data, int len, bool timedOut) override;

 private:
  struct Slot {
    std::array<uint8_t, kMaxDatagram> data;
    uint32_t length;
    uint32_t arrival;
  };
  std::unique_ptr<Slot[]> ring_;
  // Of the packet read last since the last run; 0 = none yet, or its silence reported.
  uint32_t lastArrival_ = 0;
  uint32_t flushedAt_ = 0;  // of the last Flush (a run); 0 = none
};

class RTPReceiver final : public StreamReceiverBase {
 public:
  static constexpr int kHeaderSize = 12;
  static constexpr int kMaxPayload = kMaxDatagram - kHeaderSize;
  static constexpr uint8_t kPayloadTypeMp2t = 33;
  static constexpr uint32_t kHoldBackTicks = 100;  // of the RTP clock
  // A packet whose time stamp never falls 100 ticks behind (a constant or zero time
  // stamp) is handed on after this long instead of holding the stream.
  static constexpr uint32_t kHoldBackMaxMs = 50;
  static constexpr uint16_t kWrapFrom = 0xFFF5;
  static constexpr uint32_t kReportMs = 3000;

  struct Source {
    uint32_t ssrc = 0;
    uint32_t count = 2;
    uint16_t sequence = 0;
  };

  explicit RTPReceiver(ArrivalClock clock = {});
  ~RTPReceiver() override;

  HRESULT Read(uint8_t* dst, int dstSize, int* length, int64_t* timeStamp) override;
  HRESULT SetAddress(const char* groupAddr, int port) override;
  HRESULT Flush() override;
  bool ServiceHandler(unsigned char* data, int len, bool timedOut) override;
  HRESULT GetLastTimestamp(int* out);

  const Source& Current() const { return current_; }

  // Whether sequence number `seq` follows `last` as the stream's order allows.
  static bool SequenceFollows(uint16_t last, uint16_t seq);

 private:
  struct Slot {
    uint32_t word0;
    uint32_t timeStamp;
    uint32_t ssrc;
    uint32_t payloadLength;
    uint32_t arrival;
    std::array<uint8_t, kMaxPayload> payload;
  };
  bool HeaderValid(uint32_t word0, int payloadLength, bool log) const;
  // True for a packet of the current source in order.
  bool SequenceCheck(uint32_t ssrc, uint16_t seq);
  void SourceChange(uint32_t ssrc, uint16_t seq);

  std::unique_ptr<Slot[]> ring_;
  Source current_;
  Source candidate_;
  int abnormalRun_ = 0;
  uint8_t payloadType_ = kPayloadTypeMp2t;
  std::atomic<uint32_t> newestTimeStamp_{0};
  uint32_t reportMark_ = 0;
};
