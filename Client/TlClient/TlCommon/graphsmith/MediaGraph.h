#pragma once
// The media engine behind a sub-graph: one playable graph per media file, in-memory
// picture or network stream, feeding the compositor through the sink of its stream. The
// sub-graph controls, positions and times its source only through these interfaces; the
// engine's own headers stay behind them.
#include <TlHResult.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <graphsmith/compositor/MultiVMR9.h>

namespace graphsmith {

// The graph is still on its way to the state it was asked for (GetState).
inline constexpr HRESULT VFW_S_STATE_INTERMEDIATE = static_cast<HRESULT>(0x00040237u);
// The graph was built but no video of it reaches the compositor (an audio-only file).
inline constexpr HRESULT GS_E_NO_VIDEO = static_cast<HRESULT>(0x80040300u);
// The graph has no audio to set a volume on.
inline constexpr HRESULT GS_E_NO_AUDIO = static_cast<HRESULT>(0x80040301u);

enum class GraphState { Stopped = 0, Paused = 1, Running = 2 };

// Control, positions and clock of one graph. Positions and durations in 100-ns units.
class IMediaGraph {
 public:
  virtual ~IMediaGraph() = default;

  // Requests a state; S_OK when reached, S_FALSE when the change is under way.
  virtual HRESULT Run() = 0;
  // Runs the graph so that the position it stands at is due at wall time wallNs
  // (plat::WallNs()); a graph late for it starts at the frame due now. Graphs without a
  // timeline of their own just run.
  virtual HRESULT RunAt(int64_t wallNs) {
    (void)wallNs;
    return Run();
  }
  virtual HRESULT Pause() = 0;
  virtual HRESULT Stop() = 0;
  // Waits up to timeoutMs for the state to settle: S_OK with the state reached,
  // VFW_S_STATE_INTERMEDIATE with the state it is heading for, or a failure.
  virtual HRESULT GetState(int timeoutMs, GraphState* state) = 0;

  virtual HRESULT GetPositions(int64_t* current, int64_t* stop) = 0;
  virtual HRESULT GetStopPosition(int64_t* stop) = 0;
  virtual HRESULT GetDuration(int64_t* duration) = 0;
  // Absolute positions; a null pointer leaves that position as it is.
  virtual HRESULT SetPositions(const int64_t* current, const int64_t* stop) = 0;

  // Moves the graph's own clock by delta (positive: the graph catches up, negative: it
  // waits). E_FAIL for a graph that runs on no clock of its own.
  virtual HRESULT AdjustClock(int64_t delta) = 0;
  // Waits up to timeoutMs for the end of the stream; the answer is informative only.
  virtual HRESULT WaitForCompletion(int timeoutMs) = 0;
  // Volume in hundredths of a decibel, -10000 (silence) to 0 (full); GS_E_NO_AUDIO
  // for a graph without audio.
  virtual HRESULT SetVolume(long hundredthsDb) = 0;

  // Takes the graph apart after a failed build; the object stays until released.
  virtual HRESULT TearDown() = 0;
};

enum TL_STREAMING_PROTOCOL : int32_t { TLP_None = 0, TLP_UDP = 1, TLP_RTP = 2 };

// The network source of a stream graph.
class INetSourceControl {
 public:
  virtual ~INetSourceControl() = default;
  // TLP_UDP receives MPEG-TS straight over UDP, any other value RTP.
  virtual HRESULT SetAddress(std::string_view group, int port, TL_STREAMING_PROTOCOL protocol) = 0;
  // Binds the receiver and joins the group.
  virtual HRESULT Ready(int timeoutMs) = 0;
  virtual HRESULT GetAddress(std::string* group, int* port) = 0;
};

// The stream's program tables watcher: its flag is raised when the stream changes.
class IPsiParserControl {
 public:
  virtual ~IPsiParserControl() = default;
  virtual HRESULT GetTablesChanged(int* flag) = 0;
  virtual HRESULT SetTablesChanged(int flag) = 0;
};

// A built network-stream graph with its source and table watcher.
struct NetworkGraph {
  std::shared_ptr<IMediaGraph> graph;
  std::shared_ptr<INetSourceControl> source;
  std::shared_ptr<IPsiParserControl> psi;  // may be null
};

// Builds graphs that push their video into the given sink (from the wizard's Attach).
// Answers GS_E_NO_VIDEO when the graph would show nothing.
class IMediaGraphFactory {
 public:
  virtual ~IMediaGraphFactory() = default;
  // A media file, on a clock of its own that AdjustClock moves.
  virtual HRESULT BuildFile(std::string_view path, std::shared_ptr<IVideoSink> sink,
                            std::shared_ptr<IMediaGraph>* out) = 0;
  // A picture of width x height pixels, 24 bits bottom-up, read from *pixels for every
  // frame: the caller keeps that memory alive and may rewrite it while the graph runs.
  virtual HRESULT BuildMemoryPicture(int width, int height, const uint8_t* const* pixels, int64_t frameLength,
                                     std::shared_ptr<IVideoSink> sink, std::shared_ptr<IMediaGraph>* out) = 0;
  // A network stream, not yet addressed: the sub-graph sets the address and readies it.
  virtual HRESULT BuildNetworkStream(std::shared_ptr<IVideoSink> sink, NetworkGraph* out) = 0;
};

}  // namespace graphsmith
