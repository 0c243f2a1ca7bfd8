/*
 * Owns the list of media sources on a display and ties each one to the compositor that shows them.
 * Initialize creates the compositor and must succeed before file, pixel or network sources can be
 * added; the display-control sources, which are input source and matrix switcher, work without it.
 * An AddSource call builds a sub graph and appends it, and later calls find it by its id. The list
 * is guarded by a recursive mutex, which is held while a per-source operation runs. Position,
 * alpha, order and effects bypass the list and go by id to the mixer or wizard. Terminate removes
 * the sources before it shuts the compositor down.
 */
#include "graphsmith/MediaBuilder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "graphsmith/ControlThread.h"
#include "graphsmith/GsDiag.h"

namespace graphsmith {
namespace {

using diag::Debug;
using diag::Log;

using Guard = std::lock_guard<std::recursive_mutex>;

// Tells a view with no data pointer, such as a default-constructed one, from an empty string,
// which has a pointer and length 0.
bool IsNull(std::string_view text) { return text.data() == nullptr; }

// True for whatever stat can reach, directories included. The path is copied because a string_view
// need not end in a zero byte, which stat requires.
bool HasAttributes(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

// These two types are built without the wizard, so the delete paths must not call Detach for them.
bool IsDisplayControl(const MediaSubGraph& sg) {
  _MediaSrcType t = sg.GetMediaType();
  return t == MEDTP_InputSource || t == MEDTP_MatrixSwitcher;
}

}  // namespace

// A caller may replace these functions through SetCompositorFactory. One left empty counts as a
// failed creation where it is used, not as an error of its own.
CompositorFactory CompositorFactory::Default() {
  CompositorFactory f;
  f.createWizard = [] { return graphsmith::CreateWizard(); };
  f.createTMLayer = [] { return graphsmith::CreateTMLayer(); };
  f.createIdentifyLayer = [] { return graphsmith::CreateIdentifyLayer(); };
  return f;
}

MediaBuilder::MediaBuilder()
    : m_factory(CompositorFactory::Default()), m_time(TickSource::System()), m_control(new ControlThread) {}

MediaBuilder::~MediaBuilder() {
  Terminate();
  // Sources Terminate could not delete: no restart of theirs may run any more.
  std::list<std::shared_ptr<MediaSubGraph>> rest;
  {
    // Some sources can still be here because Terminate gives up at the first failure, for example
    // when there are sources but no wizard.
    Guard lock(m_csSources);
    for (auto& sg : m_sources) sg->Retire();
    rest.swap(m_sources);
  }
  // The list named rest lives to the end of the destructor, so its references to the sub graphs
  // are dropped after the control thread's Stop has returned.
  m_control->Stop();
}

void MediaBuilder::SetCompositorFactory(CompositorFactory factory) { m_factory = std::move(factory); }

// Read in NewSubGraph, so a new factory applies to sources added afterwards and not to those
// already built.
void MediaBuilder::SetGraphFactory(std::shared_ptr<IMediaGraphFactory> factory) {
  m_pGraphFactory = std::move(factory);
}

void MediaBuilder::SetTickSource(TickSource time) {
  // A source of time with either function missing is ignored and the current one stays.
  if (time.now && time.sleep) m_time = std::move(time);
}

// ---------------------------------------------------------------------------------------
// Lifetime

HRESULT MediaBuilder::Initialize(std::shared_ptr<ICompositorWindow> window) {
  // Terminate does not clear m_pWizard, so Initialize is refused after it too: a builder is
  // initialized once.
  if (m_pWizard) return VFW_E_WRONG_STATE;
  if (!window) return E_UNEXPECTED;
  m_hWnd = window;
  std::shared_ptr<IMultiVMR9Wizard> wizard = m_factory.createWizard ? m_factory.createWizard() : nullptr;
  if (!wizard) {
    Log(__LINE__, "MediaBuilder::Initialize - the compositor could not be created");
    return E_FAIL;
  }
  // Kept before the remaining steps, so if one of them fails Terminate still shuts the wizard
  // down.
  m_pWizard = wizard;
  HRESULT hr = S_OK;
  // The frame rate display is switched on before the wizard is initialized, so SetDisplayOnFPS has
  // an effect only when called before this method.
  if (m_bDisplayFPS) {
    hr = wizard->ShowFrameRate();
    if (FAILED(hr)) return hr;
  }
  hr = wizard->Initialize(0, window, nullptr);
  if (FAILED(hr)) return hr;
  std::shared_ptr<IMultiVMR9RenderEngine> engine;
  hr = wizard->GetRenderEngine(&engine);
  if (FAILED(hr)) return hr;
  if (!engine) return E_FAIL;
  m_pRenderEngine = engine;
  std::shared_ptr<IMultiVMR9MixerControl> mixer;
  hr = engine->GetMixerControl(&mixer);
  if (FAILED(hr)) return hr;
  if (!mixer) return E_FAIL;
  m_pMixerControl = mixer;
  return hr;
}

HRESULT MediaBuilder::Terminate() {
  for (;;) {
    DWORD id = 0;
    {
      // The lock covers just the look at the first id; DeleteSource takes it again for the work.
      // DeleteSource removes a source it has found even when stopping it fails, so a second
      // Terminate goes on with the next one.
      Guard lock(m_csSources);
      if (m_sources.empty()) break;
      id = m_sources.front()->GetID();
    }
    HRESULT hr = DeleteSource(id, false);
    if (FAILED(hr)) return hr;
  }
  HRESULT hr = S_OK;
  if (m_pWizard) {
    hr = m_pWizard->Terminate();
    if (FAILED(hr)) return hr;
  }
  // The window goes last, after the sources and the compositor that draws into it. Clearing the
  // pointer keeps a second Terminate from destroying it again.
  if (m_hWnd) m_hWnd->Destroy();
  m_hWnd.reset();
  return hr;
}

void MediaBuilder::SetDisplayOnFPS() { m_bDisplayFPS = true; }
void MediaBuilder::SetDisplayOnZAVO() { m_bDisplayZAVO = true; }

// The text is dropped unless SetDisplayOnZAVO was called and the wizard exists; SetDisplayExt
// needs just the wizard.
void MediaBuilder::SetDisplayZAVO(std::string_view text) {
  if (m_bDisplayZAVO && m_pWizard) m_pWizard->SetStreamStatsText(text);
}

void MediaBuilder::SetDisplayExt(std::string_view text) {
  if (m_pWizard) m_pWizard->SetExtraText(text);
}

// Converts milliseconds to units of 100 ns: 500 becomes 5,000,000. Zero and negative values are
// ignored and the former delay stays.
void MediaBuilder::SetMpeg2SyncDelay(int ms) {
  if (ms > 0) m_llMpeg2SyncDelay = static_cast<LONGLONG>(ms) * 10000;
}

LONGLONG MediaBuilder::GetMpeg2SyncDelay() const { return m_llMpeg2SyncDelay.load(); }

// ---------------------------------------------------------------------------------------
// Adding sources

std::shared_ptr<MediaSubGraph> MediaBuilder::NewSubGraph() {
  auto sg = std::make_shared<MediaSubGraph>();
  sg->SetGraphFactory(m_pGraphFactory);
  sg->SetTickSource(m_time);
  // The poster holds a plain pointer to the control thread, which does not keep it alive. The sub
  // graphs therefore have to be retired and the thread stopped before m_control goes, as the
  // destructor does.
  ControlThread* control = m_control.get();
  sg->SetControlPoster([control](std::function<void()> job) { return control->Post(std::move(job)); });
  return sg;
}

void MediaBuilder::DiscardFailedBuild(const std::shared_ptr<MediaSubGraph>& sg) {
  // Retire comes first so that no restart can bring the graph back while it is stopped and
  // destroyed. The sub graph was never in the list, so there is nothing to erase.
  sg->Retire();
  sg->Stop(false);
  sg->DestroyGraph();
}

// The lock is taken here and not around the build, so a slow build does not block calls for other
// sources. Until this point no lookup can find the new one.
void MediaBuilder::Append(std::shared_ptr<MediaSubGraph> sg) {
  Guard lock(m_csSources);
  m_sources.push_back(std::move(sg));
}

HRESULT MediaBuilder::AddSource(std::string_view path, DWORD& id, short zOrder, bool skipFileCheck, int volume) {
  if (IsNull(path)) return E_POINTER;
  // An empty path and a missing wizard give the same E_POINTER as a null path.
  if (path.empty() || !m_pWizard) return E_POINTER;
  if (!skipFileCheck && !HasAttributes(path)) return VFW_E_NOT_FOUND;
  std::shared_ptr<MediaSubGraph> sg = NewSubGraph();
  HRESULT hr = sg->BuildAndRender(path, m_pWizard, m_pMixerControl, skipFileCheck, volume);
  if (FAILED(hr)) {
    DiscardFailedBuild(sg);
    return hr;
  }
  // A build that reports success but did not reach the loaded state is undone. Unlike the failed
  // build above it is also detached from the compositor. The caller's id is written after this
  // check and stays untouched on failure.
  if (sg->GetMediaState() != MEDST_Loaded) {
    StopAndDetach(*sg);
    DiscardFailedBuild(sg);
    return VFW_E_WRONG_STATE;
  }
  id = sg->GetID();
  // The order is set and sorted before the source joins the list. The results are not checked, so
  // a source is added even when the mixer refuses the order.
  SetZOrder(id, zOrder);
  SortZOrder();
  Append(std::move(sg));
  return hr;
}

HRESULT MediaBuilder::AddSource(SIZE size, uint8_t** pixels, DWORD& id, short zOrder) {
  if (size.cx < 1 || size.cy < 1) return E_INVALIDARG;
  // Both levels are checked because the build gets the address of the caller's buffer pointer, not
  // just the buffer.
  if (pixels == nullptr || *pixels == nullptr) return E_POINTER;
  if (!m_pWizard) return VFW_E_WRONG_STATE;
  std::shared_ptr<MediaSubGraph> sg = NewSubGraph();
  HRESULT hr = sg->BuildAndRender(size, pixels, m_pWizard);
  if (FAILED(hr)) {
    DiscardFailedBuild(sg);
    return hr;
  }
  id = sg->GetID();
  SetZOrder(id, zOrder);
  SortZOrder();
  Append(std::move(sg));
  return hr;
}

HRESULT MediaBuilder::AddSource(std::string_view address, int port, std::string_view protocol, DWORD& id,
                                short zOrder) {
  if (IsNull(address)) return E_POINTER;
  if (!m_pWizard) return VFW_E_WRONG_STATE;
  std::shared_ptr<MediaSubGraph> sg = NewSubGraph();
  HRESULT hr = sg->BuildAndRender(address, protocol, port, m_pWizard);
  if (FAILED(hr)) {
    DiscardFailedBuild(sg);
    // The cause of a failed network build is not passed on: every failure comes back as E_FAIL,
    // while the other overloads return the build's own code.
    return E_FAIL;
  }
  id = sg->GetID();
  SetZOrder(id, zOrder);
  SortZOrder();
  Append(std::move(sg));
  return S_OK;
}

DWORD MediaBuilder::NewDisplayId() {
  Guard lock(m_csSources);
  if (m_pMixerControl) {
    // The mixer's own ids are preferred, and 0 from it means that it has none to give.
    DWORD id = m_pMixerControl->NewStreamID();
    if (id != 0) return id;
  }
  // No compositor: ids from the top of the range down, never one in use.
  for (;;) {
    // The counter moves on with every try, so two calls differ even before the first source is
    // appended. At 1 the call takes 1, the counter reaches 0 and starts again at kOwnIdFirst. Zero
    // is never handed out, as GetSubGraph refuses it.
    DWORD id = m_nextOwnId--;
    if (m_nextOwnId == 0) m_nextOwnId = kOwnIdFirst;
    if (id != 0 && Find(id) == m_sources.end()) return id;
  }
}

HRESULT MediaBuilder::AddSource(std::string_view ip, int port, std::string_view inputParam, bool wallMode,
                                DWORD& id) {
  if (IsNull(ip)) return E_POINTER;
  if (port == 0) return E_INVALIDARG;
  if (IsNull(inputParam)) return E_POINTER;
  std::shared_ptr<MediaSubGraph> sg = NewSubGraph();
  // This build gets no wizard that could assign an id, so the id is set beforehand. A missing
  // compositor is no error here.
  sg->m_dwID = NewDisplayId();
  HRESULT hr = sg->BuildAndRender(ip, port, inputParam, wallMode);
  if (FAILED(hr)) {
    DiscardFailedBuild(sg);
    return hr;
  }
  id = sg->GetID();
  Append(std::move(sg));
  return hr;
}

HRESULT MediaBuilder::AddSource(std::string_view ip, int port, std::string_view inputParam, bool wallMode,
                                int reserved, DWORD id) {
  Debug("MediaBuilder::AddSource Matrix Switcher 1.\n");
  if (IsNull(ip)) return E_POINTER;
  if (port == 0) return E_INVALIDARG;
  if (IsNull(inputParam)) return E_POINTER;
  std::shared_ptr<MediaSubGraph> sg = NewSubGraph();
  Debug("MediaBuilder::AddSource Matrix Switcher 2\n");
  // Here the caller chooses the id. It is not compared with the list, and Find returns the first
  // match, so the caller must keep it unique.
  HRESULT hr = sg->BuildAndRender(ip, port, inputParam, wallMode, id);
  Debug("MediaBuilder::AddSource Matrix Switcher 3.\n");
  if (FAILED(hr)) {
    Debug("MediaBuilder::AddSource Matrix Switcher 4.\n");
    Debug("MediaBuilder::AddSource Matrix Switcher 6.\n");
    DiscardFailedBuild(sg);
    sg.reset();
    Debug("MediaBuilder::AddSource Matrix Switcher 7.\n");
    return hr;
  }
  Debug("MediaBuilder::AddSource Matrix Switcher 5\n");
  Append(std::move(sg));
  return hr;
}

// ---------------------------------------------------------------------------------------
// Finding and deleting

std::list<std::shared_ptr<MediaSubGraph>>::iterator MediaBuilder::Find(DWORD id) {
  // The caller must hold m_csSources for as long as it uses the iterator. An unknown id gives
  // end().
  return std::find_if(m_sources.begin(), m_sources.end(), [id](const auto& sg) { return sg->GetID() == id; });
}

// The failures differ: E_INVALIDARG for id 0, VFW_E_NOT_FOUND for an empty list, E_FAIL for no
// match. A null out makes this a plain test for existence. The pointer handed out does not keep
// the sub graph alive, so hold m_csSources around its use, as WithSubGraph does.
HRESULT MediaBuilder::GetSubGraph(DWORD id, MediaSubGraph** out) {
  if (id == 0) return E_INVALIDARG;
  Guard lock(m_csSources);
  if (m_sources.empty()) return VFW_E_NOT_FOUND;
  auto it = Find(id);
  if (it == m_sources.end()) return E_FAIL;
  if (out != nullptr) *out = it->get();
  return S_OK;
}

// Runs fn with the list locked, so no other thread can delete the source meanwhile, but calls for
// other sources wait until fn returns. GetSubGraph locks again on the same thread, which is why
// the mutex has to be recursive.
HRESULT MediaBuilder::WithSubGraph(DWORD id, const std::function<HRESULT(MediaSubGraph&)>& fn) {
  Guard lock(m_csSources);
  MediaSubGraph* sg = nullptr;
  HRESULT hr = GetSubGraph(id, &sg);
  if (FAILED(hr)) return hr;
  return fn ? fn(*sg) : S_OK;
}

// Detaches even when Stop failed, and then returns the result of Detach; for the display-control
// types it returns that of Stop. m_pWizard is used unchecked, so callers must have tested it.
HRESULT MediaBuilder::StopAndDetach(MediaSubGraph& sg) {
  HRESULT hr = sg.Stop(false);
  if (FAILED(hr)) Log(__LINE__, "FAILED(hr=0x%x) in pSubgraph->Stop ()", static_cast<unsigned>(hr));
  if (!IsDisplayControl(sg)) {
    Debug("----------- MediaBuilder::DeleteAllSource, 1\n");
    hr = m_pWizard->Detach(sg.GetID());
    if (FAILED(hr))
      Log(__LINE__, "FAILED(hr=0x%x) in m_pWizard->Detach (pSubgraph->GetID ())", static_cast<unsigned>(hr));
  }
  return hr;
}

HRESULT MediaBuilder::DeleteSource(DWORD id, bool bNeedMSStop) {
  Guard lock(m_csSources);
  if (!m_pWizard) return VFW_E_WRONG_STATE;
  MediaSubGraph* found = nullptr;
  HRESULT hr = GetSubGraph(id, &found);
  if (FAILED(hr)) {
    Log(__LINE__, "FAILED(hr=0x%x) in GetSubGraph (dwID, &pSubgraph)", static_cast<unsigned>(hr));
    return hr;
  }
  auto it = Find(id);
  // The copy keeps the sub graph alive past the erase from the list. It is retired before Stop so
  // that a pending restart can't start it again.
  std::shared_ptr<MediaSubGraph> sg = *it;
  sg->Retire();
  hr = sg->Stop(bNeedMSStop);
  // A failed Stop skips the detach, unlike in StopAndDetach, and its code is what the caller gets.
  if (FAILED(hr)) {
    if (bNeedMSStop)
      Log(__LINE__, "FAILED(hr=0x%x) in pSubgraph->Stop (bNeedMSStop)", static_cast<unsigned>(hr));
    else
      Log(__LINE__, "FAILED(hr=0x%x) in pSubgraph->Stop ()", static_cast<unsigned>(hr));
  } else if (IsDisplayControl(*sg)) {
    Debug("MediaBuilder::DeleteSource, Source Type == MEDTP_InputSource or MEDTP_MatrixSwitcher!! \n");
    hr = S_OK;
  } else {
    hr = m_pWizard->Detach(sg->GetID());
    if (FAILED(hr))
      Log(__LINE__, "FAILED(hr=0x%x) in m_pWizard->Detach (pSubgraph->GetID ())", static_cast<unsigned>(hr));
    else
      hr = S_OK;
  }
  // The source leaves the list whatever Stop and Detach returned, so the same id is not found a
  // second time.
  m_sources.erase(it);
  sg.reset();
  Log(__LINE__, "%s - After Remove size = %d", "MediaBuilder::DeleteSource", static_cast<int>(m_sources.size()));
  return hr;
}

HRESULT MediaBuilder::DeleteAllSource() {
  Guard lock(m_csSources);
  if (!m_pWizard) return VFW_E_WRONG_STATE;
  if (m_sources.empty()) return VFW_E_NOT_FOUND;
  Log(__LINE__, "MediaBuilder::DeleteAllSource - m_sources.size() = %d\n", static_cast<int>(m_sources.size()));
  HRESULT hr = S_OK;
  while (!m_sources.empty()) {
    std::shared_ptr<MediaSubGraph> sg = m_sources.front();
    sg->Retire();
    hr = StopAndDetach(*sg);
    m_sources.pop_front();
  }
  // The result of the last source alone; earlier failures appear just in the log.
  return hr;
}

HRESULT MediaBuilder::DeleteUnmanagedSource(const DWORD (&ids)[kUnmanagedIds]) {
  Guard lock(m_csSources);
  if (!m_pWizard) return VFW_E_WRONG_STATE;
  if (m_sources.empty()) return VFW_E_NOT_FOUND;
  HRESULT hr = S_OK;
  for (auto it = m_sources.begin(); it != m_sources.end();) {
    DWORD id = (*it)->GetID();
    // Zeros in ids are unused slots, so a source with id 0 never counts as managed. With 5, 7 and
    // zeros in ids, and sources 5, 6 and 0 in the list, 6 and 0 are deleted.
    bool managed = id != 0 && std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
    if (managed) {
      ++it;
      continue;
    }
    std::shared_ptr<MediaSubGraph> sg = *it;
    std::string path = sg->GetPath();
    Debug("%s()-#%d: Path= %s\n", "MediaBuilder::DeleteUnmanagedSource", 578, path.c_str());
    Log(578, "%s()-#%d: Path= %s\n", "MediaBuilder::DeleteUnmanagedSource", 578, path.c_str());
    sg->Retire();
    hr = StopAndDetach(*sg);
    // erase returns the next element, so the loop goes on without touching the removed one. The
    // local sg still holds the sub graph until the end of this pass.
    it = m_sources.erase(it);
  }
  return hr;
}

// ---------------------------------------------------------------------------------------
// Per-source control

HRESULT MediaBuilder::Play(DWORD id) {
  return WithSubGraph(id, [](MediaSubGraph& sg) { return sg.Run(); });
}

HRESULT MediaBuilder::PlayAt(DWORD id, int64_t wallNs) {
  return WithSubGraph(id, [wallNs](MediaSubGraph& sg) { return sg.RunAt(wallNs); });
}

// Acts on the output as a whole, not on one source, and so takes no id and no list lock.
HRESULT MediaBuilder::HoldOutput(int64_t freezeAtNs, int64_t showAtNs) {
  if (!m_pWizard) return E_POINTER;
  return m_pWizard->HoldOutput(freezeAtNs, showAtNs);
}

HRESULT MediaBuilder::Stop(DWORD id) {
  return WithSubGraph(id, [](MediaSubGraph& sg) { return sg.Stop(false); });
}

bool MediaBuilder::IsRunning(DWORD id) {
  _MediaState st = MEDST_Stopped;
  // The state is compared only if the lookup succeeded; an unknown id counts as not running.
  return GetMediaState(id, &st) && st == MEDST_Running;
}

bool MediaBuilder::IsLoaded(DWORD id) {
  _MediaState st = MEDST_Stopped;
  return GetMediaState(id, &st) && st == MEDST_Loaded;
}

// False means that the source was not found. A null state is accepted, which leaves just that
// test.
bool MediaBuilder::GetMediaState(DWORD id, _MediaState* state) {
  HRESULT hr = WithSubGraph(id, [state](MediaSubGraph& sg) {
    if (state != nullptr) *state = sg.GetMediaState();
    return S_OK;
  });
  return SUCCEEDED(hr);
}

bool MediaBuilder::IsComplete(DWORD id) {
  bool complete = false;
  // The lookup result is dropped: for an unknown id complete stays false, the same answer as for a
  // source still playing.
  WithSubGraph(id, [&complete](MediaSubGraph& sg) {
    complete = sg.IsComplete();
    return S_OK;
  });
  return complete;
}

HRESULT MediaBuilder::GetDuration(DWORD id, LONGLONG* duration) {
  return WithSubGraph(id, [duration](MediaSubGraph& sg) {
    // Checked inside the lambda, after the lookup, so an unknown id is reported before a null
    // pointer.
    if (duration == nullptr) return E_POINTER;
    *duration = sg.GetDuration();
    return S_OK;
  });
}

HRESULT MediaBuilder::SetDuration(DWORD id, DWORD ms) {
  return WithSubGraph(id, [ms](MediaSubGraph& sg) { return sg.SetDuration(ms); });
}

HRESULT MediaBuilder::GetCurrentPosition(DWORD id, LONGLONG* pos) {
  return WithSubGraph(id, [pos](MediaSubGraph& sg) { return sg.GetCurrentPosition(pos); });
}

HRESULT MediaBuilder::SetCurrentPosition(DWORD id, LONGLONG pos) {
  return WithSubGraph(id, [pos](MediaSubGraph& sg) { return sg.SetCurrentPosition(pos); });
}

HRESULT MediaBuilder::SetPositions(DWORD id, LONGLONG start, LONGLONG stop) {
  return WithSubGraph(id, [start, stop](MediaSubGraph& sg) { return sg.SetPositions(start, stop); });
}

HRESULT MediaBuilder::GetStopPosition(DWORD id, LONGLONG* stop) {
  return WithSubGraph(id, [stop](MediaSubGraph& sg) { return sg.GetStopPosition(stop); });
}

HRESULT MediaBuilder::ResetMediaPosition(DWORD id) {
  return WithSubGraph(id, [](MediaSubGraph& sg) { return sg.ResetMediaPosition() ? S_OK : E_FAIL; });
}

// Resuming calls Run on every source in the list, whatever its state was before the pause. Single
// failures are not reported.
void MediaBuilder::PauseRendering(bool pause) {
  Guard lock(m_csSources);
  for (auto& sg : m_sources) {
    if (pause)
      sg->Pause();
    else
      sg->Run();
  }
}

// ---------------------------------------------------------------------------------------
// Compositor pass-throughs

HRESULT MediaBuilder::SetVideoPosition(DWORD id, const _NORMALIZEDRECT* src, const _NORMALIZEDRECT* dst, DWORD width,
                                       DWORD height) {
  // The id is not looked up in the source list; this and the following mixer calls leave it to the
  // mixer.
  if (src == nullptr || dst == nullptr) return E_POINTER;
  if (!m_pMixerControl) return VFW_E_NOT_FOUND;
  return m_pMixerControl->SetOutputRect(id, src, dst, width, height);
}

HRESULT MediaBuilder::Show(DWORD id, bool visible) {
  if (!m_pMixerControl) return VFW_E_NOT_FOUND;
  return m_pMixerControl->Show(id, visible);
}

HRESULT MediaBuilder::SetAlpha(DWORD id, int alpha) {
  if (!m_pMixerControl) return VFW_E_NOT_FOUND;
  // Percent to a fraction: 50 becomes 0.5. Values outside 0 to 100 are passed on without clamping.
  return m_pMixerControl->SetAlpha(id, static_cast<float>(alpha / 100.0));
}

int MediaBuilder::GetAlpha(DWORD) { return 100; }

HRESULT MediaBuilder::SetZOrder(DWORD id, short z) {
  if (!m_pMixerControl) return VFW_E_NOT_FOUND;
  // Going through uint16_t keeps a negative order within 16 bits: -1 becomes 65535 and not
  // 4294967295. GetZOrder turns it back into -1 with its cast to short.
  return m_pMixerControl->SetZOrder(id, static_cast<DWORD>(static_cast<uint16_t>(z)));
}

HRESULT MediaBuilder::SortZOrder() {
  if (!m_pMixerControl) return VFW_E_NOT_FOUND;
  return m_pMixerControl->SortZOrder();
}

short MediaBuilder::GetZOrder(DWORD id) {
  // -2 stands for no mixer or a failed query, so a source whose real order is -2 can't be told
  // from a failure.
  if (!m_pMixerControl) return -2;
  DWORD z = 0;
  if (FAILED(m_pMixerControl->GetZOrder(id, &z))) return -2;
  return static_cast<short>(z);
}

HRESULT MediaBuilder::DoInEffect(DWORD id, DWORD startTick) {
  if (!m_pMixerControl) return VFW_E_NOT_FOUND;
  // 1 and 0 carry the mixer's yes or no and both pass SUCCEEDED, so the caller has to compare the
  // value itself.
  return m_pMixerControl->DoInEffect(id, startTick) ? 1 : 0;
}

HRESULT MediaBuilder::DoOutEffect(DWORD id, DWORD startTick) {
  if (!m_pMixerControl) return VFW_E_NOT_FOUND;
  return m_pMixerControl->DoOutEffect(id, startTick) ? 1 : 0;
}

bool MediaBuilder::SetInEffect(std::string_view name, std::string_view option, std::string_view direction,
                               DWORD durationMs, int div, int delay) {
  if (!m_pWizard) return false;
  return m_pWizard->SetInEffect(name, option, direction, durationMs, div, delay);
}

bool MediaBuilder::SetOutEffect(std::string_view name, std::string_view option, std::string_view direction,
                                DWORD durationMs, int div, int delay) {
  if (!m_pWizard) return false;
  return m_pWizard->SetOutEffect(name, option, direction, durationMs, div, delay);
}

void MediaBuilder::SetContentRotation(DWORD angle) {
  // The angle is stored even without a wizard, so GetContentRotationAngle returns it in either
  // case.
  m_nRotationAngle = angle;
  if (m_pWizard) m_pWizard->SetRotation(angle);
}

int MediaBuilder::GetContentRotationAngle() const { return static_cast<int>(m_nRotationAngle.load()); }

HRESULT MediaBuilder::GetVideoSize(DWORD id, long* width, long* height) {
  if (!m_pWizard) return E_POINTER;
  return m_pWizard->GetVideoSize(id, width, height);
}

HRESULT MediaBuilder::SetColor(COLORREF color) {
  if (!m_pMixerControl) return E_FAIL;
  return m_pMixerControl->SetBackgroundColor(color);
}

int MediaBuilder::GetFrameRate() {
  if (!m_pRenderEngine) return 30;
  // Preset so that 30 is also the answer when the engine leaves the value unwritten.
  int fps = 30;
  m_pRenderEngine->GetFrameRate(&fps);
  return fps;
}

bool MediaBuilder::IsDeviceFail() { return m_pRenderEngine ? m_pRenderEngine->IsDeviceLost() : false; }

// ---------------------------------------------------------------------------------------
// Accessors

std::shared_ptr<IMultiVMR9Wizard> MediaBuilder::GetWizard() const { return m_pWizard; }
std::shared_ptr<IMultiVMR9RenderEngine> MediaBuilder::GetRenderEngine() const { return m_pRenderEngine; }
std::shared_ptr<IMultiVMR9MixerControl> MediaBuilder::GetMixerControl() const { return m_pMixerControl; }
std::shared_ptr<IMultiVMR9TMLayer> MediaBuilder::GetTMLayer() const { return m_pTMLayer; }
std::shared_ptr<IMultiVMR9IdentifyLayer> MediaBuilder::GetIdentLayer() const { return m_pIdentLayer; }

// Stores the pointer for GetTMLayer and nothing more. Installing a layer in the render engine is
// done by CreateTMLayer, which does not set this member.
HRESULT MediaBuilder::SetTMLayer(std::shared_ptr<IMultiVMR9TMLayer> layer) {
  if (!layer) return E_POINTER;
  m_pTMLayer = std::move(layer);
  return S_OK;
}

HRESULT MediaBuilder::SetIdentLayer(std::shared_ptr<IMultiVMR9IdentifyLayer> layer) {
  if (!layer) return E_POINTER;
  m_pIdentLayer = std::move(layer);
  return S_OK;
}

int MediaBuilder::GetSize() {
  Guard lock(m_csSources);
  return static_cast<int>(m_sources.size());
}

std::shared_ptr<ICompositorWindow> MediaBuilder::GetWindow() const { return m_hWnd; }

std::string MediaBuilder::GetPublishedMediaFileName() const {
  // The published name and id have a mutex of their own, so reading them does not wait for a
  // source operation that holds the list.
  std::lock_guard<std::mutex> lock(m_csPublished);
  return m_strPublishedMediaFileName;
}

std::string MediaBuilder::GetPublishedMediaFileID() const {
  std::lock_guard<std::mutex> lock(m_csPublished);
  return m_strPublishedMediaFileID;
}

void MediaBuilder::SetPublishedMediaFileName(std::string_view name) {
  std::lock_guard<std::mutex> lock(m_csPublished);
  m_strPublishedMediaFileName = std::string(name);
}

void MediaBuilder::SetPublishedMediaFileID(std::string_view id) {
  std::lock_guard<std::mutex> lock(m_csPublished);
  m_strPublishedMediaFileID = std::string(id);
}

// ---------------------------------------------------------------------------------------
// Ticker and identify layers

HRESULT MediaBuilder::CreateTMLayer(std::shared_ptr<IMultiVMR9TMLayer>* layer) {
  if (!m_pRenderEngine || layer == nullptr) return E_POINTER;
  HRESULT hr = m_pRenderEngine->GetTMLayer(layer);
  // A layer already installed is handed back, and other errors are returned as they are.
  // VFW_E_NOT_FOUND alone leads to a new layer.
  if (hr != VFW_E_NOT_FOUND) return hr;
  bool created = false;
  auto attempt = [&]() -> HRESULT {
    std::shared_ptr<IMultiVMR9TMLayer> made = m_factory.createTMLayer ? m_factory.createTMLayer() : nullptr;
    created = made != nullptr;
    *layer = nullptr;
    if (!made) return E_FAIL;
    HRESULT r = m_pRenderEngine->SetTMLayer(made);
    // The caller gets the layer only on S_OK; otherwise its pointer stays null and the new layer
    // is dropped with made.
    if (r == S_OK) *layer = std::move(made);
    return r;
  };
  hr = attempt();
  // One second try, with a fresh layer, whether the creation or the installation failed. Its
  // result is final.
  if (!created || FAILED(hr)) hr = attempt();
  return hr;
}

HRESULT MediaBuilder::DeleteTMLayer() {
  if (!m_pRenderEngine) return E_FAIL;
  std::shared_ptr<IMultiVMR9TMLayer> installed;
  // Asks first so that deleting with no layer installed returns the engine's error rather than
  // success.
  HRESULT hr = m_pRenderEngine->GetTMLayer(&installed);
  if (FAILED(hr)) return hr;
  return m_pRenderEngine->SetTMLayer(nullptr);
}

HRESULT MediaBuilder::CreateIdentLayer(std::shared_ptr<IMultiVMR9IdentifyLayer>* layer) {
  if (layer == nullptr) return E_POINTER;
  // Unlike CreateTMLayer this does not look for an installed layer: each call makes a new one and
  // tries once. It is made before the engine is checked, so a failed creation gives E_FAIL even
  // when the engine is missing too.
  std::shared_ptr<IMultiVMR9IdentifyLayer> made =
      m_factory.createIdentifyLayer ? m_factory.createIdentifyLayer() : nullptr;
  if (!made) {
    *layer = nullptr;
    return E_FAIL;
  }
  if (!m_pRenderEngine) {
    *layer = nullptr;
    return E_POINTER;
  }
  HRESULT hr = m_pRenderEngine->SetIdentifyLayer(made);
  *layer = hr == S_OK ? std::move(made) : nullptr;
  return hr;
}

HRESULT MediaBuilder::DeleteIdentLayer() {
  if (!m_pRenderEngine) return E_FAIL;
  std::shared_ptr<IMultiVMR9IdentifyLayer> installed;
  HRESULT hr = m_pRenderEngine->GetIdentifyLayer(&installed);
  if (FAILED(hr)) return hr;
  return m_pRenderEngine->SetIdentifyLayer(nullptr);
}

// ---------------------------------------------------------------------------------------
// Wall sync

bool MediaBuilder::GetReservedRTPSyncInfo(std::vector<std::string>& addresses, std::vector<int>& ports) {
  Guard lock(m_csSources);
  if (m_sources.empty()) return false;
  bool any = false;
  for (auto& sg : m_sources) {
    std::string address;
    int port = 0;
    // Entries are appended in pairs, so addresses[i] belongs to ports[i]. The vectors are not
    // cleared first, and what the caller had in them stays.
    if (sg->CheckRtpSync(&address, &port)) {
      addresses.push_back(std::move(address));
      ports.push_back(port);
      any = true;
    }
  }
  return any;
}

void MediaBuilder::NotifyRTPSync(std::string_view address, int port) {
  Guard lock(m_csSources);
  for (auto& sg : m_sources) sg->RTPSyncArrived(address, port);
}

void MediaBuilder::NotifyClock(LONGLONG& tick) {
  Guard lock(m_csSources);
  for (auto& sg : m_sources) sg->ClockArrived(tick);
}

HRESULT MediaBuilder::SyncPosition(DWORD id, LONGLONG target, bool holdWhenAhead) {
  Guard lock(m_csSources);
  MediaSubGraph* sg = nullptr;
  HRESULT hr = GetSubGraph(id, &sg);
  if (FAILED(hr)) return hr;
  LONGLONG current = 0;
  hr = sg->GetCurrentPosition(&current);
  if (FAILED(hr)) return hr;
  // Positive means that this source is behind the target. In units of 100 ns, a target of
  // 50,000,000 and a position of 48,000,000 give 2,000,000, which is 0.2 seconds behind.
  LONGLONG diff = target - current;
  switch (sg->GetMediaType()) {
    case MEDTP_MediaFile:
      // By whole frames, which the graph rounds the difference to (less than half a frame
      // moves nothing). Against a peer's report only a file behind moves: every player
      // follows every player's report, so a file ahead that held back for a late peer would
      // hold the whole wall back while that peer catches up, and the two would change
      // places on every tick.
      if (diff > kMediaJumpBehind) {
        // Too far behind for a clock correction, so it seeks straight to the target.
        sg->SetCurrentPosition(target);
      } else if (diff > kMediaTolerance || (holdWhenAhead && diff < -kMediaTolerance)) {
        hr = sg->SetClockDelta(diff);
        if (FAILED(hr))
          Debug("MediaBuilder::SyncPosition()-#%d: Rend ID[%u] FAILED, hr=0x%X\n", 1232, id, static_cast<unsigned>(hr));
      }
      break;
    case MEDTP_NetworkStream: {
      // The size of the gap in either direction, used for the record of the largest one. A new
      // record is logged with its sign; the restart below goes by the signed value.
      LONGLONG drift = diff < 0 ? -diff : diff;
      if (drift > sg->GetMaxPlayPosDiff()) {
        sg->SetMaxPlayPosDiff(drift);
        Log(__LINE__, "[SyncMpeg2Stream] <<<< Max Diff = %f Sec >>>> ", static_cast<double>(diff) / 10000000.0);
      }
      // Only the player that is behind asks for the wall's restart. The reporting player read
      // its position before this one did, so a player in step reads as ahead by the
      // report's way here; were ahead counted too, that delay alone would restart the
      // stream again and again. A stream that does not play (stopped for a restart) has
      // nothing to compare.
      if (current > 0 && diff > m_llMpeg2SyncDelay.load()) sg->SetClockDelta(diff);
      break;
    }
    default:
      // As with a stream, a source at position 0 or ahead of the target is left alone;
      // holdWhenAhead matters for media files only.
      if (current > 0 && diff > kCountedTolerance) {
        hr = sg->SetClockDelta(diff);
        if (FAILED(hr))
          Debug("MediaBuilder::SyncPosition()-#%d: Media Source[%u] FAILED hr=0x%X\n", 1272, id,
                static_cast<unsigned>(hr));
      }
      break;
  }
  // Reached whenever the source was found and its position read. A failed correction is at most
  // logged, not returned.
  return S_OK;
}

void MediaBuilder::LoopSources() {
  Guard lock(m_csSources);
  for (auto& sg : m_sources) {
    LONGLONG current = 0, stop = 0;
    // A source that can't give its times is skipped, and the others are still handled.
    if (FAILED(sg->GetTimes(current, stop))) continue;
    // Goes back to the start shortly before the end, once less than kLoopTail is left, and also
    // when the position is already past the stop. The test is made just when this method is
    // called, so it has to be called more often than kLoopTail lasts.
    if (stop - current < kLoopTail) sg->SetTime(0);
  }
}

}  // namespace graphsmith
