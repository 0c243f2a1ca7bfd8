/*
 * Builds one source of a player window, then runs, stops, positions and times it according to its
 * kind. A successful build sets the media type last, and the other methods branch on that type:
 * files, memory pictures and streams go through an IMediaGraph, display inputs through commands to
 * the device, and image files only through state and a start tick. State changes hold m_csControl
 * while they wait, and position calls hold m_csBuild, so a slow stop does not block a position
 * query on that lock; where both are needed, m_csControl comes first. Stream restarts pass through
 * flags that clock ticks consume one at a time, guarded by m_csActions.
 */
#include "graphsmith/MediaSubGraph.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <sockhub/KPXHdlr.h>

#include "graphsmith/GsDiag.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace graphsmith {
namespace {

using diag::Debug;
using diag::DebugTime;

constexpr const char* kPictureExtensions[] = {".bmp", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".gif"};

// Display-control command ids and what they carry.
constexpr const char* kCmdWallMode = "0x8B";  // five numbers: the display's video-wall setting
constexpr const char* kCmdInput = "0x14";     // one number: the input to show
constexpr const char* kInputOwnPicture = "32";
// The last second of a media file is not sought into (100-ns units).
constexpr int64_t kSeekTailGuard = 10000000;
// IsComplete answers from this close to the end on (100-ns units: 1 ms).
constexpr int64_t kCompleteMargin = 10000;

// Compares the text from the last dot on, ignoring case: "a.b.PNG" yields ".PNG" and counts as a
// picture. A path without a dot is none, and a dot in a folder name does no harm, since ".v2/clip"
// matches no entry.
bool IsPicturePath(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = path.substr(dot);
  for (const char* e : kPictureExtensions)
    if (plat::EqualsNoCase(ext, e)) return true;
  return false;
}

// True for whatever stat can reach, so a directory passes as well; an entry that cannot be queried
// counts as not found.
bool HasAttributes(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Tells a view without data from an empty text: a default-constructed view is null, "" is not.
// Callers that refuse empty text as well test that separately.
bool IsNullText(std::string_view text) { return text.data() == nullptr; }

// Hundredths of a decibel for a volume of 0-100: -10000 x 1.06^-volume.
long VolumeToHundredthsDb(int volume) {
  // The curve falls steeply near silence: 0 gives -10000, 1 gives -9433, 50 gives -542 and 99
  // gives -31. At 100 the formula would still yield about -29, so full volume is answered before
  // it, and values outside 0-100 are clamped to the two ends.
  if (volume < 0) return -10000;
  if (volume >= 100) return 0;
  double v = (1.0 - std::pow(1.06, 100 - volume) / std::pow(1.06, 100)) * 10000.0 - 10000.0;
  return static_cast<long>(v);
}

}  // namespace

// Matches exactly, case included: "udp" gives TLP_None, which SetAddress receives as RTP, like any
// value other than TLP_UDP.
TL_STREAMING_PROTOCOL TLPStr2Enum(std::string_view text) {
  if (IsNullText(text)) return TLP_None;
  if (text == "UDP") return TLP_UDP;
  if (text == "RTP") return TLP_RTP;
  return TLP_None;
}

// Reads and sleeps on the platform's real time. Time comes in through this pair of functions, so a
// caller can put another clock under the tick-based positions and the stop wait.
TickSource TickSource::System() {
  return TickSource{[] { return plat::TickCount(); },
                    [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
}

MediaSubGraph::MediaSubGraph() : m_time(TickSource::System()) { ResetAORSFlags(); }

MediaSubGraph::~MediaSubGraph() = default;

void MediaSubGraph::SetGraphFactory(std::shared_ptr<IMediaGraphFactory> factory) { m_pFactory = std::move(factory); }

// Takes the pair only when both functions are set; otherwise the present source stays, so Now()
// and the sleep in Stop have something to call.
void MediaSubGraph::SetTickSource(TickSource time) {
  if (time.now && time.sleep) m_time = std::move(time);
}

// A null poster is allowed: RunReservedAction then does the stop or start on the thread that
// brought the tick.
void MediaSubGraph::SetControlPoster(ControlPoster poster) { m_poster = std::move(poster); }

// Returns a copy made under the lock, so the text stays whole for the caller even if a rebuild
// replaces the path meanwhile.
std::string MediaSubGraph::GetPath() const {
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  return m_szPath;
}

std::string MediaSubGraph::GetInputParam() const {
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  return m_szInputParam;
}

// The three kinds that own an IMediaGraph. An image file is drawn by the compositor without one,
// and display inputs are driven by commands, so Start and Stop must not look for a graph there.
bool MediaSubGraph::HasGraphControl() const {
  _MediaSrcType t = m_eMediaType.load();
  return t == MEDTP_MediaFile || t == MEDTP_MemoryImage || t == MEDTP_NetworkStream;
}

// ---------------------------------------------------------------------------------------
// Builds

HRESULT MediaSubGraph::BuildAndRender(std::string_view path, std::shared_ptr<IMultiVMR9Wizard> wizard,
                                      std::shared_ptr<IMultiVMR9MixerControl> mixer, bool skipFileCheck,
                                      int volume) {
  // Media file or picture. Both locks are held for the whole build, the control lock first as
  // everywhere both are taken; the reverse order in another method could deadlock against this
  // one.
  std::lock_guard<std::recursive_mutex> control(m_csControl);
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  m_pWizard = wizard;
  m_pMixer = mixer;
  if (IsNullText(path) || path.empty()) return E_POINTER;
  m_szPath = std::string(path);
  if (!skipFileCheck && !HasAttributes(m_szPath)) {
    Debug("MediaSubGraph::BuildAndRender()-#%d: Requested media file was not found", __LINE__);
    return VFW_E_NOT_FOUND;
  }
  if (!wizard) {
    Debug("MediaSubGraph::BuildAndRender()-#%d: Wizard is NULL.", __LINE__);
    return E_POINTER;
  }
  // A picture needs no graph: the compositor takes the path itself and hands back the id. Its
  // position and end come later from the start tick and the duration set with SetDuration.
  if (IsPicturePath(path)) {
    DWORD id = 0;
    HRESULT hr = wizard->AttachImage(path, &id);
    if (FAILED(hr)) {
      Debug("MediaSubGraph::BuildAndRender()-#%d: Failed to attach image file.", __LINE__);
      return hr;
    }
    m_dwID = id;
    m_eMediaType = MEDTP_ImageFile;
    m_eMediaState = MEDST_Loaded;
    return hr;
  }

  if (!m_pFactory) {
    Debug("MediaSubGraph::BuildAndRender()-#%d: No media engine to build the graph.", __LINE__);
    return E_NOTIMPL;
  }
  std::shared_ptr<IVideoSink> sink;
  DWORD id = 0;
  // Attach has to come before the factory call, because it supplies the sink the graph pushes its
  // video into, along with the id of the source.
  HRESULT hr = wizard->Attach(&sink, &id);
  if (FAILED(hr)) {
    Debug("MediaSubGraph::BuildAndRender()-#%d: Failed to attach graph to the wizard", __LINE__);
    return hr;
  }
  m_dwID = id;
  // From here on the compositor holds an entry for this source, so every failure must leave
  // through this lambda; a plain return would keep an entry that no loaded graph feeds.
  auto fail = [&](HRESULT code) {
    wizard->Detach(m_dwID);
    m_pGraph.reset();
    m_pSink.reset();
    return code;
  };
  std::shared_ptr<IMediaGraph> graph;
  hr = m_pFactory->BuildFile(path, sink, &graph);
  // A file without video, an audio-only one for instance, is refused with the general E_FAIL, so
  // the caller does not see GS_E_NO_VIDEO.
  if (hr == GS_E_NO_VIDEO) {
    Debug("MediaSubGraph::BuildAndRender()-#%d: Application does not support this media type.\r\n"
          "Try some other media source",
          __LINE__);
    return fail(E_FAIL);
  }
  if (FAILED(hr) || !graph) {
    Debug("MediaSubGraph::BuildAndRender()-#%d: Cannot render video file", __LINE__);
    return fail(FAILED(hr) ? hr : E_FAIL);
  }
  m_pGraph = graph;
  m_pSink = sink;

  // The volume is best effort: a file without audio or one that refuses the setting is only logged
  // and still loads.
  long value = VolumeToHundredthsDb(volume);
  HRESULT vhr = graph->SetVolume(value);
  if (vhr == GS_E_NO_AUDIO)
    Debug("MediaSubGraph::BuildAndRender()-#%d: Cannot find IBasicAudio interface", __LINE__);
  else if (FAILED(vhr))
    Debug("MediaSubGraph::BuildAndRender()-#%d: Cannot set volume information", __LINE__);
  else
    Debug("MediaSubGraph::BuildAndRender()-#%d: set volume %d(%ld) ", __LINE__, volume, value);

  // The length is required, unlike the volume: it becomes the clip end that IsComplete and
  // GetStopPosition work with. A file of 10 s gets m_llClipEnd = 100000000.
  int64_t duration = 0;
  hr = graph->GetDuration(&duration);
  if (FAILED(hr)) return fail(hr);
  m_llClipStart = 0;
  m_llClipEnd = duration;
  // The type is set only after everything has succeeded, since the control and position methods
  // choose their path by it.
  m_eMediaType = MEDTP_MediaFile;
  m_eMediaState = MEDST_Loaded;
  return S_OK;
}

// Picture in memory. The pointer to the caller's pixel pointer is passed on, not the pixels, so
// that variable and the memory behind it must outlive the graph. The wizard may be null: the graph
// is then built with a null sink and m_dwID keeps its value.
HRESULT MediaSubGraph::BuildAndRender(SIZE size, uint8_t** pixels, std::shared_ptr<IMultiVMR9Wizard> wizard) {
  std::lock_guard<std::recursive_mutex> control(m_csControl);
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  if (size.cx < 1 || size.cy < 1 || pixels == nullptr) return E_FAIL;
  if (!m_pFactory) {
    Debug("MediaSubGraph::BuildAndRender()-#%d: No media engine to build the graph.", __LINE__);
    return E_NOTIMPL;
  }
  std::shared_ptr<IVideoSink> sink;
  if (wizard) {
    m_pWizard = wizard;
    DWORD id = 0;
    HRESULT hr = wizard->Attach(&sink, &id);
    if (FAILED(hr)) {
      Debug("MediaSubGraph::BuildAndRender()-#%d: Failed to attach graph to the wizard", __LINE__);
      return hr;
    }
    m_dwID = id;
  }
  std::shared_ptr<IMediaGraph> graph;
  HRESULT hr = m_pFactory->BuildMemoryPicture(static_cast<int>(size.cx), static_cast<int>(size.cy), pixels,
                                              kMemoryPictureFrameLength, sink, &graph);
  if (FAILED(hr) || !graph) {
    Debug("MediaSubGraph::BuildAndRender()-#%d: Could not Render pin!  hr=0x%x", __LINE__, static_cast<unsigned>(hr));
    // The id is only worth detaching when a wizard was given; without one nothing was attached
    // above.
    if (wizard) wizard->Detach(m_dwID);
    return FAILED(hr) ? hr : E_FAIL;
  }
  m_pGraph = graph;
  m_pSink = sink;
  m_eMediaType = MEDTP_MemoryImage;
  m_eMediaState = MEDST_Loaded;
  return S_OK;
}

// Network stream. The arguments are checked before anything is attached, so a bad address or port
// costs no cleanup, and a source that already has a graph is refused rather than replaced.
HRESULT MediaSubGraph::BuildAndRender(std::string_view address, std::string_view protocol, int port,
                                      std::shared_ptr<IMultiVMR9Wizard> wizard) {
  std::lock_guard<std::recursive_mutex> control(m_csControl);
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  if (!wizard || IsNullText(address)) return E_POINTER;
  if (address.empty()) return E_INVALIDARG;
  // Port 0 would bind whatever port the system hands out, where no stream arrives.
  if (port < 1 || port > 65535) {
    Debug("MediaSubGraph::BuildAndRender()-#%d: port %d of %.*s is out of range", __LINE__, port,
          static_cast<int>(address.size()), address.data());
    return E_INVALIDARG;
  }
  if (m_pGraph) return E_POINTER;  // a source is built once
  m_pWizard = wizard;
  if (!m_pFactory) {
    Debug("MediaSubGraph::BuildAndRender()-#%d: No media engine to build the graph.", __LINE__);
    return E_NOTIMPL;
  }
  std::shared_ptr<IVideoSink> sink;
  DWORD id = 0;
  HRESULT hr = wizard->Attach(&sink, &id);
  if (FAILED(hr)) {
    Debug("FAILED(hr=0x%x) in pWizard->Attach (m_pVMR, &m_dwID)", static_cast<unsigned>(hr));
    wizard->Detach(m_dwID);
    return hr;
  }
  m_dwID = id;
  // Undoes the build in order: the compositor entry first, then the graph is taken apart while
  // m_pGraph still points to it, then the references are dropped. DestroyGraph takes both locks
  // again, which works because they are recursive.
  auto fail = [&](HRESULT code) {
    wizard->Detach(m_dwID);
    if (m_pGraph) DestroyGraph();
    m_pGraph.reset();
    m_pSrcFilterCtrl.reset();
    m_pPsiParser.reset();
    m_pSink.reset();
    return code;
  };
  NetworkGraph built;
  hr = m_pFactory->BuildNetworkStream(sink, &built);
  // The table watcher may be missing, but a stream without its source control could be neither
  // addressed nor readied, so that counts as a failed build.
  if (FAILED(hr) || !built.graph || !built.source) {
    Debug("FAILED(hr=0x%x) in m_pGb->Render(pPinVideo)", static_cast<unsigned>(hr));
    return fail(FAILED(hr) ? hr : E_FAIL);
  }
  m_pGraph = built.graph;
  m_pSrcFilterCtrl = built.source;
  m_pPsiParser = built.psi;
  m_pSink = sink;
  m_eProtocol = TLPStr2Enum(protocol);
  // The address has to be set before Ready, which binds the receiver and joins the group with it.
  // Ready may hold both locks for up to kNetworkReadyTimeOutMs.
  m_pSrcFilterCtrl->SetAddress(address, port, m_eProtocol);
  hr = m_pSrcFilterCtrl->Ready(kNetworkReadyTimeOutMs);
  if (FAILED(hr)) {
    Debug("FAILED(hr=0x%x) in m_pSrcFilterCtrl->Ready(10000)", static_cast<unsigned>(hr));
    return fail(hr);
  }
  m_eMediaType = MEDTP_NetworkStream;
  m_eMediaState = MEDST_Loaded;
  Debug("MediaSubGraph::BuildAndRender(RTP Stream)-#%d: Succeessfully done\n", __LINE__);
  return S_OK;
}

// Shared by the two display builds, which call it with both locks held. It only prepares the
// device handler and stores the parameter; the command that switches the display goes out in
// Start.
HRESULT MediaSubGraph::BuildDisplayControl(std::string_view ip, int port, std::string_view inputParam,
                                           bool wallMode) {
  if (IsNullText(ip) || ip.empty() || port <= 0 || IsNullText(inputParam) || inputParam.empty()) return E_FAIL;
  // The display's command takes no more; a cut text would switch to another input.
  if (plat::Utf16Units(inputParam) > kInputParamMax) {
    Debug("MediaSubGraph::BuildAndRender()-#%d: Input parameter longer than %zu characters.", __LINE__,
          kInputParamMax);
    return E_INVALIDARG;
  }
  // The old handler goes first and the new one is stored only once it has accepted the address, so
  // after a failure m_pDisplayCtrl is null and Start and Stop answer E_FAIL for a display kind.
  m_pDisplayCtrl.reset();
  auto ctrl = std::make_unique<KPXHdlr>();
  if (ctrl->SetDeviceConnInfo(ip, port) == 0) return E_FAIL;
  m_pDisplayCtrl = std::move(ctrl);
  m_bWallMode = wallMode;
  m_szInputParam = std::string(inputParam);
  return S_OK;
}

// Display input. No id is set here, because no compositor hands one out for it.
HRESULT MediaSubGraph::BuildAndRender(std::string_view ip, int port, std::string_view inputParam, bool wallMode) {
  std::lock_guard<std::recursive_mutex> control(m_csControl);
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  HRESULT hr = BuildDisplayControl(ip, port, inputParam, wallMode);
  if (FAILED(hr)) return hr;
  m_eMediaType = MEDTP_InputSource;
  m_eMediaState = MEDST_Loaded;
  return S_OK;
}

// Matrix-switcher input. It differs from the display input in the id, which the caller supplies,
// and in the type, which lets Stop leave the device alone on request.
HRESULT MediaSubGraph::BuildAndRender(std::string_view ip, int port, std::string_view inputParam, bool wallMode,
                                      DWORD id) {
  std::lock_guard<std::recursive_mutex> control(m_csControl);
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  HRESULT hr = BuildDisplayControl(ip, port, inputParam, wallMode);
  if (FAILED(hr)) return hr;
  Debug("Matrix Switcher MediaSubGraph::BuildAndRender!! \n");
  m_dwID = id;
  m_eMediaType = MEDTP_MatrixSwitcher;
  m_eMediaState = MEDST_Loaded;
  return S_OK;
}

// Takes the graph apart but keeps m_pGraph, so the caller releases it. Answers E_POINTER when
// there is none.
HRESULT MediaSubGraph::DestroyGraph() {
  std::lock_guard<std::recursive_mutex> control(m_csControl);
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  if (!m_pGraph) return E_POINTER;
  // Callers stop the graph first; a graph that never settles is taken apart all the same.
  uint32_t start = Now();
  // Only a graph that answers S_OK with a state other than stopped is asked again; a failure or
  // VFW_S_STATE_INTERMEDIATE ends the wait at once. Both the number of tries and the time budget
  // bound it.
  for (int i = 0; i < kStopStateTries && Now() - start < kStopWaitBudgetMs; ++i) {
    GraphState st = GraphState::Stopped;
    if (m_pGraph->GetState(kStopStateWaitMs, &st) != S_OK || st == GraphState::Stopped) break;
  }
  return m_pGraph->TearDown();
}

// ---------------------------------------------------------------------------------------
// Control

HRESULT MediaSubGraph::RunGraph(const int64_t* wallNs) {
  if (!m_pGraph) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  for (int counter = kStateTries - 1;; --counter) {
    // Only the first request is timed: the ones after it find the graph on its way.
    hr = wallNs != nullptr && counter == kStateTries - 1 ? m_pGraph->RunAt(*wallNs) : m_pGraph->Run();
    if (FAILED(hr)) {
      DebugTime("MediaSubGraph::Run()-#%d: Could not run the DirectShow graph!  hr=0x%x\n", __LINE__,
                static_cast<unsigned>(hr));
    } else {
      DebugTime("MediaSubGraph::Run()-#%d: SUCCESS to RUN DirectShow graph!  hr=0x%x\n", __LINE__,
                static_cast<unsigned>(hr));
      // A new run may ask for one more restart: SetClockDelta raises the request for a UDP stream
      // only while this flag is down.
      m_bDeltaNoted = false;
    }
    GraphState st = GraphState::Stopped;
    HRESULT sh = m_pGraph->GetState(kRunStateWaitMs, &st);
    if ((sh == S_OK && st == GraphState::Running) || counter == 0) break;
  }
  return hr;
}

HRESULT MediaSubGraph::Run() { return Start(nullptr); }

HRESULT MediaSubGraph::RunAt(int64_t wallNs) { return Start(&wallNs); }

// Common path of Run and RunAt; a null wallNs means start now. An image file matches neither
// branch below and only gets its start tick and state.
HRESULT MediaSubGraph::Start(const int64_t* wallNs) {
  std::lock_guard<std::recursive_mutex> control(m_csControl);
  _MediaSrcType kind = m_eMediaType.load();
  HRESULT hr = S_OK;
  if (HasGraphControl()) {
    // Only a media file has a timeline that can be due at a wall instant. Streams and memory
    // pictures start at once, and wallNs only shifts their start tick below.
    hr = RunGraph(kind == MEDTP_MediaFile ? wallNs : nullptr);
  } else if (kind == MEDTP_InputSource || kind == MEDTP_MatrixSwitcher) {
    if (!m_pDisplayCtrl) return E_FAIL;
    // The flag picks the command and with it how many numbers the parameter must hold: five for
    // the wall setting, one for a plain input. SendSetCmd reports success with 1.
    if (m_bWallMode) {
      if (m_pDisplayCtrl->SendSetCmd(kCmdWallMode, m_szInputParam, 5) == 1) {
        Debug("MediaSubGraph::Run()-#%d: [SUCCESS] KPX Set Tilora ON !!!\n", __LINE__);
      } else {
        Debug("MediaSubGraph::Run()-#%d: [FAIL] KPX Set Tilora ON !!!\n", __LINE__);
        hr = E_FAIL;
      }
    } else {
      if (m_pDisplayCtrl->SendSetCmd(kCmdInput, m_szInputParam, 1) == 1) {
        Debug("MediaSubGraph::Run()-#%d: [SUCCESS] KPX Set Tilora OFF !!!\n", __LINE__);
      } else {
        Debug("MediaSubGraph::Run()-#%d: [FAIL] KPX Set Tilora OFF !!!\n", __LINE__);
        hr = E_FAIL;
      }
    }
  }
  // A failed start leaves the start tick and the state as they were, so the source does not pass
  // for running.
  if (FAILED(hr)) return hr;
  // A media file reads its position from the graph; image files, memory pictures and display
  // inputs derive theirs from this tick.
  if (kind != MEDTP_MediaFile) {
    uint32_t now = Now();
    if (wallNs != nullptr) {
      // The tick of wallNs, on this source's own tick count.
      const int64_t agoMs = (plat::WallNs() - *wallNs) / 1000000;
      now -= static_cast<uint32_t>(static_cast<int32_t>(agoMs));
    }
    m_dwStartTick = now;
    Debug("MediaSubGraph::Run()-#%d: Set StartTime=%d !\n", __LINE__, static_cast<int>(now));
  }
  m_eMediaState = MEDST_Running;
  return hr;
}

// Only files and streams are really paused, with the same repeated request as in RunGraph. For the
// other kinds just the state changes, and their tick-based position goes on counting.
HRESULT MediaSubGraph::Pause() {
  std::lock_guard<std::recursive_mutex> control(m_csControl);
  _MediaSrcType kind = m_eMediaType.load();
  HRESULT hr = S_OK;
  if (kind == MEDTP_MediaFile || kind == MEDTP_NetworkStream) {
    if (!m_pGraph) return E_FAIL;
    for (int counter = kStateTries - 1;; --counter) {
      hr = m_pGraph->Pause();
      if (FAILED(hr))
        DebugTime("MediaSubGraph::Pause()-#%d: Could not run the DirectShow graph!  hr=0x%x", __LINE__,
                  static_cast<unsigned>(hr));
      GraphState st = GraphState::Stopped;
      HRESULT sh = m_pGraph->GetState(kRunStateWaitMs, &st);
      if ((sh == S_OK && st == GraphState::Paused) || counter == 0) break;
    }
  }
  if (!FAILED(hr)) m_eMediaState = MEDST_Paused;
  return hr;
}

// Sends the display back to its own picture. A display in wall mode needs the five-number command,
// here "0 0 17 1 32", the others only the input number "32".
HRESULT MediaSubGraph::StopDisplay(bool matrix) {
  if (!m_pDisplayCtrl) return E_FAIL;
  HRESULT hr = S_OK;
  if (m_bWallMode) {
    char param[32];
    std::snprintf(param, sizeof param, "%d %d %d %d %s", 0, 0, 17, 1, kInputOwnPicture);
    m_szInputParam = param;
    if (matrix) {
      Debug("%s\n", m_szInputParam.c_str());
      Debug("MediaSubGraph::Stop, MEDTP_MatrixSwitcher3, CMD = 8B 05 %s \n", m_szInputParam.c_str());
    } else {
      Debug("MediaSubGraph::Stop, MEDTP_InputSource 2, CMD = 8B 05 %s \n", m_szInputParam.c_str());
    }
    // Wall mode ends only when the display confirms it. After a failure the flag stays set, so the
    // next Stop sends the wall command again.
    if (m_pDisplayCtrl->SendSetCmd(kCmdWallMode, m_szInputParam, 5) == 1)
      m_bWallMode = false;
    else
      hr = E_FAIL;
  } else if (m_pDisplayCtrl->SendSetCmd(kCmdInput, kInputOwnPicture, 1) != 1) {
    hr = E_FAIL;
  }
  return hr;
}

// bNeedMSStop matters only to a matrix switcher: true means that no command is sent and just the
// state changes. For graphs it has no effect.
HRESULT MediaSubGraph::Stop(bool bNeedMSStop) {
  std::lock_guard<std::recursive_mutex> control(m_csControl);
  _MediaSrcType kind = m_eMediaType.load();
  HRESULT hr = S_OK;
  if (HasGraphControl()) {
    if (!m_pGraph) return E_UNEXPECTED;
    // Taken before the stop request, so the request itself and the completion wait below count
    // against the budget too.
    uint32_t start = Now();
    DebugTime("[DEBUGGING] BEFORE IMediaControl STOP VMR Result = %x", static_cast<unsigned>(hr));
    hr = m_pGraph->Stop();
    DebugTime("[DEBUGGING] AFTER IMediaControl STOP result = %x", static_cast<unsigned>(hr));
    // A file skips this wait and goes straight to the state check; its answer is not used for the
    // others either, as the loop below decides.
    if (kind != MEDTP_MediaFile) {
      // A stream that never ends must not hold the caller: the wait shares the budget.
      m_pGraph->WaitForCompletion(static_cast<int>(kStopWaitBudgetMs));
    }
    GraphState st = GraphState::Running;
    for (int i = 0; !FAILED(hr) && st != GraphState::Stopped && i < kStopStateTries; ++i) {
      // The first state check is made even when the completion wait has used up the budget;
      // otherwise a stopped stream would never be seen as such.
      if (i > 0 && Now() - start >= kStopWaitBudgetMs) break;
      HRESULT sh = m_pGraph->GetState(kStopStateWaitMs, &st);
      // A failure ends the loop and is returned. A graph still on its way gives
      // VFW_S_STATE_INTERMEDIATE, which is a success code, so after the last try the source is
      // marked stopped all the same.
      hr = sh;
      if (sh != S_OK) st = GraphState::Running;
      // A graph found stopped is done: a scene change waits here before the new scene's
      // files load, and they have until the show instant.
      if (st != GraphState::Stopped) m_time.sleep(kStopStateWaitMs);
    }
  } else if (kind == MEDTP_InputSource) {
    Debug("MediaSubGraph::Stop, MEDTP_InputSource 1 \n");
    hr = StopDisplay(false);
  } else if (kind == MEDTP_MatrixSwitcher) {
    Debug("MediaSubGraph::Stop, MEDTP_MatrixSwitcher1, bNeedMSStop = %d \n", bNeedMSStop ? 1 : 0);
    if (!m_pDisplayCtrl) return E_FAIL;
    if (!bNeedMSStop) hr = StopDisplay(true);
  }
  if (!FAILED(hr)) m_eMediaState = MEDST_Stopped;
  return hr;
}

// The answer is a GraphState number in an HRESULT: 0 stopped, 1 paused, 2 running. It is 0 without
// a graph as well, and a failed query also reads as stopped, so FAILED() says nothing about it.
HRESULT MediaSubGraph::GetState() {
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  if (!m_pGraph) return 0;
  GraphState st = GraphState::Stopped;
  m_pGraph->GetState(20, &st);
  return static_cast<HRESULT>(st);
}

// ---------------------------------------------------------------------------------------
// Positions

HRESULT MediaSubGraph::GetCurrentPosition(LONGLONG* pos) {
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  if (pos == nullptr) return E_POINTER;
  _MediaSrcType kind = m_eMediaType.load();
  if (kind == MEDTP_MediaFile || kind == MEDTP_NetworkStream) {
    if (!m_pGraph) return E_FAIL;
    int64_t stop = 0;
    return m_pGraph->GetPositions(pos, &stop);
  }
  uint32_t start = m_dwStartTick.load();
  if (start == 0) {
    *pos = 0;
    return S_OK;
  }
  uint32_t elapsed = ElapsedMs(start);
  uint32_t duration = m_dwDuration.load();
  // The position stays at the end once the play time is over: a picture of 5000 ms started 7000 ms
  // ago reports 50000000.
  if (elapsed > duration) elapsed = duration;
  *pos = static_cast<LONGLONG>(elapsed) * 10000;
  return S_OK;
}

uint32_t MediaSubGraph::ElapsedMs(uint32_t start) const {
  const uint32_t now = Now();
  // A timed start lies at most a few seconds ahead; anything else is a count that has run
  // (for up to the 49.7 days the tick count wraps in).
  if (start - now <= kTimedStartAheadMaxMs) return 0;
  return now - start;
}

// Seeks a file, refuses a stream, and for the tick-based kinds moves the start tick instead, which
// is answered with S_FALSE.
HRESULT MediaSubGraph::SetCurrentPosition(LONGLONG pos) {
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  _MediaSrcType kind = m_eMediaType.load();
  if (kind == MEDTP_MediaFile) {
    if (!m_pGraph) return E_FAIL;
    int64_t stop = 0;
    HRESULT hr = m_pGraph->GetStopPosition(&stop);
    if (FAILED(hr)) {
      Debug("MediaSubGraph::SetCurrentPosition()-#%d: pos=%lld stop=%lld clipEnd=%lld failed", __LINE__,
            static_cast<long long>(pos), static_cast<long long>(stop), static_cast<long long>(m_llClipEnd));
      // Without the graph's own stop position the stored clip end serves as the limit. The failure
      // code is kept and returned only if the target lies in the tail.
      stop = m_llClipEnd;
    }
    // With a stop at 60 s (600000000), a target from 590000000 on is skipped and S_OK returned,
    // although nothing moved.
    if (pos >= stop - kSeekTailGuard) {
      Debug("MediaSubGraph::SetCurrentPosition()-#%d: pos=%lld stop=%lld clipEnd=%lld", __LINE__,
            static_cast<long long>(pos), static_cast<long long>(stop), static_cast<long long>(m_llClipEnd));
      return hr;
    }
    int64_t current = pos;
    return m_pGraph->SetPositions(&current, nullptr);
  }
  if (kind == MEDTP_NetworkStream) {
    Debug("[ERROR] RTP Stream Source can't SetCurrentPosition");
    return E_FAIL;
  }
  // The start tick is set back by the wanted position, so the count reads pos from now on:
  // 30000000 units put it 3000 ms into the past. A wrap below zero is harmless in unsigned ticks.
  m_dwStartTick = Now() - static_cast<uint32_t>(pos / 10000);
  return S_FALSE;
}

// Sets the part of a file to play. A start beyond the duration is refused, while a stop beyond it
// is cut to the duration: with a 10 s file, a stop of 150000000 becomes 100000000.
HRESULT MediaSubGraph::SetPositions(LONGLONG start, LONGLONG stop) {
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  if (m_eMediaType.load() != MEDTP_MediaFile || !m_pGraph || start < 0 || stop < 0) return E_FAIL;
  int64_t duration = 0;
  HRESULT hr = m_pGraph->GetDuration(&duration);
  if (FAILED(hr)) return hr;
  if (start > duration) return E_FAIL;
  if (stop > duration) stop = duration;
  int64_t s = start, e = stop;
  hr = m_pGraph->SetPositions(&s, &e);
  m_llClipStart = start;
  m_llClipEnd = stop;
  return hr;
}

// Answers from the stored clip end rather than the graph, so it matches the limit IsComplete uses.
HRESULT MediaSubGraph::GetStopPosition(LONGLONG* stop) {
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  if (m_eMediaType.load() != MEDTP_MediaFile || !m_pGraph || stop == nullptr) return E_FAIL;
  *stop = m_llClipEnd;
  return S_OK;
}

// In 100-ns units: the graph's length for a file, 0 if that cannot be read, and for other kinds
// the set milliseconds times 10000, so 5000 ms gives 50000000.
LONGLONG MediaSubGraph::GetDuration() {
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  if (m_eMediaType.load() == MEDTP_MediaFile) {
    int64_t duration = 0;
    if (!m_pGraph || FAILED(m_pGraph->GetDuration(&duration))) return 0;
    return duration;
  }
  return static_cast<LONGLONG>(m_dwDuration.load()) * 10000;
}

// A file is refused because its length comes from the graph. For the rest this value is what caps
// the position and decides IsComplete.
HRESULT MediaSubGraph::SetDuration(DWORD ms) {
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  if (m_eMediaType.load() == MEDTP_MediaFile) return E_FAIL;
  m_dwDuration = ms;
  return S_OK;
}

// Not a pure query: on reaching the end it sets the state to paused, without pausing the graph.
bool MediaSubGraph::IsComplete() {
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  int64_t current = 0;
  int64_t stop = 0;
  if (m_eMediaType.load() == MEDTP_MediaFile) {
    if (!m_pGraph) return false;
    int64_t graphStop = 0;
    if (FAILED(m_pGraph->GetPositions(&current, &graphStop))) return false;
    stop = m_llClipEnd;
  } else {
    uint32_t start = m_dwStartTick.load();
    // A source that was never started is not complete, even with a duration of 0; once started,
    // that duration makes it complete at once.
    if (start == 0) return false;
    current = static_cast<int64_t>(ElapsedMs(start)) * 10000;
    stop = static_cast<int64_t>(m_dwDuration.load()) * 10000;
  }
  // The margin makes a 5000 ms picture complete from 4999 ms on, since 49990000 is 50000000 less
  // the margin.
  if (current >= stop - kCompleteMargin) {
    m_eMediaState = MEDST_Paused;
    return true;
  }
  return false;
}

// Pauses first, then rewinds. Pause runs before the build lock is taken, so its state waits do not
// hold up position queries, while the control lock keeps a start from slipping in between the two
// steps.
bool MediaSubGraph::ResetMediaPosition() {
  std::lock_guard<std::recursive_mutex> control(m_csControl);
  Pause();
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  if (m_eMediaType.load() == MEDTP_MediaFile) {
    if (!m_pGraph) return false;
    int64_t zero = 0;
    if (m_pGraph->SetPositions(&zero, nullptr) != S_OK) return false;
  } else {
    // For the tick-based kinds the count restarts at this moment, not at the next Run, which sets
    // the tick anew.
    m_dwStartTick = Now();
  }
  m_eMediaState = MEDST_Loaded;
  return true;
}

// Seeks whatever graph there is, without the tail limit and the check of the kind that
// SetCurrentPosition makes.
HRESULT MediaSubGraph::SetTime(LONGLONG pos) {
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  if (!m_pGraph) return E_FAIL;
  int64_t current = pos;
  return m_pGraph->SetPositions(&current, nullptr);
}

HRESULT MediaSubGraph::GetTimes(LONGLONG& current, LONGLONG& stop) {
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  if (!m_pGraph) return E_FAIL;
  int64_t c = 0, s = 0;
  HRESULT hr = m_pGraph->GetPositions(&c, &s);
  // The caller's values are written only on success, so after a failure they still hold what they
  // held before.
  if (SUCCEEDED(hr)) {
    current = c;
    stop = s;
  }
  return hr;
}

// Corrects drift by kind: a file has its graph clock moved, a UDP stream asks for a restart, and
// the tick-based kinds shift their start tick. S_FALSE covers the last two, whether or not
// anything changed.
HRESULT MediaSubGraph::SetClockDelta(LONGLONG delta) {
  std::lock_guard<std::recursive_mutex> lock(m_csBuild);
  _MediaSrcType kind = m_eMediaType.load();
  if (kind == MEDTP_MediaFile) {
    if (!m_pGraph) return E_FAIL;
    return m_pGraph->AdjustClock(delta);
  }
  if (kind == MEDTP_NetworkStream) {
    // A UDP stream cannot be shifted: it is restarted on every PC of the wall instead,
    // once per run.
    if (m_eProtocol == TLP_UDP && !m_bDeltaNoted.load()) {
      Debug("[SyncRtpStream] <<<< Current Position Difference %f ", static_cast<double>(delta) / 10000000.0);
      m_bRestartRequested = true;
      m_bDeltaNoted = true;
    }
    return S_FALSE;
  }
  // The count moves by whole milliseconds, and only while it stays within the play time:
  // the elapsed time after the shift (a shift before the start wraps and is refused).
  int64_t d = delta / 10000;
  uint32_t start = m_dwStartTick.load();
  uint32_t shiftedStart = start - static_cast<uint32_t>(d);
  // Started 4000 ms ago with a play time of 5000 ms, a shift of +2000 ms would give 6000 and is
  // refused; one of -5000 ms wraps to 4294966296 and is refused too.
  if (Now() - shiftedStart <= m_dwDuration.load()) m_dwStartTick = shiftedStart;
  return S_FALSE;
}

// ---------------------------------------------------------------------------------------
// Stream restart on the wall clock

bool MediaSubGraph::CheckRtpSync(std::string* address, int* port) {
  if (m_eMediaType.load() != MEDTP_NetworkStream || !m_pSrcFilterCtrl || m_eMediaState.load() != MEDST_Running ||
      !m_pPsiParser || address == nullptr || port == nullptr)
    return false;
  int flag = 0;
  m_pPsiParser->GetTablesChanged(&flag);
  if (flag == 0 && !m_bRestartRequested.load()) return false;
  m_bRestartRequested = false;
  std::string group;
  int p = 0;
  if (FAILED(m_pSrcFilterCtrl->GetAddress(&group, &p))) return false;
  *address = plat::TruncateUtf16Units(group, 15);
  *port = p;
  return true;
}

// A restart notice for some stream of the wall. Only a running source with the same port and the
// very same address text reserves the restart; the work itself waits for the clock ticks.
void MediaSubGraph::RTPSyncArrived(std::string_view address, int port) {
  if (m_eMediaType.load() != MEDTP_NetworkStream || !m_pSrcFilterCtrl || m_eMediaState.load() != MEDST_Running)
    return;
  std::string own;
  int ownPort = 0;
  if (FAILED(m_pSrcFilterCtrl->GetAddress(&own, &ownPort))) return;
  if (ownPort == port && own == address) ReserveActionOnClock(AOC_ReserveStopGraph);
}

void MediaSubGraph::ClockArrived(LONGLONG& tick) {
  if (m_eMediaType.load() != MEDTP_NetworkStream || !m_pSrcFilterCtrl) return;
  RunReservedAction(tick);
}

void MediaSubGraph::ReserveActionOnClock(ActionsOnClock action) {
  std::lock_guard<std::mutex> lock(m_csActions);
  m_abReservedAction[static_cast<size_t>(action)] = true;
}

// m_csActions is not recursive, so neither this nor ReserveActionOnClock may be called while it is
// held.
void MediaSubGraph::ResetAORSFlags() {
  std::lock_guard<std::mutex> lock(m_csActions);
  m_abReservedAction.fill(false);
}

// Called before a source is deleted. The flag comes on top of clearing the reservations because a
// job may already be posted or running; DoReservedAction checks the flag under the control lock.
// This does not wait for such a job.
void MediaSubGraph::Retire() {
  m_bRetired = true;
  ResetAORSFlags();
}

// Performs at most one reserved step per tick. A restart takes three: the first tick turns the
// reservation into a stop, the second stops the graph and reserves the start, the third starts it.
// Ticks that arrive while a step is busy are passed over.
void MediaSubGraph::RunReservedAction(LONGLONG& tick) {
  int taken = -1;
  {
    std::lock_guard<std::mutex> lock(m_csActions);
    // A stop or start still on its way takes the next tick's turn.
    if (m_bActionBusy) return;
    // The lowest-numbered reservation wins and only its flag is cleared; later ones stay for the
    // following ticks.
    for (int i = 0; i < 3; ++i) {
      bool set = m_abReservedAction[static_cast<size_t>(i)];
      m_abReservedAction[static_cast<size_t>(i)] = false;
      if (set) {
        taken = i;
        break;
      }
    }
    // Marked under the same lock that took the flag, so a second tick cannot begin another step in
    // between. Only DoReservedAction clears it, so a poster that returns true must run the job.
    if (taken == AOC_StopGraph || taken == AOC_StartGraph) m_bActionBusy = true;
  }
  if (taken < 0) return;
  LONGLONG at = tick;
  if (taken == AOC_ReserveStopGraph) {
    DebugTime("[RTP INFO] AOC_ReserveStopGraph- %lld", static_cast<long long>(at));
    // The lock was released above, as this call takes it again.
    ReserveActionOnClock(AOC_StopGraph);
    return;
  }
  auto action = static_cast<ActionsOnClock>(taken);
  // The graph's state waits run on the builder's control thread, never on the thread
  // that delivers the ticks.
  std::weak_ptr<MediaSubGraph> weak = weak_from_this();
  // The job holds a shared reference, which keeps this object alive until it has run. An object
  // not owned by a shared_ptr has an expired weak reference and does the step right here, as it
  // does when the poster declines.
  if (m_poster && !weak.expired()) {
    std::shared_ptr<MediaSubGraph> self = weak.lock();
    if (m_poster([self, action, at] { self->DoReservedAction(action, at); })) return;
  }
  DoReservedAction(action, at);
}

// Carries out the stop or start half of a restart. A failed step reserves itself again and is
// retried on a later tick; a successful stop reserves the start.
void MediaSubGraph::DoReservedAction(ActionsOnClock action, LONGLONG tick) {
  {
    // Checked under the control lock: a source the builder is deleting is stopped after
    // this, never restarted after its stop.
    std::lock_guard<std::recursive_mutex> control(m_csControl);
    if (m_bRetired.load()) {
      // The early return has to release the busy mark itself, since it skips the lines at the end.
      std::lock_guard<std::mutex> lock(m_csActions);
      m_bActionBusy = false;
      return;
    }
    if (action == AOC_StopGraph) {
      if (FAILED(Stop(false))) {
        DebugTime("[RTP INFO] Graph Stop FAILED RESERVE AGAIN - %lld", static_cast<long long>(tick));
        ReserveActionOnClock(AOC_StopGraph);
      } else {
        DebugTime("[RTP INFO] Graph Stop SUCCESS TIME - %lld", static_cast<long long>(tick));
        ReserveActionOnClock(AOC_StartGraph);
      }
    } else if (action == AOC_StartGraph) {
      if (SUCCEEDED(Run())) {
        DebugTime("[RTP INFO]Graph START SUCCESS TIME - %lld", static_cast<long long>(tick));
      } else {
        DebugTime("[RTP INFO] Graph START FAILED RESERVE AGAIN - %lld", static_cast<long long>(tick));
        ReserveActionOnClock(AOC_StartGraph);
      }
    }
  }
  // Cleared last, after the follow-up step has been reserved and the control lock released, so the
  // next tick finds the reservation complete.
  std::lock_guard<std::mutex> lock(m_csActions);
  m_bActionBusy = false;
}

}  // namespace graphsmith
