/*
 * Receives a multicast picture stream and keeps the latest picture in one display buffer. The
 * receive thread sorts datagrams by kind and assembles frames. ZAVO frames then pass through a
 * queue to a decode thread and through a one-picture slot to a convert thread, or are decoded on
 * the receive thread when multithreading is off; JPEG frames are always decoded there. The queue,
 * the slot, the display, the control request and the statistics text each have their own mutex.
 * Once per statistics window the receive thread wakes a control thread that sends the mean decode
 * time back. A manager class owns receivers and finds them by key.
 */
#include "picstream/StreamReceiver.h"

#include <eventjournal/LogWriter.h>
#include <hostkit/NetworkMgr.h>
#include <imgunpack/ColorConvert.h>
#include <imgunpack/ZAVODecHdlr.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Text.h>
#include <platform/Time.h>
#include <sockhub/NetHandler.h>
#include <sockhub/NetUdpCommClient.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <new>

#include "picstream/JpegLib.h"
#include "picstream/PicStreamDiag.h"

namespace picstream {
namespace {

constexpr const char* kSource = "StreamReceiver";

// A logged text: debug output and the log file at level 5.
void Log(int line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Log(int line, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 1023 characters is cut off here, and the terminating zero is kept in either case.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  plat::LdLogWriter::Write(kSource, line, plat::kLdLogError, text);
}

// The unsigned subtraction stays right when the tick counter wraps: a start of 0xFFFFFFF0 and a
// present tick of 0x10 give 32 ms.
uint32_t Since(uint32_t start) { return plat::TickCount() - start; }

constexpr int kReceiveTimedOut = -2;

// One datagram into buf: its length (0 for an empty datagram, which ends a JPEG frame whose
// size is a multiple of the chunk), kReceiveTimedOut when none came within waitMs, -1 on an
// error or a datagram longer than buf (dropped).
int ReceiveDatagram(int fd, uint8_t* buf, size_t len, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, waitMs);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (rc == 0) return kReceiveTimedOut;
  ssize_t n;
  do {
    // MSG_TRUNC makes recv return the datagram's full length even when it exceeds buf, which is
    // how the length test further down can notice a cut one. MSG_DONTWAIT keeps the thread from
    // blocking beyond waitMs if the datagram that poll announced is gone by now, for example after
    // a bad checksum; that case is reported as a timeout.
    n = ::recv(fd, buf, len, MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kReceiveTimedOut : -1;
  if (static_cast<size_t>(n) > len) {
    plat::DebugPrintf("ZAVO, %s()-#%d: drop datagram of %zd bytes: over %zu\n", "StreamReceiver::Receive", __LINE__, n,
                      len);
    return -1;
  }
  return static_cast<int>(n);
}

}  // namespace

// The counters are zeroed one after another, so while the worker threads run they are never a
// snapshot of a single instant. Totals that must outlive a statistics window are kept outside this
// struct.
void StreamReceiver::Counters::Clear() {
  for (std::atomic<uint32_t>* a : {&bytes, &recvTime, &pushTime, &popTime, &decodeTime, &convTime, &copyTime, &decoded,
                                   &conversions, &pops, &replaced, &pushes, &outOfSequence, &intraFirst,
                                   &predictedFirst, &incompleteIntra, &incompletePredicted, &outOfOrder, &ctrlTime})
    a->store(0);
}

StreamReceiver::StreamReceiver() : log_(std::make_unique<LogWriter>()) {
  plat::DebugOut("ZAVO, StreamReceiver is Initialized \r\n");
  Crc32({});  // the frame-check table is built before the first frame
}

StreamReceiver::~StreamReceiver() {
  plat::DebugOut("ZAVO, StreamReceiver::~StreamReceiver START \r\n");
  // Stop returns at once when the receiver holds no socket, so the queue, the decoder and the
  // control client are cleaned up once more below for a receiver that was filled without a
  // successful Start.
  Stop();
  size_t left = 0;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    left = queue_.size();
    queue_.clear();
  }
  ReleaseDecoder();
  if (ctrl_) ctrl_->Close();
  Log(__LINE__, "ZAVO, StreamReceiver::~StreamReceiver() Exiting, Left RcvStream = %d \n", static_cast<int>(left));
}

// Set this before Start: Start reads the address, the control thread later reads vmid_ and
// streamPort_, and no lock is taken here. An empty vmid or a port of 0 or less keeps the earlier
// value, while an empty address is stored and makes Start open no control client.
void StreamReceiver::SetStreamCtrlInfo(std::string_view vmid, std::string_view controlAddress, int controlPort,
                                       unsigned streamPort) {
  controlAddress_ = std::string(controlAddress);
  streamPort_ = streamPort;
  if (!vmid.empty()) vmid_ = std::string(vmid);
  if (controlPort > 0) controlPort_ = controlPort;
}

std::string StreamReceiver::PerformanceText() const {
  std::lock_guard<std::mutex> g(textLock_);
  return performanceText_;
}

// Null until a first picture is shown. The lock is released on return, so the caller reads the
// pixels while later pictures may be written into them, and the pointer dies with the buffer in
// Stop. SnapshotDisplay gives a copy taken under the lock instead.
uint8_t* StreamReceiver::GetDisplayBuffer() {
  std::lock_guard<std::mutex> g(displayLock_);
  return shownWidth_.load() > 0 ? display_ : nullptr;
}

std::vector<uint8_t> StreamReceiver::SnapshotDisplay() {
  std::lock_guard<std::mutex> g(displayLock_);
  if (display_ == nullptr || shownWidth_ <= 0) return {};
  return std::vector<uint8_t>(display_, display_ + DisplayStride(shownWidth_) * shownHeight_);
}

// Called by Start before any thread exists, so the assemblies and the stream type need no lock.
// Type 0 means that no kind is settled yet: the first accepted frame start makes it 1 for JPEG or
// 2 for ZAVO.
void StreamReceiver::ResetStreamState() {
  zavo_.Reset();
  jpeg_.Reset();
  streamType_ = 0;
  otherKind_ = 0;
  waitingForIntra_ = true;
  shownWidth_ = 0;
  shownHeight_ = 0;
}

bool StreamReceiver::Start(int port, std::string_view group, bool flipRows) {
  plat::DebugOut("ZAVO, StreamReceiver Start() \r\n");
  // A running receiver is left alone: its threads own the state cleared below.
  if (sock_) return false;
  c_.Clear();
  windowPictures_ = windowDecodeTime_ = 0;
  windowStarted_ = false;
  // Must run before the threads are created, since multiThread_ decides below whether the decode
  // and convert threads exist at all.
  GetPrivateProfiles();
  // Seven characters is the length of the shortest dotted address, such as 1.1.1.1.
  if (port <= 0 || group.size() < 7 || group == "0.0.0.0") return false;

  auto sock = std::make_unique<NetHandler>();
  bool ok = sock->CreateUdpSocket() >= 0;
  if (ok) {
    int one = 1;
    // The chain stops at the first failing call. SO_REUSEADDR has to be set before Bind, or a
    // second socket on this machine could not bind the same multicast port.
    ok = ::setsockopt(sock->GetSocket(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
         sock->Bind("", port) == 0 && sock->JoinGroup(group) == 0;
  }
  if (!ok) {
    Log(__LINE__, "ZAVO, %s()-#%d: cannot receive group %.*s port %d, error %u \n", "StreamReceiver::Start", __LINE__,
        static_cast<int>(group.size()), group.data(), port, sock->GetLastError());
    sock->CloseSocket();
    return false;
  }
  sock_ = std::move(sock);
  flipRows_ = flipRows;
  // Cleared before the threads start, because each of their loops ends as soon as it sees stop_
  // set.
  stop_ = false;
  ResetStreamState();
  // The live-casting side listens on this fixed port only, so a port the owner configured is
  // not used for the stream-control message.
  controlPort_ = kStreamCtrlPort;
  if (!controlAddress_.empty()) {
    ctrl_ = std::make_unique<NetUdpCommClient>();
    ctrlOpen_ = ctrl_->Open(controlAddress_, controlPort_, false, "", false, 1, true);
    Log(__LINE__, "ZAVO, %s()-#%d: StreamCtrl, Bind Addr = %s, Port \n", "StreamReceiver::Start", __LINE__,
        controlAddress_.c_str());
  }
  try {
    recvThread_ = std::thread(&StreamReceiver::ReceiveLoop, this);
    if (multiThread_) {
      decodeThread_ = std::thread(&StreamReceiver::DecodeLoop, this);
      convThread_ = std::thread(&StreamReceiver::ConvertLoop, this);
    }
    ctrlThread_ = std::thread(&StreamReceiver::StreamCtrlLoop, this);
  } catch (const std::system_error&) {
    // A thread could not be created. sock_ is already set, so Stop does its full work and joins
    // just those threads that did start.
    Stop();
    return false;
  }
  return true;
}

// Ends the threads first and frees what they use afterwards; the socket, the display, the decoder
// and the control client are all touched by running threads. Must not be called from one of these
// threads, as it would then join itself. A second call finds no socket and returns.
void StreamReceiver::Stop() {
  if (!sock_) return;
  plat::DebugOut("ZAVO, StreamReceiver::Stop() Starting \n");
  stop_ = true;
  // Shutting the socket down is meant to end a pending poll early; without a wake-up the receive
  // thread would notice stop_ only when its wait runs out.
  sock_->Shutdown();
  queueCv_.notify_all();
  {
    // Taking the mutex before notifying closes a gap: a waiter that has tested its condition but
    // is not yet asleep holds this lock, so it cannot miss the signal. That matters here because
    // the conversion waits have no timeout. The queue wait, notified above without its lock, wakes
    // by itself within a second.
    std::lock_guard<std::mutex> g(convLock_);
    convCv_.notify_all();
  }
  {
    std::lock_guard<std::mutex> g(ctrlLock_);
    ctrlCv_.notify_all();
  }
  for (std::thread* t : {&recvThread_, &decodeThread_, &convThread_, &ctrlThread_})
    if (t->joinable()) t->join();
  sock_->CloseSocket();
  sock_.reset();
  {
    std::lock_guard<std::mutex> g(displayLock_);
    display_ = nullptr;
    displayOwned_.reset();
    shownWidth_ = 0;
    shownHeight_ = 0;
  }
  {
    std::lock_guard<std::mutex> g(queueLock_);
    queue_.clear();
  }
  ReleaseDecoder();
  if (ctrl_) {
    ctrl_->Close();
    ctrl_.reset();
    ctrlOpen_ = false;
  }
  plat::DebugOut("ZAVO, StreamReceiver::Stop() Exiting \n");
}

// --- receive thread ---------------------------------------------------------------------

void StreamReceiver::ReceiveLoop() {
  plat::DebugOut("ZAVO, StreamReceiver::Receive(), Start \r\n");
  int size = static_cast<int>(kDatagramMax);
  // The system's cap on receive buffers is often below this size; where the program may
  // pass the cap it does, so a frame's burst of datagrams fits.
  if (::setsockopt(sock_->GetSocket(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0 &&
      ::setsockopt(sock_->GetSocket(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
    plat::DebugPrintf("\n %s()-#%d: Error, Setsockopt, buf size %d \r\n", "StreamReceiver::Receive", __LINE__, size);
  try {
    datagram_.assign(kDatagramMax, 0);
  } catch (const std::bad_alloc&) {
    return;
  }
  while (!stop_) {
    UpdateStatistics();
    // The wait is never longer than a statistics window, so UpdateStatistics keeps running and the
    // control message keeps going out even when no datagram arrives. With a window of 1000 ms the
    // wait is 1000 ms, with 5000 ms it is 2000 ms.
    const int wait = static_cast<int>(std::min<uint32_t>(2000, windowMs_));
    int n = ReceiveDatagram(sock_->GetSocket(), datagram_.data(), datagram_.size(), wait);
    if (stop_) break;
    if (n == kReceiveTimedOut) continue;
    if (n < 0) {
      // An error that persists would make the loop spin, so it pauses before the next try.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      continue;
    }
    const uint32_t start = plat::TickCount();
    c_.bytes += static_cast<uint32_t>(n);
    // The span points into datagram_, which the next receive overwrites. With multithreading off,
    // and for JPEG in either mode, decoding happens inside this call, so recvTime then includes
    // it.
    HandleDatagram(std::span<const uint8_t>(datagram_.data(), static_cast<size_t>(n)));
    c_.recvTime += Since(start);
  }
  zavo_.Reset();
  jpeg_.Reset();
  datagram_.clear();
  datagram_.shrink_to_fit();
  plat::DebugOut("ZAVO, StreamReceiver::Receive() Exiting \n");
}

// Counts frame starts of the kind that is not being received. A frame start of the current kind
// sets the count back to 0, so stray datagrams do not add up over time. Past the limit changed_ is
// set, which stops further pictures from reaching the display; Start and Stop do not clear it.
void StreamReceiver::OtherKind() {
  if (++otherKind_ > kOtherKindLimit) {
    Log(__LINE__, "\n %s()-#%d: New Stream Type (%d) is Received, 5 packets in a raw. \r\n", "StreamReceiver::Receive",
        __LINE__, static_cast<int>(streamType_.load()));
    changed_ = true;
  }
}

// Only the first datagram of a frame carries a recognisable start; the others are handed to
// whichever assembly streamType_ names. A start of the other kind is counted and then also falls
// through to the current assembly, which judges it as a continuation. While no kind is settled,
// datagrams without a start are ignored.
void StreamReceiver::HandleDatagram(std::span<const uint8_t> d) {
  const Magic m = MagicOf(d);
  if (m == Magic::Zavo && IsZavoFirst(d)) {
    // The picture type is stored low byte first: bytes 01 01 give 257 (intra) and 02 01 give 258
    // (predicted).
    const uint16_t type = static_cast<uint16_t>(d[8] | (d[9] << 8));
    // A predicted picture needs the one before it, so after a reset the predicted frames are
    // passed over until an intra frame opens the stream. Their continuation datagrams are ignored
    // too, as streamType_ is still 0.
    if (waitingForIntra_ && type == kTypePredicted) return;
    if (streamType_ != 1) {
      otherKind_ = 0;
      waitingForIntra_ = false;
      streamType_ = 2;
      (type == kTypeIntra ? c_.intraFirst : c_.predictedFirst) += 1;
      ProcessTypeZAVO(d, true);
      return;
    }
    OtherKind();
  } else if (m == Magic::Jpeg) {
    if (streamType_ != 2) {
      streamType_ = 1;
      otherKind_ = 0;
      ProcessTypeJPEG(d);
      return;
    }
    OtherKind();
  }
  if (streamType_ == 2) {
    ProcessTypeZAVO(d, false);
  } else if (streamType_ == 1) {
    ProcessTypeJPEG(d);
  }
}

// Feeds one datagram to the assembly and acts on the outcome: only Complete goes on to decoding,
// every other result ends here with at most a count and a log line. A complete frame is moved, not
// copied, into an RcvStream, which the queue or the decoder then takes.
void StreamReceiver::ProcessTypeZAVO(std::span<const uint8_t> d, bool first) {
  using R = ZavoFrameAssembly::Result;
  R r;
  if (first) {
    ZavoHeader h;
    ReadZavoHeader(d, &h);
    lastIntraCount_ = h.intraCount;
    lastPredictedCount_ = h.predictedCount;
    // A picture size other than the one shown cannot go into the existing display buffer, so the
    // change is flagged as soon as the header is seen, before the frame is complete.
    if (shownWidth_ > 0 && shownHeight_ > 0 && (h.width != shownWidth_ || h.height != shownHeight_)) changed_ = true;
    if (showStatistics_ == 1) {
      // Has to be asked before First, which begins a new frame and so loses the knowledge that the
      // previous one was left unfinished.
      const uint16_t open = zavo_.IncompleteType();
      if (open == kTypeIntra) c_.incompleteIntra += 1;
      if (open == kTypePredicted) c_.incompletePredicted += 1;
    }
    r = zavo_.First(d);
  } else {
    r = zavo_.Continue(d);
  }
  switch (r) {
    case R::Pending:
    case R::Skipped:
      return;
    case R::OutOfOrder:
      c_.outOfOrder += 1;
      // c_.outOfOrder is cleared with each statistics window; this total runs on.
      ++outOfOrderTotal_;
      return;
    case R::Refused:
    case R::BadLength: {
      const uint32_t n = ++refused_;
      // A flood of bad headers must not flood the log: the first and every 1000th.
      if (n == 1 || n % 1000 == 0)
        Log(__LINE__, "ZAVO, %s()-#%d: Frame refused (%s), Total %u times \n", "StreamReceiver::ProcessTypeZAVO",
            __LINE__, r == R::Refused ? "header out of bounds" : "bitstream length past the frame", n);
      return;
    }
    case R::CheckFailed: {
      // The count stops at kFrameCheckCap, so it cannot overflow on a stream that keeps failing
      // the check.
      const int n = std::min(frameCheckFailures_.load() + 1, kFrameCheckCap);
      frameCheckFailures_ = n;
      Log(__LINE__, "ZAVO, %s()-#%d: CRC Error, WHOLE_CRC = %08X != 0, Total %d times \n",
          "StreamReceiver::ProcessTypeZAVO", __LINE__, zavo_.LastRegister(), n);
      log_->SendLog2LogSender(2, 1, "ZAVO, %s()-#%d: CRC Error, WHOLE_CRC = %08X != 0, Total %d times \n",
                              "StreamReceiver::ProcessTypeZAVO", __LINE__, zavo_.LastRegister(), n);
      return;
    }
    case R::Complete:
      break;
  }
  ZavoFrame f = zavo_.Take();
  auto s = std::unique_ptr<RcvStream>(new (std::nothrow) RcvStream);
  if (!s) {
    Log(__LINE__, "%s()-#%d: Create pRcv is failed \n", "StreamReceiver::ProcessTypeZAVO", __LINE__);
    return;
  }
  s->length = static_cast<uint16_t>(f.bytes.size());
  s->width = s->maxWidth = f.width;
  s->height = s->maxHeight = f.height;
  s->pictureType = f.pictureType;
  s->frameId = f.frameId;
  s->bitstreamLength = f.bitstreamLength;
  s->frame = std::move(f.bytes);
  if (multiThread_) {
    PushRcvStream(std::move(s));
  } else {
    DecodeZAVO(*s);
  }
}

void StreamReceiver::ProcessTypeJPEG(std::span<const uint8_t> d) {
  using R = JpegFrameAssembly::Result;
  // Read before Add, which may reset both values when it abandons or drops a frame; the messages
  // below need the state before this datagram.
  const size_t pos = jpeg_.Position(), total = jpeg_.Total();
  switch (jpeg_.Add(d)) {
    case R::Pending:
      return;
    case R::Refused: {
      const uint32_t n = ++refused_;
      if (n == 1 || n % 1000 == 0)
        Log(__LINE__, "ZAVO, %s()-#%d: JPEG frame refused (length out of bounds), Total %u times \n",
            "StreamReceiver::ProcessTypeJPEG", __LINE__, n);
      return;
    }
    case R::Abandoned:
      plat::DebugPrintf("\n ~~~~~ Missing End of Packet ``= %d ```` \n", static_cast<int>(pos));
      return;
    case R::Dropped:
      plat::DebugPrintf("\n ~~~~~ End of Packet ``= [%d / %d] ```` \n", static_cast<int>(pos + d.size()),
                        static_cast<int>(total));
      return;
    case R::Complete:
      break;
  }
  ++fpsCount_;
  if (Since(fpsTick_) > 1000) {
    plat::DebugPrintf("      Frames Per Second [ %2d ]\n", fpsCount_);
    fpsCount_ = 0;
    fpsTick_ = plat::TickCount();
  }
  // The bytes belong to the assembly and last only until its next Add, so the picture is decoded
  // here on the receive thread and the assembly is reset only afterwards.
  std::span<const uint8_t> j = jpeg_.Jpeg();
  DecodeJpegToBitmap(j.data(), static_cast<uint32_t>(j.size()));
  jpeg_.Reset();
}

// --- decoding ---------------------------------------------------------------------------

void StreamReceiver::PushRcvStream(std::unique_ptr<RcvStream> s) {
  const uint32_t start = plat::TickCount();
  {
    std::lock_guard<std::mutex> g(queueLock_);
    if (stop_) return;
    if (queue_.empty()) {
      if (s->pictureType == kTypePredicted && s->frameId != (lastQueuedId_ + 1) % kFrameIdModulo) {
        c_.outOfSequence += 1;
        return;
      }
      lastQueuedId_ = s->frameId;
      queue_.push_back(std::move(s));
      c_.pushes += 1;
    } else if (s->pictureType == kTypeIntra) {
      queue_.pop_front();
      c_.replaced += 1;
      lastQueuedId_ = s->frameId;
      queue_.push_back(std::move(s));
    } else {
      c_.replaced += 1;
      return;
    }
  }
  queueCv_.notify_one();
  c_.pushTime += Since(start);
}

// Takes frames out under the queue lock and decodes them with the lock released, so the receive
// thread can queue the next frame meanwhile. The lock is held again before the queue or the wait
// condition is looked at.
void StreamReceiver::DecodeLoop() {
  plat::DebugPrintf("ZAVO, ThreadDecode, THD ID = 0x%X, Initializing \n", static_cast<unsigned>(::gettid()));
  std::unique_lock<std::mutex> lk(queueLock_);
  while (!stop_) {
    queueCv_.wait_for(lk, std::chrono::milliseconds(1000), [&] { return stop_ || !queue_.empty(); });
    while (!queue_.empty() && !stop_) {
      const uint32_t start = plat::TickCount();
      std::unique_ptr<RcvStream> s = std::move(queue_.front());
      queue_.pop_front();
      c_.pops += 1;
      popLeft_ = static_cast<int>(queue_.size());
      c_.popTime += Since(start);
      lk.unlock();
      DecodeZAVO(*s);
      s.reset();
      lk.lock();
    }
  }
  lk.unlock();
  plat::DebugPrintf("ZAVO, ThreadDecode, THD ID = 0x%X, Exiting \n", static_cast<unsigned>(::gettid()));
  plat::DebugOut("ZAVO, StreamReceiver::ProcessDecode (), Exiting \r\n");
}

// Decodes the queued frames on the caller's thread and returns when the last conversion has ended.
// With multithreading on, the convert thread must be running, since it is what clears convBusy_.
void StreamReceiver::DrainForTest() {
  for (;;) {
    std::unique_ptr<RcvStream> s;
    {
      std::lock_guard<std::mutex> g(queueLock_);
      if (queue_.empty()) break;
      s = std::move(queue_.front());
      queue_.pop_front();
    }
    DecodeZAVO(*s);
  }
  WaitConversionIdle();
}

void StreamReceiver::WaitConversionIdle() {
  std::unique_lock<std::mutex> lk(convLock_);
  convCv_.wait(lk, [&] { return !convBusy_; });
}

// The picture being converted lies in the decoder's own output buffer, so the conversion has to
// end before the buffer is released. shownPicture_ points there as well; clearing it makes the
// next picture convert in full.
void StreamReceiver::ReleaseDecoder() {
  WaitConversionIdle();
  shownPicture_ = nullptr;
  if (dec_) {
    dec_->Release();
    dec_.reset();
  }
}

void StreamReceiver::DecodeZAVO(RcvStream& s) {
  if (dec_ && dec_->m_nDecodeFailureSeq > 0)
    plat::DebugPrintf("\n %s()-#%d: DecodePicture(), Before Decoding, m_pZavoDecHdlr->m_nDecodeFailureSeq = %d \r\n",
                      "StreamReceiver::DecodeZAVO", __LINE__, dec_->m_nDecodeFailureSeq);
  // One failure is tolerated. After two in a row the handle is thrown away, so the next frame
  // meets a newly initialised decoder instead of its damaged state.
  if (dec_ && dec_->m_nDecodeFailureSeq > 1) {
    plat::DebugPrintf(
        "\n %s()-#%d: DecodePicture(), m_pZavoDecHdlr is Released by Intension, Decode FailureSeq = %d, Delay = %d "
        "msec \r\n",
        "StreamReceiver::DecodeZAVO", __LINE__, dec_->m_nDecodeFailureSeq,
        static_cast<int>(Since(dec_->firstFailureTick)));
    ReleaseDecoder();
  }
  // A handle sized for other pictures refuses every frame without counting a failure.
  if (dec_ && (dec_->width != s.width || dec_->height != s.height)) ReleaseDecoder();
  if (!dec_) {
    auto d = std::unique_ptr<CZAVODecHdlr>(new (std::nothrow) CZAVODecHdlr);
    if (!d) return;
    if (d->InitDecoder(s.width, s.height, s.width, s.height) != 0) {
      // Counted, and tried again with the next frame rather than keeping a dead handle.
      const uint32_t n = ++initFailures_;
      Log(__LINE__, "ZAVO, %s()-#%d: InitDecoder(%d, %d) is Failed, Total %u times \n", "StreamReceiver::DecodeZAVO",
          __LINE__, s.width, s.height, n);
      d->Release();
      return;
    }
    dec_ = std::move(d);
  }
  const int32_t length = s.bitstreamLength;
  // The bitstream starts right after the 24-byte header; the assembly has already checked that
  // bitstreamLength fits between header and check.
  const uint8_t* data = s.frame.data() + kZavoHeader;
  uint32_t decodeTime = 0, convTime = 0;
  if (multiThread_) {
    // The decoder writes its two output buffers in turn. A picture is decoded only once the
    // conversion of the one before has ended, so the conversion can compare the picture with
    // the one in the other buffer, which the display then shows, and convert only the rows
    // that changed.
    uint8_t* next = dec_->firstBufferNext ? dec_->outputA : dec_->outputB;
    {
      std::unique_lock<std::mutex> lk(convLock_);
      convCv_.wait(lk, [&] { return !convBusy_ || stop_; });
      if (stop_) return;
    }
    if (next == shownPicture_) shownPicture_ = nullptr;  // about to be overwritten
    uint8_t* yuv = dec_->DecodePicture(data, &length, s.width, s.height, s.width, s.height, decodeTime, convTime, false);
    c_.decodeTime += decodeTime;
    if (yuv == nullptr) {
      plat::DebugPrintf("\n %s()-#%d: DecodePicture() is Failed \r\n", "StreamReceiver::DecodeZAVO", __LINE__);
      return;
    }
    std::unique_lock<std::mutex> lk(convLock_);
    convPicture_ = yuv;
    // With buffers A and B in turn, while the display shows A the picture decoded into B is
    // compared with A. Without a different earlier picture to compare, previous is null and the
    // whole picture is converted.
    convPrevious_ = shownPicture_ != yuv ? shownPicture_ : nullptr;
    convBlockCols_ = convBlockRows_ = 0;
    if (convPrevious_ != nullptr &&
        !dec_->ChangedBlocks(yuv, convPrevious_, convBlocks_, convBlockCols_, convBlockRows_))
      convBlockCols_ = convBlockRows_ = 0;
    convWidth_ = s.width;
    convHeight_ = s.height;
    convBusy_ = true;
    shownPicture_ = yuv;
    convCv_.notify_all();
    return;
  }
  // With the last argument true the decoder also converts and returns BGR rows; the threaded path
  // above passes false and gets the planes.
  uint8_t* bgr = dec_->DecodePicture(data, &length, s.width, s.height, s.width, s.height, decodeTime, convTime, true);
  c_.decodeTime += decodeTime;
  c_.convTime += convTime;
  if (bgr == nullptr) {
    plat::DebugPrintf("\n %s()-#%d: DecodePicture() is Failed \r\n", "StreamReceiver::DecodeZAVO", __LINE__);
    return;
  }
  c_.decoded += 1;
  ++decodedTotal_;
  c_.conversions += 1;
  const uint32_t start = plat::TickCount();
  CopyToDisplay(s.width, s.height, bgr, DisplayStride(s.width));
  c_.copyTime += Since(start);
  // From 1, the counter rises with each picture: values 2 to 9 are saved, and at 201 it returns to
  // 1, so 8 of every 200 pictures are written. At 0 saving is off.
  if (savePicture_ > 0) {
    ++savePicture_;
    if (savePicture_ < 10) SaveDecodedBitmap(s.width, s.height, bgr, DisplayStride(s.width));
    if (savePicture_ > 200) savePicture_ = 1;
  }
}

// The conv fields form a slot for one picture and convBusy_ says that it is filled. DecodeZAVO
// refills it only when the flag is clear, so the picture and the block map can be read here
// without the lock while converting. A picture still waiting at a stop is discarded, and the flag
// is cleared to release anyone waiting for idle.
void StreamReceiver::ConvertLoop() {
  std::unique_lock<std::mutex> lk(convLock_);
  for (;;) {
    convCv_.wait(lk, [&] { return stop_ || convBusy_; });
    if (stop_) {
      convBusy_ = false;
      convCv_.notify_all();
      return;
    }
    const uint8_t* yuv = convPicture_;
    const uint8_t* previous = convPrevious_;
    const int w = convWidth_, h = convHeight_;
    lk.unlock();
    ConvertPicture(yuv, previous, w, h);
    lk.lock();
    convBusy_ = false;
    convCv_.notify_all();
  }
}

void StreamReceiver::ConvertPicture(const uint8_t* yuv, const uint8_t* previous, int w, int h) {
  c_.conversions += 1;
  if (changed_) return;
  const uint32_t start = plat::TickCount();
  {
    // Converted straight into the display buffer, whose rows are the converter's: the
    // picture is written once instead of converted and then copied.
    std::lock_guard<std::mutex> g(displayLock_);
    if (display_ != nullptr && (w != shownWidth_ || h != shownHeight_)) {
      changed_ = true;
      return;
    }
    // A new buffer is all zeros and shows no earlier picture, so converting only the differences
    // would leave the rest black; it needs the whole picture.
    const bool fresh = display_ == nullptr;
    if (!EnsureDisplay(w, h)) return;
    if (fresh || previous == nullptr) {
      zavo::yuv444_to_bgr24(display_, yuv, w, h);
    } else if (convBlockCols_ > 0) {
      ConvertChangedBlocks(yuv, w, h);
    } else {
      ConvertChangedRows(yuv, previous, w, h);
    }
    copyLength_ = DisplayStride(w) * h;
    shownWidth_ = w;
    shownHeight_ = h;
  }
  c_.convTime += Since(start);
  c_.decoded += 1;
  ++decodedTotal_;
  // Starting at 1, the counter passes 29 at the 29th picture, which is saved before the count
  // restarts, so one in 29 is written.
  if (savePicture_ > 0 && ++savePicture_ > 29) {
    std::lock_guard<std::mutex> g(displayLock_);
    SaveDecodedBitmap(w, h, display_, DisplayStride(w));
    savePicture_ = 1;
  }
}

// The display shows `previous`: only the runs of rows in which the pictures differ are
// converted, each run gathered from the three planes into one small picture first.
void StreamReceiver::ConvertChangedRows(const uint8_t* yuv, const uint8_t* previous, int w, int h) {
  // The picture is three full-size planes one after another, so row y of plane p begins at p *
  // plane + row * y. A row counts as changed when it differs in at least one plane.
  const size_t plane = static_cast<size_t>(w) * h, row = static_cast<size_t>(w);
  auto changed = [&](int y) {
    const size_t at = row * y;
    return std::memcmp(yuv + at, previous + at, row) != 0 || std::memcmp(yuv + plane + at, previous + plane + at, row) != 0 ||
           std::memcmp(yuv + 2 * plane + at, previous + 2 * plane + at, row) != 0;
  };
  const size_t stride = DisplayStride(w);
  for (int y = 0; y < h;) {
    if (!changed(y)) {
      ++y;
      continue;
    }
    int end = y + 1;
    while (end < h && changed(end)) ++end;
    const int n = end - y;
    const size_t band = row * n;
    convBand_.resize(3 * band);
    // The converter expects the three planes to follow each other for the height it is given,
    // which a slice of the large picture does not satisfy. If rows 2 and 3 changed, n is 2 and two
    // rows of each plane are packed together, then converted to display row 2 onwards.
    for (int p = 0; p < 3; ++p) std::memcpy(convBand_.data() + p * band, yuv + p * plane + row * y, band);
    zavo::yuv444_to_bgr24(display_ + stride * y, convBand_.data(), w, n);
    y = end;
  }
}

// The decoder told which macroblocks may differ from the shown picture: runs of them
// along each macroblock row are converted, nothing else is read.
void StreamReceiver::ConvertChangedBlocks(const uint8_t* yuv, int w, int h) {
  const int cols = convBlockCols_;
  // Each map entry covers 16 x 16 pixels. Flags 0 1 1 0 in a row give x = 1 and end = 3, so one
  // rectangle 32 pixels wide is converted from column 16. The tests against h and w keep a
  // rectangle from starting outside the picture.
  for (int y = 0; y < convBlockRows_ && 16 * y < h; ++y) {
    const uint8_t* row = convBlocks_.data() + static_cast<size_t>(y) * cols;
    for (int x = 0; x < cols && 16 * x < w;) {
      if (!row[x]) {
        ++x;
        continue;
      }
      int end = x + 1;
      while (end < cols && row[end]) ++end;
      zavo::yuv444_to_bgr24_rect(display_, yuv, w, h, 16 * x, 16 * y, 16 * (end - x), 16);
      x = end;
    }
  }
}

// The caller must hold displayLock_ and have compared the size already, because an existing buffer
// is accepted whatever w and h are. Returns false when the memory cannot be had, and the next
// picture then tries again.
bool StreamReceiver::EnsureDisplay(int w, int h) {
  if (display_ != nullptr) return true;
  const size_t n = DisplayStride(w) * static_cast<size_t>(h);
  displayOwned_.reset(new (std::nothrow) uint8_t[n]());
  display_ = displayOwned_.get();
  return display_ != nullptr;
}

void StreamReceiver::CopyToDisplay(int w, int h, const uint8_t* pixels, size_t srcStride) {
  if (pixels == nullptr || changed_) return;
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) {
    Log(__LINE__, "ZAVO, #%d: Invalid Image Size [%d, %d].\n", __LINE__, w, h);
    return;
  }
  std::lock_guard<std::mutex> g(displayLock_);
  // The buffer keeps the size of the first picture; another size is the owner's to rebuild.
  if (display_ != nullptr && (w != shownWidth_ || h != shownHeight_)) {
    changed_ = true;
    return;
  }
  if (!EnsureDisplay(w, h)) return;
  const size_t stride = DisplayStride(w), row = static_cast<size_t>(w) * 3;
  // Row by row: the source rows are padded, and may be padded otherwise than the display.
  for (int y = 0; y < h; ++y) std::memcpy(display_ + stride * y, pixels + srcStride * y, row);
  copyLength_ = stride * h;
  shownWidth_ = w;
  shownHeight_ = h;
}

// Decodes a whole JPEG and writes it into the display, holding displayLock_ throughout, so readers
// of the display wait for the decoding as well as the copying.
void StreamReceiver::DecodeJpegToBitmap(const uint8_t* data, uint32_t length) {
  if (changed_) return;
  std::lock_guard<std::mutex> g(displayLock_);
  std::unique_ptr<CJpegLib> codec;
  CJpegLib::CreateJpegLib("IJL", &codec);
  if (!codec) return;
  uint32_t start = plat::TickCount();
  if (!codec->Decode(data, length)) {
    ++jpegFailureTotal_;
    // Log only now and then: starting from 0, five failures raise the counter to 5, and the next
    // one logs and sets it back. jpegFailureTotal_ counts them all.
    if (jpegFailures_ == 5) {
      Log(__LINE__, "#%d: DecodeJpegToBitmap () Error, [%d TIMES]\n", __LINE__, 5);
      jpegFailures_ = 0;
    } else {
      ++jpegFailures_;
    }
    return;
  }
  c_.decodeTime += Since(start);
  c_.decoded += 1;
  ++decodedTotal_;
  // The codec hands over its pixel buffer here, and this pointer frees it on every return below.
  std::unique_ptr<uint8_t[]> pixels(codec->GetBuffer());
  const JpegSize size = codec->GetSize();
  if (size.cx < 1 || size.cy < 1) {
    Log(__LINE__, "#%d: Invalid Image Size [%d, %d].\n", __LINE__, size.cx, size.cy);
    return;
  }
  if (display_ != nullptr && (size.cx != shownWidth_ || size.cy != shownHeight_)) {
    changed_ = true;
    return;
  }
  const int w = size.cx, h = size.cy;
  const int channels = codec->GetChannels();
  const size_t srcStride = static_cast<size_t>(w) * channels + codec->GetPadBytes();
  if (!EnsureDisplay(w, h)) return;
  start = plat::TickCount();
  const size_t stride = DisplayStride(w);
  for (int i = 0; i < h; ++i) {
    const uint8_t* src = pixels.get() + srcStride * i;
    // With flipRows_ the picture is stored upside down: of 480 rows, source row 0 goes to display
    // row 479.
    uint8_t* dst = display_ + stride * (flipRows_ ? h - 1 - i : i);
    if (channels == 3) {
      std::memcpy(dst, src, static_cast<size_t>(w) * 3);
    } else {
      // The display has three bytes per pixel, so from a four-channel picture the first three
      // bytes are taken and the fourth is left out.
      const int n = std::min(channels, 3);
      for (int x = 0; x < w; ++x) std::memcpy(dst + 3 * x, src + static_cast<size_t>(channels) * x, n);
    }
  }
  c_.convTime += Since(start);
  copyLength_ = stride * h;
  shownWidth_ = w;
  shownHeight_ = h;
  ++processedCount_;
  if (Since(processedTick_) > 5000) {
    Log(__LINE__, "#%d: Bitmap Processing Count [%u]\n", __LINE__, static_cast<unsigned>(processedCount_));
    processedTick_ = plat::TickCount();
  }
}

// --- stream control ---------------------------------------------------------------------

void StreamReceiver::StreamCtrlLoop() {
  plat::DebugPrintf("ZAVO, ThreadStrmCtrl, THD ID = 0x%X, Initializing \n", static_cast<unsigned>(::gettid()));
  std::unique_lock<std::mutex> lk(ctrlLock_);
  while (!stop_) {
    ctrlCv_.wait_for(lk, std::chrono::milliseconds(10), [&] { return stop_ || sendControl_; });
    if (stop_) break;
    if (!sendControl_) continue;
    lk.unlock();
    const uint32_t start = plat::TickCount();
    SendStreamCtrl(meanDecodeTime_);
    c_.ctrlTime += Since(start);
    lk.lock();
    ctrlTick_ = plat::TickCount();
    sendControl_ = false;
  }
  lk.unlock();
  plat::DebugPrintf("ZAVO, ThreadStrmCtrl, THD ID = 0x%X, Exiting \n", static_cast<unsigned>(::gettid()));
}

void StreamReceiver::SendStreamCtrl(int delayFactor) {
  if (!ctrl_ || !ctrlOpen_) return;
  // Stays all zeros when no node id can be read; the message is sent all the same.
  std::array<uint8_t, 6> node{};
  std::vector<uint8_t> mac;
  NetworkMgr net;
  if (net.GetNodeID(&mac) == 1 && mac.size() >= 6) {
    std::copy(mac.begin(), mac.begin() + 6, node.begin());
  } else {
    plat::DebugPrintf("%s()-#%d: Failed to get NodeID \n", "StreamReceiver::SendStreamCtrl", __LINE__);
  }
  std::vector<uint8_t> msg = BuildStreamCtrl(node, plat::LocalFileTimeNow(), vmid_, streamPort_, delayFactor);
  ctrl_->Send(msg.data(), static_cast<int>(msg.size()));
}

// --- statistics -------------------------------------------------------------------------

void StreamReceiver::UpdateStatistics() {
  const uint32_t now = plat::TickCount();
  if (!windowStarted_) {
    windowStarted_ = true;
    windowTick_ = now;
    return;
  }
  if (now - windowTick_ <= windowMs_) return;
  windowTick_ = now;
  if (showStatistics_ == 1) {
    WindowCounts w;
    w.bytes = c_.bytes; w.recvTime = c_.recvTime; w.pushTime = c_.pushTime; w.popTime = c_.popTime;
    w.decodeTime = c_.decodeTime; w.convTime = c_.convTime; w.copyTime = c_.copyTime; w.decoded = c_.decoded;
    w.conversions = c_.conversions; w.pops = c_.pops; w.replaced = c_.replaced; w.pushes = c_.pushes;
    w.outOfSequence = c_.outOfSequence; w.intraFirst = c_.intraFirst; w.predictedFirst = c_.predictedFirst;
    w.incompleteIntra = c_.incompleteIntra; w.incompletePredicted = c_.incompletePredicted;
    w.outOfOrder = c_.outOfOrder; w.ctrlTime = c_.ctrlTime;
    // The sender's own frame counts come from the ZAVO headers; their growth since the window
    // began tells how many frames were sent, to set against the number that arrived.
    w.intraSent = CountGrowth(startIntraCount_, lastIntraCount_);
    w.predictedSent = CountGrowth(startPredictedCount_, lastPredictedCount_);
    w.popLeft = popLeft_;
    const plat::SystemTime t = plat::GetLocalTime();
    std::string line = StatisticsLine(w, t.wHour, t.wMinute, t.wSecond);
    plat::DebugOut(line);
    if (w.popLeft > 0 || w.outOfOrder > 0) {
      line = AddedLine(w);
      plat::DebugOut(line);
    }
    std::lock_guard<std::mutex> g(textLock_);
    performanceText_ = plat::TruncateUtf16Units(line, 1023);
  }
  windowPictures_ = static_cast<int>(c_.decoded.load());
  windowDecodeTime_ = static_cast<int>(c_.decodeTime.load());
  // 25 pictures decoded in 200 ms give 8. Without any picture the value is -1, which also avoids
  // dividing by zero. It becomes the delay factor of the next control message.
  meanDecodeTime_ = windowPictures_ > 0 ? windowDecodeTime_ / windowPictures_ : -1;
  {
    std::lock_guard<std::mutex> g(ctrlLock_);
    sendControl_ = true;
  }
  ctrlCv_.notify_all();
  startIntraCount_ = lastIntraCount_;
  startPredictedCount_ = lastPredictedCount_;
  c_.Clear();
}

// --- profile and dumps ------------------------------------------------------------------

void StreamReceiver::GetPrivateProfiles() {
  DebugProfile p = ReadDebugProfile(ProfilePath());
  struct Key {
    const char* name;
    int value;
    int current;
  } keys[] = {{"MT_0_1", p.mt, multiThread_ ? 1 : 0}, {"SAVE_BMP_0_1", p.saveBmp, savePicture_},
              {"SHOW_0_1", p.show, showStatistics_}};
  for (Key& k : keys) {
    if (k.value == 0 || k.value == 1) {
      if (k.value == k.current) continue;
      // Comparing the pointers is enough, since k refers to an element of this same array.
      if (k.name == keys[0].name) {
        multiThread_ = k.value == 1;
        plat::DebugPrintf("%s()-#%d: ZAVO, Use Multi Thread option is updated to %d by C:\\tl.ini. \n",
                          "StreamReceiver::GetPrivateProfiles", __LINE__, k.value);
      } else if (k.name == keys[1].name) {
        savePicture_ = k.value;
        plat::DebugPrintf("%s()-#%d: ZAVO, SAVE DECODE BMP is updated to to %d by C:\\tl.ini. \n",
                          "StreamReceiver::GetPrivateProfiles", __LINE__, k.value);
      } else {
        showStatistics_ = k.value;
        plat::DebugPrintf("%s()-#%d: ZAVO, m_nShowPerformance is updated to to %d by C:\\tl.ini. \n",
                          "StreamReceiver::GetPrivateProfiles", __LINE__, k.value);
      }
    } else if (p.profile == 1) {
      WriteProfileTemplate(ProfilePath(), std::string("tag_") + k.name, k.current);
    }
  }
}

void StreamReceiver::SaveDecodedBitmap(int w, int h, const uint8_t* pixels, size_t srcStride) {
  const bool ok = SaveBitmapDump(DumpFolder(), plat::GetLocalTime(), w, h, pixels, srcStride);
  plat::DebugOut(ok ? "Bitmap save is OK\n" : "Bitmap save is failed\n");
}

// --- manager ----------------------------------------------------------------------------

StreamReceiverManager::~StreamReceiverManager() {
  // The receivers are stopped while the list is locked, so other calls on the manager wait until
  // all their threads have ended.
  std::lock_guard<std::mutex> g(lock_);
  for (auto& r : list_) r->Stop();
  list_.clear();
}

// Takes ownership and returns the number of receivers now in the list, not a key; -1 for a null
// receiver. Keys are not checked for duplicates, and lookups return the first match.
int StreamReceiverManager::AddReceiver(std::unique_ptr<StreamReceiver> receiver) {
  if (!receiver) return -1;
  std::lock_guard<std::mutex> g(lock_);
  list_.push_back(std::move(receiver));
  return static_cast<int>(list_.size());
}

bool StreamReceiverManager::DeleteReceiver(unsigned key) {
  std::unique_ptr<StreamReceiver> found;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (key == 0 || list_.empty()) return false;
    Log(__LINE__, "#%d: ========>>>>> Receiver List : [%d] <<<<<=======\n", __LINE__, static_cast<int>(list_.size()));
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if ((*it)->key == key) {
        Log(__LINE__, "#%d: ========>>>>> Delete Receiver From List : [%d] <<<<<=======\n", __LINE__,
            static_cast<int>(key));
        found = std::move(*it);
        list_.erase(it);
        break;
      }
    }
  }
  if (!found) return false;
  // Stop joins threads and can take a while, so it runs after the list lock is released and other
  // receivers stay reachable. The receiver is already out of the list and is destroyed on return.
  found->Stop();
  return true;
}

// The manager keeps ownership: the pointer is good only until the receiver is deleted, as the lock
// does not outlast this call. Key 0 stands for no receiver.
StreamReceiver* StreamReceiverManager::FindReceiver(unsigned key) {
  if (key == 0) return nullptr;
  std::lock_guard<std::mutex> g(lock_);
  for (auto& r : list_)
    if (r->key == key) return r.get();
  return nullptr;
}

size_t StreamReceiverManager::Count() {
  std::lock_guard<std::mutex> g(lock_);
  return list_.size();
}

}  // namespace picstream
