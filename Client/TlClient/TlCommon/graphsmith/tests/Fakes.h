/*
 * Stands in for the media engine and the compositor behind their interfaces, without decoding or
 * drawing anything. A FakeGraphFactory makes a FakeGraph for each build that succeeds and keeps a
 * shared pointer to it, so a test can still inspect a graph its user has let go. On the other side
 * a FakeWizard hands out sinks and stream ids and leads through its render engine to the mixer and
 * the layers. Answers are public fields read at the moment of the call, so a test sets them
 * beforehand; graphs that do not exist yet are set up through the factory's configure hook. A Gate
 * holds a graph's Run or Stop midway, and FakeClock replaces real time.
 */
#pragma once
// Fakes of the compositor and of the media engine for the builder's tests: each records
// the calls it got and answers what the test set; a clock whose pauses move it.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <graphsmith/MediaGraph.h>
#include <graphsmith/MediaSubGraph.h>
#include <graphsmith/compositor/MultiVMR9.h>

namespace gstest {

using namespace graphsmith;

// Milliseconds that move only when the test or a pause moves them.
struct FakeClock {
  // Starts well above zero, so code under test can look back up to 100000 ms without the unsigned
  // value wrapping.
  std::atomic<uint32_t> now{100000};
  // The sum of the pauses alone: Advance leaves it as it is, so a test can tell time spent waiting
  // from time it moved itself.
  std::atomic<uint64_t> slept{0};
  TickSource Source() {
    // Both functions hold a pointer to this clock, so it must outlive every TickSource taken from
    // it.
    return TickSource{[this] { return now.load(); },
                      [this](uint32_t ms) {
                        // A pause returns at once. From 100000, a pause of 50 gives now 100050 and
                        // slept 50; an Advance(200) after it gives 100250 and still 50.
                        now += ms;
                        slept += ms;
                      }};
  }
  void Advance(uint32_t ms) { now += ms; }
};

// A gate a call waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    // Nothing sets this back to false: once open, the gate lets later calls straight through, and
    // a test that needs to hold a second call needs a new Gate.
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(m_);
    // Counted under the same mutex that cv_.wait gives up while it blocks, so a test that reads 1
    // from Waiting() knows the call has really arrived and can open the gate without a race.
    ++waiting_;
    // The predicate covers both a spurious wake-up and a gate opened before the call came.
    cv_.wait(l, [&] { return open_; });
    --waiting_;
  }
  // How many calls wait at the gate now.
  int Waiting() {
    // Just after Open the count may still include calls that are woken but have not yet taken the
    // mutex back.
    std::lock_guard<std::mutex> l(m_);
    return waiting_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Takes frames and drops them; the counts stay 0 whatever is pushed.
class FakeSink : public IVideoSink {
 public:
  void PushFrame(VideoFrame) override {}
  void Flush() override {}
  uint64_t FramesShown() const override { return 0; }
  uint64_t FramesDropped() const override { return 0; }
};

// Keeps two states: target_, which the last accepted command asked for, and state_, which the
// graph has reached. They differ when the matching reaches... flag is false, and that is how a
// test plays a graph stuck on its way. m_ guards the states and the recorded lists, since calls
// may come from a thread other than the test's.
class FakeGraph : public IMediaGraph {
 public:
  // What the graph does; set by the test before use.
  bool reachesRunning = true;
  bool reachesPaused = true;
  bool reachesStopped = true;
  // With {E_FAIL, S_OK} the first Run fails, and the second and all later ones succeed. An empty
  // list answers S_OK.
  std::vector<HRESULT> runAnswers{S_OK};  // one per call, the last one repeated
  HRESULT stopAnswer = S_OK;
  HRESULT adjustAnswer = S_OK;
  HRESULT volumeAnswer = S_OK;
  HRESULT seekAnswer = S_OK;
  HRESULT stopPositionAnswer = S_OK;
  int64_t current = 0;
  int64_t stopPos = 600000000;
  int64_t duration = 600000000;
  std::shared_ptr<Gate> runGate;   // Run waits here when set
  std::shared_ptr<Gate> stopGate;  // Stop waits here when set

  // What the graph was asked.
  std::atomic<int> runs{0}, pauses{0}, stops{0}, stateQueries{0}, waits{0}, tearDowns{0};
  std::vector<int> stateTimeouts;
  std::vector<int> waitTimeouts;
  std::vector<int64_t> clockDeltas;
  std::vector<std::pair<int64_t, int64_t>> seeks;  // current, stop (-1: unchanged)
  std::vector<int64_t> runAts;                     // wall times of timed runs
  long volume = 1;

  // Recorded before the run gate, so a timed run held there already shows in runAts while runs has
  // not counted it yet.
  HRESULT RunAt(int64_t wallNs) override {
    {
      // The inner block must end before Run is called: Run locks m_ itself, and a std::mutex
      // locked twice by one thread is undefined behaviour.
      std::lock_guard<std::mutex> l(m_);
      runAts.push_back(wallNs);
    }
    return Run();
  }

  HRESULT Run() override {
    // Waits before taking m_. With the lock held here, GetState, Stop and the other locking calls
    // would block until the gate opened.
    if (runGate) runGate->Wait();
    std::lock_guard<std::mutex> l(m_);
    size_t i = static_cast<size_t>(runs++);
    // The index is held to the last entry: with two answers, the third call has i = 2 and reads
    // entry 1.
    HRESULT hr = runAnswers.empty() ? S_OK : runAnswers[std::min(i, runAnswers.size() - 1)];
    // A failed run leaves both states as they were, so GetState goes on reporting the earlier one.
    if (SUCCEEDED(hr)) {
      target_ = GraphState::Running;
      if (reachesRunning) state_ = GraphState::Running;
    }
    return hr;
  }
  HRESULT Pause() override {
    std::lock_guard<std::mutex> l(m_);
    ++pauses;
    target_ = GraphState::Paused;
    // The call answers S_OK even when the state is not reached; the caller learns of it through
    // GetState.
    if (reachesPaused) state_ = GraphState::Paused;
    return S_OK;
  }
  HRESULT Stop() override {
    // Outside the lock for the same reason as in Run; stops goes up after the gate has opened, and
    // counts refused stops too.
    if (stopGate) stopGate->Wait();
    std::lock_guard<std::mutex> l(m_);
    ++stops;
    if (SUCCEEDED(stopAnswer)) {
      target_ = GraphState::Stopped;
      if (reachesStopped) state_ = GraphState::Stopped;
    }
    return stopAnswer;
  }
  HRESULT GetState(int timeoutMs, GraphState* state) override {
    std::lock_guard<std::mutex> l(m_);
    ++stateQueries;
    // The timeout is noted but not waited out, so a graph that never arrives costs the test no
    // real time.
    stateTimeouts.push_back(timeoutMs);
    // Still on the way: the state it heads for, as the engine reports it.
    *state = target_;
    // The intermediate answer is a success code, so a caller testing with SUCCEEDED alone takes it
    // for an arrival. Example: Run with reachesRunning false yields Running together with
    // VFW_S_STATE_INTERMEDIATE.
    return state_ == target_ ? S_OK : VFW_S_STATE_INTERMEDIATE;
  }
  HRESULT GetPositions(int64_t* c, int64_t* s) override {
    std::lock_guard<std::mutex> l(m_);
    *c = current;
    *s = stopPos;
    return S_OK;
  }
  HRESULT GetStopPosition(int64_t* s) override {
    std::lock_guard<std::mutex> l(m_);
    *s = stopPos;
    return stopPositionAnswer;
  }
  HRESULT GetDuration(int64_t* d) override {
    std::lock_guard<std::mutex> l(m_);
    *d = duration;
    return S_OK;
  }
  HRESULT SetPositions(const int64_t* c, const int64_t* s) override {
    std::lock_guard<std::mutex> l(m_);
    // A null pointer means that position stays. A seek to 5 with a null stop is recorded as (5,
    // -1) and leaves stopPos alone.
    seeks.emplace_back(c ? *c : -1, s ? *s : -1);
    if (c) current = *c;
    if (s) stopPos = *s;
    // The positions above are stored even when this answer is a failure.
    return seekAnswer;
  }
  HRESULT AdjustClock(int64_t delta) override {
    std::lock_guard<std::mutex> l(m_);
    clockDeltas.push_back(delta);
    return adjustAnswer;
  }
  // Returns at once and never reports an end, so a test cannot use this fake to play a graph that
  // runs to completion.
  HRESULT WaitForCompletion(int timeoutMs) override {
    std::lock_guard<std::mutex> l(m_);
    ++waits;
    waitTimeouts.push_back(timeoutMs);
    return E_ABORT_LIKE;
  }
  HRESULT SetVolume(long v) override {
    volume = v;
    return volumeAnswer;
  }
  HRESULT TearDown() override {
    ++tearDowns;
    return S_OK;
  }
  // Moves both states together without counting a call, which puts the graph in a settled state as
  // if it had changed by itself.
  void Force(GraphState s) {
    std::lock_guard<std::mutex> l(m_);
    state_ = target_ = s;
  }
  // Hands back a copy made under the lock, so a test can read the list while another thread is
  // still calling AdjustClock.
  std::vector<int64_t> ClockDeltas() {
    std::lock_guard<std::mutex> l(m_);
    return clockDeltas;
  }
  std::vector<std::pair<int64_t, int64_t>> Seeks() {
    std::lock_guard<std::mutex> l(m_);
    return seeks;
  }

  // The top bit is set, so the cast gives a negative HRESULT and FAILED holds for it.
  static constexpr HRESULT E_ABORT_LIKE = static_cast<HRESULT>(0x80004004u);

 private:
  std::mutex m_;
  GraphState state_ = GraphState::Stopped;
  GraphState target_ = GraphState::Stopped;
};

class FakeNetSource : public INetSourceControl {
 public:
  HRESULT readyAnswer = S_OK;
  std::string group;
  int port = 0;
  TL_STREAMING_PROTOCOL protocol = TLP_RTP;
  int setCalls = 0;
  int readyTimeout = 0;
  HRESULT SetAddress(std::string_view g, int p, TL_STREAMING_PROTOCOL pr) override {
    ++setCalls;
    // Copied into a string of its own, because the view need not stay valid after the call.
    group = std::string(g);
    port = p;
    protocol = pr;
    return S_OK;
  }
  HRESULT Ready(int timeoutMs) override {
    // Keeps the last timeout and answers without waiting.
    readyTimeout = timeoutMs;
    return readyAnswer;
  }
  HRESULT GetAddress(std::string* g, int* p) override {
    *g = group;
    *p = port;
    return S_OK;
  }
};

class FakePsi : public IPsiParserControl {
 public:
  // Set by a test to play a change of tables. Reading does not clear it: it stays until
  // SetTablesChanged writes another value.
  std::atomic<int> flag{0};
  HRESULT GetTablesChanged(int* f) override {
    *f = flag.load();
    return S_OK;
  }
  HRESULT SetTablesChanged(int f) override {
    flag = f;
    return S_OK;
  }
};

// The sinks passed to the builds go unused, so no graph made here delivers a picture.
class FakeGraphFactory : public IMediaGraphFactory {
 public:
  HRESULT fileAnswer = S_OK;
  HRESULT pictureAnswer = S_OK;
  HRESULT networkAnswer = S_OK;
  std::vector<std::string> filesBuilt;
  std::vector<std::shared_ptr<FakeGraph>> graphs;  // every graph made, in order
  // Entries here and in psis share an index, one pair per network build. They do not line up with
  // graphs once file or picture builds are mixed in.
  std::vector<std::shared_ptr<FakeNetSource>> sources;
  std::vector<std::shared_ptr<FakePsi>> psis;
  int pictureWidth = 0, pictureHeight = 0;
  int64_t pictureFrameLength = 0;
  // Applied to every graph made.
  std::function<void(FakeGraph&)> configure;

  std::shared_ptr<FakeGraph> Make() {
    auto g = std::make_shared<FakeGraph>();
    // Runs before the graph is handed out, so its answers and gates are in place for the very
    // first call.
    if (configure) configure(*g);
    graphs.push_back(g);
    return g;
  }
  HRESULT BuildFile(std::string_view path, std::shared_ptr<IVideoSink> sink,
                    std::shared_ptr<IMediaGraph>* out) override {
    // Noted before the answer is checked: a refused file appears in filesBuilt but adds no graph,
    // and *out is left untouched.
    filesBuilt.emplace_back(path);
    if (FAILED(fileAnswer)) return fileAnswer;
    *out = Make();
    return S_OK;
  }
  HRESULT BuildMemoryPicture(int width, int height, const uint8_t* const* pixels, int64_t frameLength,
                             std::shared_ptr<IVideoSink> sink, std::shared_ptr<IMediaGraph>* out) override {
    // The size and frame length are kept even for a refused picture; the pixels are not read.
    pictureWidth = width;
    pictureHeight = height;
    pictureFrameLength = frameLength;
    if (FAILED(pictureAnswer)) return pictureAnswer;
    *out = Make();
    return S_OK;
  }
  HRESULT BuildNetworkStream(std::shared_ptr<IVideoSink> sink, NetworkGraph* out) override {
    if (FAILED(networkAnswer)) return networkAnswer;
    out->graph = Make();
    auto src = std::make_shared<FakeNetSource>();
    auto psi = std::make_shared<FakePsi>();
    sources.push_back(src);
    psis.push_back(psi);
    out->source = src;
    out->psi = psi;
    return S_OK;
  }
};

class FakeMixer : public IMultiVMR9MixerControl {
 public:
  std::map<DWORD, DWORD> zorders;
  int sorts = 0;
  std::map<DWORD, float> alphas;
  std::map<DWORD, bool> shown;
  COLORREF background = 0;
  bool effectAnswer = true;
  // Ids from here start at 1000 and those of FakeWizard at 1, so the two kinds are easy to tell
  // apart in a short test.
  DWORD nextId = 1000;
  int rects = 0;
  HRESULT SetOutputRect(DWORD, const _NORMALIZEDRECT*, const _NORMALIZEDRECT*, DWORD, DWORD) override {
    ++rects;
    return S_OK;
  }
  HRESULT GetZOrder(DWORD id, DWORD* z) override {
    auto it = zorders.find(id);
    // A stream has no z-order until SetZOrder gave it one; asking earlier fails and leaves *z
    // unwritten.
    if (it == zorders.end()) return E_FAIL;
    *z = it->second;
    return S_OK;
  }
  HRESULT SetZOrder(DWORD id, DWORD z) override {
    zorders[id] = z;
    return S_OK;
  }
  HRESULT SortZOrder() override {
    // Counts the request only; zorders is a map by id and has no drawing order to rearrange.
    ++sorts;
    return S_OK;
  }
  HRESULT SetAlpha(DWORD id, float a) override {
    alphas[id] = a;
    return S_OK;
  }
  HRESULT SetBackgroundColor(COLORREF c) override {
    background = c;
    return S_OK;
  }
  HRESULT Show(DWORD id, bool v) override {
    shown[id] = v;
    return S_OK;
  }
  bool DoInEffect(DWORD, DWORD) override { return effectAnswer; }
  bool DoOutEffect(DWORD, DWORD) override { return effectAnswer; }
  DWORD NewStreamID() override { return nextId++; }
};

// Accepts every call and keeps nothing, for tests that need a layer to exist but not to look into
// it.
class FakeTMLayer : public IMultiVMR9TMLayer {
 public:
  HRESULT SetMsgTexture(std::shared_ptr<Texture>) override { return S_OK; }
  HRESULT SetMsgBitmap(int, int, std::vector<uint8_t>) override { return S_OK; }
  HRESULT SetBkTexture(std::shared_ptr<Texture>) override { return S_OK; }
  HRESULT SetRun(bool) override { return S_OK; }
  HRESULT SetBkTransparent(bool) override { return S_OK; }
  HRESULT SetBkTransparency(uint16_t) override { return S_OK; }
  HRESULT SetMsgPosition(float, float, float, float, float, float, float, float, int, int, int) override {
    return S_OK;
  }
  HRESULT SetBkPosition(float, float, float, float, float, float, float, float, int, int, int) override {
    return S_OK;
  }
  HRESULT Move(float, float) override { return S_OK; }
  HRESULT MovePixels(int, int, int, int, int, int) override { return S_OK; }
};

class FakeIdentifyLayer : public IMultiVMR9IdentifyLayer {
 public:
  HRESULT SetIdentifyData(DWORD, std::string_view, std::string_view) override { return S_OK; }
  HRESULT SetRun(bool) override { return S_OK; }
  HRESULT SetPosition(float, float, float, float, float, float, float, float) override { return S_OK; }
  HRESULT SetTexture(std::shared_ptr<Texture>) override { return S_OK; }
};

class FakeRenderEngine : public IMultiVMR9RenderEngine {
 public:
  std::shared_ptr<FakeMixer> mixer = std::make_shared<FakeMixer>();
  std::shared_ptr<IMultiVMR9TMLayer> tm;
  std::shared_ptr<IMultiVMR9IdentifyLayer> ident;
  HRESULT setTMAnswer = S_OK;
  int setTMCalls = 0;
  int fps = 60;
  bool lost = false;
  HRESULT GetTMLayer(std::shared_ptr<IMultiVMR9TMLayer>* out) override {
    // Empty until a layer is set, so the first request gets the not-found answer, and a test can
    // see whether its subject then supplies a layer.
    if (!tm) return VFW_E_NOT_FOUND;
    *out = tm;
    return S_OK;
  }
  HRESULT SetTMLayer(std::shared_ptr<IMultiVMR9TMLayer> layer) override {
    ++setTMCalls;
    // Compares with S_OK exactly: any other answer, even a success code, leaves the earlier layer
    // in place.
    if (setTMAnswer == S_OK) tm = layer;
    return setTMAnswer;
  }
  HRESULT GetIdentifyLayer(std::shared_ptr<IMultiVMR9IdentifyLayer>* out) override {
    if (!ident) return VFW_E_NOT_FOUND;
    *out = ident;
    return S_OK;
  }
  HRESULT SetIdentifyLayer(std::shared_ptr<IMultiVMR9IdentifyLayer> layer) override {
    ident = layer;
    return S_OK;
  }
  HRESULT GetFrameRate(int* f) override {
    *f = fps;
    return S_OK;
  }
  HRESULT GetMixerControl(std::shared_ptr<IMultiVMR9MixerControl>* out) override {
    *out = mixer;
    return S_OK;
  }
  HRESULT GetDevice(std::shared_ptr<IRenderDevice>*) override { return E_NOTIMPL; }
  bool IsDeviceLost() override { return lost; }
};

class FakeWizard : public IMultiVMR9Wizard {
 public:
  std::shared_ptr<FakeRenderEngine> engine = std::make_shared<FakeRenderEngine>();
  HRESULT initializeAnswer = S_OK;
  HRESULT attachAnswer = S_OK;
  HRESULT detachAnswer = S_OK;
  int initializeCalls = 0, terminateCalls = 0, showFrameRateCalls = 0;
  std::vector<std::string> images;
  // A history like attached: Detach removes nothing from attached, so a stream still in use is one
  // found there and not here.
  std::vector<DWORD> detached;
  std::vector<DWORD> attached;
  // One counter serves videos and images: Attach, AttachImage, Attach give 1, 2, 3. A refused
  // attach uses up no number.
  DWORD nextId = 1;
  DWORD rotation = 0;

  HRESULT ShowFrameRate() override {
    ++showFrameRateCalls;
    return S_OK;
  }
  HRESULT Initialize(DWORD, std::shared_ptr<ICompositorWindow>, void*) override {
    ++initializeCalls;
    return initializeAnswer;
  }
  HRESULT Terminate() override {
    ++terminateCalls;
    return S_OK;
  }
  HRESULT Attach(std::shared_ptr<IVideoSink>* sink, DWORD* id) override {
    // Checked first, so a failure leaves the outputs, the counter and the lists unchanged.
    if (FAILED(attachAnswer)) return attachAnswer;
    *sink = std::make_shared<FakeSink>();
    *id = nextId++;
    attached.push_back(*id);
    return S_OK;
  }
  HRESULT AttachImage(std::string_view path, DWORD* id) override {
    if (FAILED(attachAnswer)) return attachAnswer;
    images.emplace_back(path);
    *id = nextId++;
    attached.push_back(*id);
    return S_OK;
  }
  HRESULT Detach(DWORD id) override {
    // Recorded even when detachAnswer is a failure, so a test sees the attempt.
    detached.push_back(id);
    return detachAnswer;
  }
  HRESULT GetRenderEngine(std::shared_ptr<IMultiVMR9RenderEngine>* out) override {
    *out = engine;
    return S_OK;
  }
  HRESULT GetVideoSize(DWORD, long* w, long* h) override {
    *w = 640;
    *h = 360;
    return S_OK;
  }
  HRESULT Redraw() override { return S_OK; }
  HRESULT SetStreamStatsText(std::string_view) override { return S_OK; }
  HRESULT SetExtraText(std::string_view) override { return S_OK; }
  HRESULT SetRotation(DWORD a) override {
    rotation = a;
    return S_OK;
  }
  bool SetInEffect(std::string_view, std::string_view, std::string_view, DWORD, int, int) override { return true; }
  bool SetOutEffect(std::string_view, std::string_view, std::string_view, DWORD, int, int) override { return true; }
  // No picture can be read back, since nothing is drawn.
  HRESULT ReadFrame(int*, int*, std::vector<uint8_t>*) override { return E_FAIL; }
};

// Destroy just sets a flag, after which IsWindow is false; the object and its settings remain
// usable.
class FakeWindow : public ICompositorWindow {
 public:
  bool IsWindow() const override { return !destroyed; }
  void Destroy() override { destroyed = true; }
  const OutputSettings& Settings() const override { return settings; }
  bool destroyed = false;
  OutputSettings settings;
};

}  // namespace gstest
