/*
 * Loads the media of a scene into the graph builder, re-targets and places sources already loaded,
 * and takes a scene down again. The loaders follow one path: check the arguments, add the source,
 * set its duration, and delete it again if a later step fails, so that the caller receives an ID
 * only for a source that is fully set up. Display inputs and matrix switchers are described to the
 * device by a short text of numbers, built by the helpers at the top. Stream sources also need a
 * receiver, which must outlive the source reading its buffer. StopSceneMedia relies on the
 * rendering IDs stored in the screens, and on receivers keyed by the same IDs.
 */
#include "mediasync/MediaPlayControl.h"

#include "mediasync/MediaEffecter.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include <graphsmith/MediaBuilder.h>
#include <layoutcore/TlRtMonitor.h>
#include <layoutcore/TlRtScene.h>
#include <picstream/PicWire.h>
#include <picstream/StreamReceiver.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Paths.h>
#include <platform/Text.h>

namespace mediasync {

using namespace graphsmith;

namespace {

constexpr int kControlLogLevel = 5;

// Writes the same message to the debug output and to the log, so the arguments are evaluated twice
// and must have no side effects. The do-while wrapper makes it one statement, which lets it follow
// an if without braces.
#define MPC_LOG(fn, fmt, ...)                                                                     \
  do {                                                                                            \
    plat::DebugPrintf("%s()-#%d: " fmt, fn, __LINE__, ##__VA_ARGS__);                             \
    plat::LdLogWriter::Printf("MediaPlayControl", __LINE__, kControlLogLevel, "%s()-#%d: " fmt, fn, __LINE__, \
                              ##__VA_ARGS__);                                                     \
  } while (0)

std::string Format5(int on, int full, int layout, int pos, int code) {
  char b[64];
  // Five 32-bit numbers of at most 11 characters, four spaces and the end mark take 60 bytes, so
  // 64 always hold the text.
  std::snprintf(b, sizeof b, "%d %d %d %d %d", on, full, layout, pos, code);
  return b;
}

}  // namespace

// Case does not matter: "hdmi source" gives 33. An unknown name gives 0, and so does "PC Source",
// which is not in the table; callers test for it first and use 20.
int MediaPlayControl::GetInputSourceCode(std::string_view name) {
  static const struct {
    const char* name;
    int code;
  } kCodes[] = {{"BNC Source", 30},       {"DVI Source", 24},     {"AV Source", 12},   {"S-Video Source", 4},
                {"Component Source", 8},  {"Lumetra Source", 32}, {"HDMI Source", 33}, {"TV Source", 48},
                {"DTV Source", 64},       {"HDMI2 Source", 35},   {"DisplayPort Source", 37}};
  for (const auto& c : kCodes)
    if (plat::EqualsNoCase(name, c.name)) return c.code;
  return 0;
}

// Gives one of three forms: empty when an argument or the input name is missing or the source is
// not Tilora, the input code alone while Tilora is off, and five numbers while it is on. For an
// HDMI source without natural fill, at destination 2,3 with source position 5, the text is "1 1 35
// 5 33".
std::string MediaPlayControl::InputParamText(TlRtMediaSource* source, TlRtScreen* screen, TlRtContent* content) {
  std::string name;
  if (source == nullptr || screen == nullptr || content == nullptr || source->GetInputName(name) <= 0) return {};
  int code = plat::EqualsNoCase(name, "PC Source") ? 20 : GetInputSourceCode(name);
  if (!source->IsTilora()) return {};
  if (!source->IsTiloraOn()) return std::to_string(code);
  int full = content->IsNaturalFill() ? 0 : 1;
  // Packs both positions into one number: X 2 and Y 3 give 2 * 16 + 3 = 35. The two stay
  // distinguishable only while Y is between 0 and 15.
  int layout = screen->GetDestinationTLPositionX() * 16 + screen->GetDestinationTLPositionY();
  return Format5(1, full, layout, screen->GetSourceTLPosition(), code);
}

// Same three forms as InputParamText, but governed by the source's MS flags, and with a code taken
// from the switcher's type instead of the input name.
std::string MediaPlayControl::MatrixParamText(TlRtMediaSource* source, TlRtScreen* screen, TlRtContent* content) {
  if (source == nullptr || screen == nullptr || content == nullptr) return {};
  TlRtMatrixSwitcher* sw = content->GetMatrixSwitcher();
  std::string name, type;
  if (sw == nullptr || sw->GetName(name) <= 0) return {};
  sw->GetType(type);
  // Just two codes are possible here: each type other than "DVI Source", an empty one included,
  // counts as 33.
  int code = plat::EqualsNoCase(type, "DVI Source") ? 24 : 33;
  if (!source->IsMSTilora()) return {};
  if (!source->IsMSTiloraOn()) return std::to_string(code);
  int full = content->IsNaturalFill() ? 0 : 1;
  int layout = screen->GetDestinationTLPositionX() * 16 + screen->GetDestinationTLPositionY();
  return Format5(1, full, layout, screen->GetSourceTLPosition(), code);
}

// The lock is held for the whole load, so two file loads through the same object never overlap.
// *id is written only on success; after a failure the caller's value is unchanged.
bool MediaPlayControl::LoadFileMedia(uint32_t* id, graphsmith::MediaBuilder* builder, std::string_view contentsFolder,
                                     TlRtMediaSource* source, short zOrder) {
  const char* fn = "MediaPlayControl::LoadFileMedia";
  std::lock_guard<std::mutex> g(m_lock);
  if (builder == nullptr) {
    MPC_LOG(fn, "Media Builder is NULL.\n");
    return false;
  }
  // Turns away an empty folder or one as short as "/" before the names from the layout are joined
  // to it.
  if (contentsFolder.size() < 3) {
    MPC_LOG(fn, "Invalid Repository.\n");
    return false;
  }
  if (source == nullptr) {
    MPC_LOG(fn, "Media Source is NULL.\n");
    return false;
  }
  std::string name, fileId;
  if (source->GetFilename(name) <= 0) {
    MPC_LOG(fn, "Can't get file name.\n");
    return false;
  }
  if (source->GetFileID(fileId) <= 0) {
    MPC_LOG(fn, "Can't get file ID.\n");
    return false;
  }
  // Both names come with the layout: confined to the contents folder.
  std::optional<std::filesystem::path> dir = plat::ConfineName(std::filesystem::path(contentsFolder), fileId);
  // The file ID names a folder under the contents folder, and the file name is looked up inside
  // that one. If the ID is refused, the second step is skipped and path stays empty, so one test
  // covers both.
  std::optional<std::filesystem::path> path = dir ? plat::ConfineName(*dir, name) : std::nullopt;
  if (!path) {
    MPC_LOG(fn, "refused media name [%s\\%s]: outside the contents folder\n", fileId.c_str(), name.c_str());
    return false;
  }
  MPC_LOG(fn, "Loading Media[%s]\n", path->c_str());
  DWORD got = 0;
  HRESULT hr = builder->AddSource(path->string(), got, zOrder, false, source->GetVolume());
  if (hr < 0) {
    MPC_LOG(fn, "Can't Load Media[0x%08X]\n", static_cast<unsigned>(hr));
    return false;
  }
  if (source->GetType() == MST_VIDEO) {
    // The cast comes before the multiplication so that it is done in 64 bits: a clip start of 1500
    // becomes 15000000, while in 32 bits a value above 214748 would overflow.
    LONGLONG s = static_cast<LONGLONG>(source->GetClipStart()) * 10000;
    LONGLONG e = static_cast<LONGLONG>(source->GetClipEnd()) * 10000;
    if (builder->SetPositions(got, s, e) < 0) {
      MPC_LOG(fn, "Can't set video position[start:%lld, end:%lld].\n", static_cast<long long>(s),
              static_cast<long long>(e));
      // The builder already holds the source, but the caller will never learn its ID, so it has to
      // be removed here or nobody could delete it singly.
      builder->DeleteSource(got, false);
      return false;
    }
  } else if (source->GetType() == MST_IMAGE) {
    // Only images get a duration here; a video's playing time follows from the clip positions set
    // above.
    if (builder->SetDuration(got, source->GetDuration()) < 0) {
      builder->DeleteSource(got, false);
      return false;
    }
  }
  *id = got;
  return true;
}

bool MediaPlayControl::LoadRtpStreaming(graphsmith::MediaBuilder* builder, uint32_t* id, TlRtMediaSource* source,
                                        short zOrder) {
  const char* fn = "MediaPlayControl::LoadRtpStreaming";
  if (builder == nullptr || source == nullptr) {
    MPC_LOG(fn, "Failed to Add Stream Source[%d, %s, %u].\n", -1, "", 0u);
    return false;
  }
  std::string addr, proto;
  source->GetRtpStreamingAddr(addr);
  source->GetRtpStreamingProtocol(proto);
  int port = source->GetRtpStreamingPort();
  DWORD got = 0;
  // The order of the tests matters: an empty address never reaches the builder, and SetDuration
  // needs the ID that AddSource has just filled in.
  if (addr.empty() || builder->AddSource(std::string_view(addr), port, std::string_view(proto), got, zOrder) < 0 ||
      builder->SetDuration(got, source->GetDuration()) < 0) {
    // got is still 0 when the address was empty or no source was made; a nonzero value means that
    // there is one to take back.
    if (got != 0) builder->DeleteSource(got, false);
    MPC_LOG(fn, "Failed to Add Stream Source[%d, %s, %u].\n", port, addr.c_str(), static_cast<unsigned>(got));
    return false;
  }
  MPC_LOG(fn, "Added Stream Source[%d, %s, %u].\n", port, addr.c_str(), static_cast<unsigned>(got));
  *id = got;
  return true;
}

// A negative port is taken as 0 before the conversion, because -1 as an unsigned number would be
// 4294967295. The flag selects the IP camera form of the group address.
std::string MediaPlayControl::MakeStreamGroupAddress(int port, bool ipCamera) {
  std::string group = picstream::GroupAddress(static_cast<unsigned>(port < 0 ? 0 : port), ipCamera);
  plat::DebugPrintf("%s\n", group.c_str());
  return group;
}

namespace {

// Threads, open files, resident and swapped memory of this process, for the debug output.
std::string ProcessStatistics() {
  int threads = 0;
  long rss = 0, swap = 0;
  // If the file cannot be opened, the figures stay 0; this is debug output and never stops a load.
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      // Each pattern begins with its label, so a line with another label leaves the number
      // untouched and all three can be tried on every line.
      std::sscanf(line, "Threads: %d", &threads);
      std::sscanf(line, "VmRSS: %ld", &rss);
      std::sscanf(line, "VmSwap: %ld", &swap);
    }
    std::fclose(f);
  }
  std::error_code ec;
  long files = 0;
  // The error code overload keeps a failed listing from throwing; the loop then just ends. The
  // count includes the descriptor that the listing itself has open.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    ++files;
  char b[160];
  std::snprintf(b, sizeof b, "threads %d, handles %ld, working set %ld kB, page file %ld kB", threads, files, rss,
                swap);
  return b;
}

// Pictures that did not come, counted over the process: only every fourth is logged.
std::atomic<unsigned> g_noPictureCount{0};

}  // namespace

// Starts a receiver, waits for its first picture, and only then adds a source of that picture's
// size. This function owns the receiver until the end, so each failure after its creation stops it
// before returning; on success it passes to the receiver manager. The wait blocks the calling
// thread.
bool MediaPlayControl::LoadIPStreamMedia(uint32_t* id, std::string_view vmid, graphsmith::MediaBuilder* builder,
                                         picstream::StreamReceiverManager* receivers, TlRtMediaSource* source,
                                         short zOrder, std::string_view bindAddr, int ctrlPort) {
  const char* fn = "MediaPlayControl::LoadIPStreamMedia";
  if (builder == nullptr || receivers == nullptr || source == nullptr || id == nullptr) return false;
  m_bLoadingStream = true;
  // Lowers the loading flag on every way out, early returns included, so that no return has to
  // remember it.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{m_bLoadingStream};
  const int port = source->GetPort();
  // Valid ports are 1 to 65535; checking here also means that the conversions to unsigned below
  // cannot change the value.
  if (port <= 0 || port > 65535) {
    MPC_LOG(fn, "ZAVO, refused stream port [%d].\n", port);
    return false;
  }
  bool ipCamera = false;
  std::string group = MakeStreamGroupAddress(port, false);
  MPC_LOG(fn, "ZAVO, Starting Receive From %s : %d.\n", group.c_str(), port);
  // A stream repeater replaces the group just made with the IP camera form, and the receiver is
  // told of it by the same flag.
  if (source->GetType() == MST_STREAMREPEATER) {
    group = MakeStreamGroupAddress(port, true);
    ipCamera = true;
    MPC_LOG(fn, "ZAVO, IP CAM, Starting Receive From %s : %d.\n", group.c_str(), port);
  }
  plat::DebugPrintf("%s()-#%d: ZAVO, %s\n", fn, __LINE__, ProcessStatistics().c_str());
  auto receiver = std::make_unique<picstream::StreamReceiver>();
  m_bindAddr = bindAddr;
  m_vmid = vmid;
  // A control port of 0 or less means that none was given, and the default is used.
  receiver->SetStreamCtrlInfo(m_vmid, m_bindAddr, ctrlPort > 0 ? ctrlPort : picstream::kStreamCtrlPort,
                              static_cast<unsigned>(port));
  if (!receiver->Start(port, group, ipCamera)) {
    MPC_LOG(fn, "Can't start Stream Receiver[%d, %s].\n", port, group.c_str());
    receiver->Stop();
    return false;
  }
  bool shown = false;
  // Sleeps before each look, so even a picture that comes at once costs one interval. With 20
  // tries of 100 ms, a silent stream is given up after about 2 seconds. A buffer alone is not
  // enough: width and height must be known too, since the source is created with them.
  for (int i = 0; i < m_nWaitTries && !shown; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(m_nWaitMs));
    shown = receiver->GetDisplayBuffer() != nullptr && receiver->ShownWidth() > 0 && receiver->ShownHeight() > 0;
  }
  if (!shown) {
    // fetch_add gives the count before the increment, so the 1st, 5th and 9th failures are logged.
    // The counter is shared by all streams of the process.
    if (g_noPictureCount.fetch_add(1) % 4 == 0)
      MPC_LOG(fn, "Can't Receive Image data[%d, %d].\n", receiver->ShownWidth(), receiver->ShownHeight());
    receiver->Stop();
    return false;
  }
  MPC_LOG(fn, "Received First Image[%d, %d].\n", receiver->ShownWidth(), receiver->ShownHeight());
  builder->SetDisplayZAVO(receiver->PerformanceText());
  graphsmith::SIZE size{receiver->ShownWidth(), receiver->ShownHeight()};
  DWORD got = 0;
  // No source exists if this fails, so there is only the receiver to stop.
  if (builder->AddSource(size, receiver->DisplayBufferSlot(), got, zOrder) < 0) {
    receiver->Stop();
    return false;
  }
  if (builder->SetDuration(got, source->GetDuration()) < 0) {
    // The picture source goes before the receiver whose buffer it reads.
    builder->DeleteSource(got, false);
    receiver->Stop();
    return false;
  }
  // The key ties the receiver to its source: StopSceneMedia later deletes the receiver by the
  // screen's rendering ID. It must be set before the move, after which this pointer is empty.
  receiver->key = got;
  receivers->AddReceiver(std::move(receiver));
  MPC_LOG(fn, "Added Stream Source[%d, %s, %u].\n", port, group.c_str(), static_cast<unsigned>(got));
  *id = got;
  return true;
}

// Adds a display input that is controlled over the network at devAddr. The text may be empty, for
// a source that is not Tilora, and is still passed on; only a missing input name stops the load.
bool MediaPlayControl::LoadInputSource(graphsmith::MediaBuilder* builder, uint32_t* id, std::string_view devAddr,
                                       TlRtMediaSource* source, TlRtScreen* screen, TlRtContent* content) {
  const char* fn = "MediaPlayControl::LoadInputSource";
  if (builder == nullptr || source == nullptr || screen == nullptr || content == nullptr || devAddr.empty())
    return false;
  std::string name;
  if (source->GetInputName(name) <= 0) return false;
  std::string text = InputParamText(source, screen, content);
  std::string addr(devAddr);
  MPC_LOG(fn, "Source Name[%s] Desc[%s].\n", name.c_str(), text.c_str());
  MPC_LOG(fn, "lpszDevIPAddr[%s] Desc[%s].\n", addr.c_str(), text.c_str());
  DWORD got = 0;
  // The flag must agree with the text: InputParamText gives the five-number form exactly when
  // IsTiloraOn is true for a Tilora source.
  if (builder->AddSource(std::string_view(addr), kDisplayControlPort, std::string_view(text), source->IsTiloraOn(),
                         got) < 0)
    return false;
  if (builder->SetDuration(got, source->GetDuration()) < 0) {
    builder->DeleteSource(got, false);
    return false;
  }
  MPC_LOG(fn, "Added Input Source[%s, 37001, %u].\n", addr.c_str(), static_cast<unsigned>(got));
  *id = got;
  return true;
}

// Unlike the other loaders, this one takes the ID from the caller and registers the source under
// it, so there is no new ID to hand back. The result alone tells whether the ID is now in use.
bool MediaPlayControl::LoadMatrixSwitcherSource(graphsmith::MediaBuilder* builder, TlRtMediaSource* source,
                                                CMatSwitchMgr* mgr, std::string_view devAddr, TlRtScreen* screen,
                                                TlRtContent* content, uint32_t id) {
  const char* fn = "MediaPlayControl::LoadMatrixSwitcherSource";
  if (builder == nullptr || source == nullptr || screen == nullptr || content == nullptr || mgr == nullptr ||
      devAddr.empty())
    return false;
  TlRtMatrixSwitcher* sw = content->GetMatrixSwitcher();
  if (sw == nullptr) {
    plat::DebugOut("No Matrix Switcher Info\n");
    return false;
  }
  std::string model, type;
  sw->GetName(model);
  sw->GetType(type);
  std::string text = MatrixParamText(source, screen, content);
  if (!model.empty()) plat::DebugPrintf("%s()-#%d: Model Name[%s] Desc[%s].\n", fn, __LINE__, model.c_str(), text.c_str());
  std::string addr(devAddr);
  plat::DebugPrintf("%s()-#%d: lpszDevIPAddr[%s] Desc[%s], dwID=%d, DURATION=%d \n", fn, __LINE__, addr.c_str(),
                    text.c_str(), static_cast<int>(id), static_cast<int>(source->GetDuration()));
  HRESULT hr = builder->AddSource(std::string_view(addr), kDisplayControlPort, std::string_view(text),
                                  source->IsMSTiloraOn(), 1, id);
  if (hr < 0) {
    // The caller keeps the id only for a source the builder really holds.
    MPC_LOG(fn, "builder refused Matrix Switcher Source[%s, 37001, %u] ERROR=0x%x\n", addr.c_str(),
            static_cast<unsigned>(id), static_cast<unsigned>(hr));
    return false;
  }
  hr = builder->SetDuration(id, source->GetDuration());
  if (hr < 0) {
    plat::DebugPrintf("%s()-#%d: =+=+=+=+ FAIL TO Added Matrix Switcher Source[%s, 37001, %u] ERROR=0x%x, code=%d, \n "
                      "duration=%d, startTime=%d, type=%d, name=%s \n",
                      fn, __LINE__, addr.c_str(), static_cast<unsigned>(id), static_cast<unsigned>(hr), 0,
                      static_cast<int>(source->GetDuration()), static_cast<int>(source->GetStartTime()),
                      static_cast<int>(source->GetType()), model.c_str());
    // The true here is the argument that StopSceneMedia fills with needMSStop; the other loaders
    // clean up with false.
    builder->DeleteSource(id, true);
    return false;
  }
  plat::DebugPrintf("%s()-#%d: Added Matrix Switcher Source[%s, 37001, %u], \n duration=%d, startTime=%d, type=%d, "
                    "name=%s \n",
                    fn, __LINE__, addr.c_str(), static_cast<unsigned>(id), static_cast<int>(source->GetDuration()),
                    static_cast<int>(source->GetStartTime()), static_cast<int>(source->GetType()), model.c_str());
  return true;
}

namespace {

// The re-targeting text: the wall form while the wall setting is on, else the input (own
// picture, 32, for a hidden screen).
std::string RetargetText(int wallOn, bool naturalFill, int layout1, int layout2, int position, short zOrder, int code) {
  // With the wall on, natural fill, layout 2 and 1, position 3 and code 33 the text is "1 0 33 3
  // 33", the third number being 2 * 16 + 1. The z-order plays no part in this form.
  if (wallOn != 0) return Format5(wallOn, naturalFill ? 0 : 1, layout1 * 16 + layout2, position, code);
  // With the wall off, code 33 gives "33", but a z-order of -1 gives "32" whatever the input is.
  return std::to_string(zOrder == -1 ? 32 : code);
}

}  // namespace

// Sends new parameters to an input that is already loaded, without deleting and adding it again:
// its subgraph is looked up by ID and rebuilt with the new text. The wall values come from the
// caller here, whereas InputParamText reads them from the screen and source.
bool MediaPlayControl::SetInputSrcOutputRect(int layout1, MediaBuilder* builder, uint32_t id, TlRtContent* content,
                                             TlRtMediaSource* source, std::string_view devAddr, int wallOn,
                                             int layout2, int position, short zOrder) {
  const char* fn = "MediaPlayControl::SetInputSrcOutputRect";
  if (builder == nullptr) {
    plat::DebugPrintf("%s()-#%d: NULL Media Builder\n", fn, __LINE__);
    return false;
  }
  if (content == nullptr) {
    plat::DebugPrintf("%s()-#%d: NULL Content\n", fn, __LINE__);
    return false;
  }
  if (source == nullptr) {
    plat::DebugPrintf("%s()-#%d: NULL MediaSrc\n", fn, __LINE__);
    return false;
  }
  if (devAddr.empty()) {
    plat::DebugPrintf("%s()-#%d: NULL DevIPAddr\n", fn, __LINE__);
    return false;
  }
  std::string name;
  if (source->GetInputName(name) <= 0) return false;
  // The same choice as in InputParamText, so loading and re-targeting name an input by the same
  // code.
  int code = plat::EqualsNoCase(name, "PC Source") ? 20 : GetInputSourceCode(name);
  MPC_LOG(fn, "Current Input Source : [%d|%s]\n", code, name.c_str());
  std::string text = RetargetText(wallOn, content->IsNaturalFill(), layout1, layout2, position, zOrder, code);
  MPC_LOG(fn, "Set RBX command parameter : [%s]\n", text.c_str());
  std::string addr(devAddr);
  plat::DebugPrintf("%s()-#%d: <<<1>>> GetSubGraph <<<1>>>\n", fn, __LINE__);
  // The lambda holds addr and text by reference, so both must stay alive until this call returns.
  HRESULT hr = builder->WithSubGraph(id, [&](MediaSubGraph& sg) {
    return sg.BuildAndRender(addr, kDisplayControlPort, text, wallOn == 1);
  });
  plat::DebugPrintf("%s()-#%d: <<<2>>> GetSubGraph <<<2>>>\n", fn, __LINE__);
  if (hr < 0) {
    MPC_LOG(fn, "Failed to BuildAndRender\n");
    return false;
  }
  return true;
}

// Counterpart of SetInputSrcOutputRect for a matrix switcher. The parameters come in another
// order: there layout1 leads and the ID precedes the content. Check the order when copying a call
// from one to the other.
bool MediaPlayControl::SetMatrixSwitcherSrcOutputRect(MediaBuilder* builder, TlRtContent* content, uint32_t id,
                                                      TlRtMediaSource* source, std::string_view devAddr, int wallOn,
                                                      int layout1, int layout2, int position, short zOrder) {
  const char* fn = "MediaPlayControl::SetMatrixSwitcherSrcOutputRect";
  if (builder == nullptr) {
    plat::DebugPrintf("%s()-#%d: NULL Media Builder\n", fn, __LINE__);
    return false;
  }
  // The same message stands for a missing content and for a content without a switcher.
  if (content == nullptr || content->GetMatrixSwitcher() == nullptr) {
    plat::DebugPrintf("%s()-#%d: NULL Content\n", fn, __LINE__);
    return false;
  }
  if (source == nullptr) {
    plat::DebugPrintf("%s()-#%d: NULL MediaSrc\n", fn, __LINE__);
    return false;
  }
  if (devAddr.empty()) {
    plat::DebugPrintf("%s()-#%d: NULL DevIPAddr\n", fn, __LINE__);
    return false;
  }
  std::string type;
  content->GetMatrixSwitcher()->GetType(type);
  // Must match the choice in MatrixParamText, or a re-targeted switcher would get another code
  // than it was loaded with.
  int code = plat::EqualsNoCase(type, "DVI Source") ? 24 : 33;
  MPC_LOG(fn, "Current Input Source type : [%d|%s]\n", code, type.c_str());
  std::string text = RetargetText(wallOn, content->IsNaturalFill(), layout1, layout2, position, zOrder, code);
  MPC_LOG(fn, "Set RBX command parameter : [%s]\n", text.c_str());
  std::string addr(devAddr);
  plat::DebugPrintf("%s()-#%d: <<<1>>> GetSubGraph <<<1>>>\n", fn, __LINE__);
  HRESULT hr = builder->WithSubGraph(id, [&](MediaSubGraph& sg) {
    // The ID goes along here, as it does when the switcher source is added; the plain input form
    // leaves it out.
    return sg.BuildAndRender(addr, kDisplayControlPort, text, wallOn == 1, id);
  });
  plat::DebugPrintf("%s()-#%d: <<<2>>> GetSubGraph <<<2>>>\n", fn, __LINE__);
  if (hr < 0) {
    MPC_LOG(fn, "Failed to BuildAndRender\n");
    return false;
  }
  return true;
}

// Places a source on the monitor. The source rectangle is passed on as it stands, while the
// destination is divided by the monitor's resolution to get fractions of the screen.
bool MediaPlayControl::SetVideoPosition(graphsmith::MediaBuilder* builder, uint32_t id, const TlRtContent* content,
                                        const TlRtScreen* screen) {
  if (builder == nullptr || content == nullptr || screen == nullptr || content->GetMonitor() == nullptr) return false;
  TlRtMonitorModel* model = content->GetMonitor()->GetModel();
  // Both sizes are divisors below, so zero or negative ones are refused.
  if (model == nullptr || model->GetResolutionWidth() <= 0 || model->GetResolutionHeight() <= 0) return false;
  float w = static_cast<float>(model->GetResolutionWidth());
  float h = static_cast<float>(model->GetResolutionHeight());
  _NORMALIZEDRECT src{screen->GetSourcePositionX(), screen->GetSourcePositionY(),
                      screen->GetSourcePositionX() + screen->GetSourceWidth(),
                      screen->GetSourcePositionY() + screen->GetSourceHeight()};
  // The corners are left, top, right, bottom, not a position and a size. On a monitor 1920 wide, a
  // destination at X 960 with width 480 runs from 0.5 to 0.75.
  _NORMALIZEDRECT dst{screen->GetDestinationPositionX() / w, screen->GetDestinationPositionY() / h,
                      screen->GetDestinationPositionX() / w + screen->GetDestinationWidth() / w,
                      screen->GetDestinationPositionY() / h + screen->GetDestinationHeight() / h};
  if (builder->SetVideoPosition(id, &src, &dst, static_cast<DWORD>(w), static_cast<DWORD>(h)) < 0) {
    // A source that could not be placed is stopped but not deleted; it keeps its ID, and deleting
    // it is left to the caller.
    builder->Stop(id);
    return false;
  }
  return true;
}

// Takes down what each screen of the scene shows. Images and videos are only stopped, and their
// IDs set aside for a later deletion, unless deleteNow is set; other kinds are deleted at once. A
// screen with a missing part is logged and skipped, so that one gap does not keep the others
// running. True means that every screen was counted as stopped; a skipped screen, or one with
// rendering ID 0, makes the result false.
bool MediaPlayControl::StopSceneMedia(EffecterManager* effects, graphsmith::MediaBuilder* builder,
                                      picstream::StreamReceiverManager* receivers, TlRtScene* scene,
                                      TlRtContent* content, bool needMSStop, bool deleteNow) {
  const char* fn = "MediaPlayControl::StopSceneMedia";
  if (builder == nullptr || content == nullptr || scene == nullptr) {
    plat::DebugPrintf("%s()-#%d: %s\n", fn, __LINE__,
                      builder == nullptr ? "NULL Media Builder" : content == nullptr ? "NULL Content" : "NULL Scene");
    return false;
  }
  const int n = scene->GetScreenCount();
  int stopped = 0;
  TlRtMediaSource* last = nullptr;
  bool lastKept = false;
  for (short i = 0; i < n; ++i) {
    TlRtScreen* screen = scene->GetScreen(i);
    if (screen == nullptr) {
      plat::DebugPrintf("%s()-#%d: [%d / %d] NULL Screen\n", fn, __LINE__, i, n);
      continue;
    }
    const int mcId = screen->GetMediaContentsID();
    TlRtMediaContents* group = content->GetMediaContents(static_cast<short>(mcId));
    if (group == nullptr) {
      plat::DebugPrintf("%s()-#%d: [%d / %d] SRC[%d] NULL Contents\n", fn, __LINE__, i, n, mcId);
      continue;
    }
    TlRtMediaSource* source = group->GetCurrentMediaSource();
    if (source == nullptr) {
      plat::DebugPrintf("%s()-#%d: [%d / %d] SRC[%d] NULL Source\n", fn, __LINE__, i, n, mcId);
      continue;
    }
    const uint32_t id = screen->GetRenderingID();
    const MediaSourceType kind = source->GetType();
    // With deleteNow false, an image is kept and a stream is not; with deleteNow true nothing is
    // kept.
    const bool keep = !deleteNow && (kind == MST_IMAGE || kind == MST_VIDEO);
    // Noted before the test of the ID, so the cleanup after the loop also sees a source whose
    // screen had nothing loaded.
    last = source;
    lastKept = keep;
    if (id == 0) {
      plat::DebugPrintf("%s()-#%d: [%d / %d] SRC[%d] Invalid Rendering ID[%u]\n", fn, __LINE__, i, n, mcId, id);
      // Its playlist may have moved on while nothing could load (the scene's last second):
      // the next run of the scene starts it from its first source all the same.
      group->SetCurrentSourcePosition(0);
      continue;
    }
    if (keep) {
      builder->Stop(id);
      // The ID moves to the previous-ID field, which is then the screen's only record of the
      // source still held by the builder.
      screen->SetRenderingPrevID(id);
      screen->SetRenderingID(0);
      plat::DebugPrintf("BLACK_SCREEN, SceneSync, pScene = %X, pScreen %d = %X, dwID = %d is reserved for DeleteSource() \n",
                        0u, i, 0u, static_cast<int>(id));
    }
    MPC_LOG(fn, "[%d / %d] SRC[%d] Deleting Source[%u]\n", i, n, mcId, id);
    // Goes before the deletions below: Remove aborts a running fade and destroys its runner, whose
    // destructor waits for the run to end, so no fade sets the alpha of a source that is already
    // deleted. This can hold up the caller for a while.
    if (effects != nullptr) effects->Remove(id);
    // Switchers are never kept, so they are deleted in either mode; needMSStop is handed on to the
    // builder.
    if (kind == MST_MATRIXSWITCHER) {
      if (needMSStop) MPC_LOG(fn, "[%d / %d] SRC[%d] Deleting MatrixSwitcher Source[%u]\n", i, n, mcId, id);
      builder->DeleteSource(id, needMSStop);
    } else if (!keep) {
      plat::DebugPrintf("BLACK_SCREEN, SceneSync, pScene = %X, pScreen %d = %X, dwID = %d will be DeleteSource() DIRECTLY \n",
                        0u, i, 0u, static_cast<int>(id));
      builder->DeleteSource(id, false);
      // Only after the source is deleted, because it reads the receiver's buffer. The ID finds the
      // receiver through the key set in LoadIPStreamMedia.
      if ((kind == MST_QUORVEL || kind == MST_STREAMREPEATER) && receivers != nullptr) {
        MPC_LOG(fn, "======>>>>> Delete Receiver <<<<<===== \n");
        receivers->DeleteReceiver(id);
      }
    }
    // Clears the marks of a loaded source, for kept ones too, and rewinds the playlist to its
    // first source. The screen counts as stopped only if the rewind returns 0.
    source->SetFlagMedLoaded(false);
    screen->SetRenderingID(0);
    if (group->SetCurrentSourcePosition(0) == 0) ++stopped;
  }
  // Final sweep, skipped when the last source seen was kept, since DeleteAllSource would take away
  // the source just set aside. It is skipped for needMSStop as well, and when no screen had a
  // source.
  if (!needMSStop && last != nullptr && !lastKept) {
    // The alternative image has a rendering ID of its own, which no screen in the loop above
    // refers to.
    if (last->IsAltImgLoaded()) {
      builder->DeleteSource(last->GetAltImgRenderingID(), false);
      last->SetFlagAltImgLoaded(false);
    }
    builder->DeleteAllSource();
  }
  MPC_LOG(fn, "Scene No [%d], Stopped Screens [%d / %d]\n", scene->GetNo(), stopped, n);
  // A scene without screens gives 0 == 0 and so counts as stopped.
  return stopped == n;
}

// Starts one loaded source by its ID; a missing builder and a refusal by the builder both give
// false with the same message.
bool MediaPlayControl::PlayMedia(graphsmith::MediaBuilder* builder, uint32_t id) {
  if (builder == nullptr || builder->Play(id) < 0) {
    plat::DebugOut("MediaPlayControl::PlayMedia False. \n");
    return false;
  }
  return true;
}

}  // namespace mediasync
