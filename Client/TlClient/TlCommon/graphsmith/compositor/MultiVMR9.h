#pragma once
// The compositor of one player window: every source of the scene (video streams pushed
// frame by frame, pictures, text and identify overlays) composed into one output, either
// a real window or a frame in memory. The interfaces keep the operations the media
// builder and the overlays call; engine headers (SDL, cairo) stay behind them.
#include <TlHResult.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace graphsmith {

using DWORD = uint32_t;
using LONGLONG = int64_t;
// 0x00BBGGRR, as the layouts and configuration store colours.
using COLORREF = uint32_t;

// Left, top, right, bottom as fractions: of the media for a source rectangle, of this
// PC's output for a destination rectangle.
struct _NORMALIZEDRECT {
  float left = 0.f;
  float top = 0.f;
  float right = 1.f;
  float bottom = 1.f;
};

// Nanoseconds of CLOCK_MONOTONIC.
int64_t MonotonicNs();

// ---------------------------------------------------------------------------------------
// Frames pushed by a media sub-graph.

enum class FrameFormat {
  BGRx,  // 4 bytes a pixel, blue first, the fourth byte ignored
  I420,  // planar Y, U, V, chroma halved both ways
  NV12,  // Y plane, then interleaved U/V, chroma halved both ways
};

// How a YUV frame's samples stand for colours: the matrix of its colour standard and its
// range (studio 16-235 or full 0-255). A frame that states none is BT.709 of studio range.
enum class YuvMatrix { Unstated, BT601, BT709, BT2020 };
struct FrameColour {
  YuvMatrix matrix = YuvMatrix::Unstated;
  bool fullRange = false;
  bool operator==(const FrameColour&) const = default;
};

struct VideoFrame {
  FrameFormat format = FrameFormat::BGRx;
  int width = 0;
  int height = 0;
  const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
  int pitch[3] = {0, 0, 0};
  // Keeps the pixel memory alive (a decoder buffer, a vector) until the compositor
  // drops the frame.
  std::shared_ptr<const void> keep;
  // Its colour standard; where unstated, the one its sink was told (SetColour).
  FrameColour colour;
  // When the frame is due, in wall time (plat::WallNs(), shared by the PCs of a wall);
  // kShowAtOnce for frames that have no time (pictures pushed by hand).
  int64_t presentNs = 0;
  static constexpr int64_t kShowAtOnce = INT64_MIN;
};

// What a sub-graph holds to feed one attached stream. Pushes after Detach are dropped.
class IVideoSink {
 public:
  virtual ~IVideoSink() = default;
  // Queues a frame; the compositor shows, at each output frame, the latest queued frame
  // due at the instant that output frame is presented, drops older ones and keeps later
  // ones queued.
  virtual void PushFrame(VideoFrame frame) = 0;
  // Forgets queued frames (seek, restart); the frame on screen stays until a new one.
  virtual void Flush() = 0;
  // The colour standard the source states for the frames it pushes from now on (its
  // decoder's, as negotiated); a frame that states its own keeps it.
  virtual void SetColour(FrameColour colour) { (void)colour; }
  // Frames taken to screen and frames dropped unseen, since attach.
  virtual uint64_t FramesShown() const = 0;
  virtual uint64_t FramesDropped() const = 0;
};

// ---------------------------------------------------------------------------------------
// Textures for the overlays: pixel memory that the compositor uploads when it changed.

enum class TextureFormat {
  A8R8G8B8,  // bytes blue, green, red, alpha; alpha not premultiplied
  X8R8G8B8,  // bytes blue, green, red, unused (opaque)
};

class Texture {
 public:
  Texture(int width, int height, TextureFormat format);
  int Width() const { return width_; }
  int Height() const { return height_; }
  TextureFormat Format() const { return format_; }
  int Pitch() const { return width_ * 4; }
  // Pixels for writing; Unlock marks them changed so the next output frame uploads them.
  // A Lock holds the pixels until its Unlock: the render thread never reads half a write.
  uint8_t* Lock();
  void Unlock();
  const uint8_t* Pixels() const { return pixels_.data(); }
  uint64_t Version() const { return version_.load(); }
  // Runs fn with the pixels and their version while no writer holds them.
  void Read(const std::function<void(const uint8_t* pixels, uint64_t version)>& fn) const;

 private:
  int width_;
  int height_;
  TextureFormat format_;
  std::vector<uint8_t> pixels_;
  std::atomic<uint64_t> version_{0};
  mutable std::mutex lock_;
};

// The device the overlays make their textures on.
class IRenderDevice {
 public:
  virtual ~IRenderDevice() = default;
  // The size the device would make for the request: both sides capped at its largest
  // texture; E_INVALIDARG for sides below 1.
  virtual HRESULT CheckTextureRequirements(int* width, int* height) = 0;
  virtual HRESULT CreateTexture(int width, int height, TextureFormat format, std::shared_ptr<Texture>* out) = 0;
  // A picture file (BMP, JPEG, PNG, GIF, TIFF) as a texture; VFW_E_NOT_FOUND for a
  // missing file, E_FAIL for one that does not decode.
  virtual HRESULT CreateTextureFromFile(std::string_view path, std::shared_ptr<Texture>* out) = 0;
  // Addressing of the text-message layer's message: wrap repeats the message beyond its
  // edges as it crawls (a short message that loops); clamp (the default) shows it once
  // and nothing beyond its edges.
  virtual HRESULT SetTextureWrap(bool wrap) { return E_NOTIMPL; }
  virtual bool GetTextureWrap() { return false; }
};

// ---------------------------------------------------------------------------------------
// Overlay layers.

// The crawling text-message layer (ticker).
class IMultiVMR9TMLayer {
 public:
  virtual ~IMultiVMR9TMLayer() = default;
  virtual HRESULT SetMsgTexture(std::shared_ptr<Texture> texture) = 0;
  // A message wider than a texture: the whole bitmap (A8R8G8B8, width*height*4 bytes);
  // the layer shows the part that the crawl has brought into view.
  virtual HRESULT SetMsgBitmap(int width, int height, std::vector<uint8_t> pixels) = 0;
  virtual HRESULT SetBkTexture(std::shared_ptr<Texture> texture) = 0;
  virtual HRESULT SetRun(bool run) = 0;
  virtual HRESULT SetBkTransparent(bool transparent) = 0;
  virtual HRESULT SetBkTransparency(uint16_t transparency) = 0;
  // Source rectangle of the texture, then position and size on the output, all as
  // fractions; then a reserved 0 and the output size in pixels.
  virtual HRESULT SetMsgPosition(float srcLeft, float srcTop, float srcRight, float srcBottom, float x, float y,
                                 float width, float height, int reserved, int screenWidth, int screenHeight) = 0;
  virtual HRESULT SetBkPosition(float srcLeft, float srcTop, float srcRight, float srcBottom, float x, float y,
                                float width, float height, int reserved, int screenWidth, int screenHeight) = 0;
  // Moves the message by fractions of the output.
  virtual HRESULT Move(float dx, float dy) = 0;
  virtual HRESULT MovePixels(int a, int b, int c, int d, int e, int f) = 0;
};

// The identify screen layer.
class IMultiVMR9IdentifyLayer {
 public:
  virtual ~IMultiVMR9IdentifyLayer() = default;
  virtual HRESULT SetIdentifyData(DWORD displayMs, std::string_view name, std::string_view address) = 0;
  virtual HRESULT SetRun(bool run) = 0;
  virtual HRESULT SetPosition(float srcLeft, float srcTop, float srcRight, float srcBottom, float x, float y,
                              float width, float height) = 0;
  virtual HRESULT SetTexture(std::shared_ptr<Texture> texture) = 0;
};

// Layers as the compositor makes them (in place of creating them by class id).
std::shared_ptr<IMultiVMR9TMLayer> CreateTMLayer();
std::shared_ptr<IMultiVMR9IdentifyLayer> CreateIdentifyLayer();

// ---------------------------------------------------------------------------------------
// Mixer, render engine, wizard.

class IMultiVMR9MixerControl {
 public:
  virtual ~IMultiVMR9MixerControl() = default;
  virtual HRESULT SetOutputRect(DWORD id, const _NORMALIZEDRECT* src, const _NORMALIZEDRECT* dst, DWORD width,
                                DWORD height) = 0;
  virtual HRESULT GetZOrder(DWORD id, DWORD* z) = 0;
  virtual HRESULT SetZOrder(DWORD id, DWORD z) = 0;
  // Puts the drawing order in line with the z-orders set.
  virtual HRESULT SortZOrder() = 0;
  virtual HRESULT SetAlpha(DWORD id, float alpha) = 0;
  virtual HRESULT SetBackgroundColor(COLORREF color) = 0;
  virtual HRESULT Show(DWORD id, bool visible) = 0;
  virtual bool DoInEffect(DWORD id, DWORD startTick) = 0;
  virtual bool DoOutEffect(DWORD id, DWORD startTick) = 0;
  // A fresh id for a source the compositor does not draw (display and switcher inputs).
  virtual DWORD NewStreamID() = 0;
};

class IMultiVMR9RenderEngine {
 public:
  virtual ~IMultiVMR9RenderEngine() = default;
  virtual HRESULT GetTMLayer(std::shared_ptr<IMultiVMR9TMLayer>* out) = 0;  // VFW_E_NOT_FOUND when none
  virtual HRESULT SetTMLayer(std::shared_ptr<IMultiVMR9TMLayer> layer) = 0;
  virtual HRESULT GetIdentifyLayer(std::shared_ptr<IMultiVMR9IdentifyLayer>* out) = 0;
  virtual HRESULT SetIdentifyLayer(std::shared_ptr<IMultiVMR9IdentifyLayer> layer) = 0;
  virtual HRESULT GetFrameRate(int* fps) = 0;
  virtual HRESULT GetMixerControl(std::shared_ptr<IMultiVMR9MixerControl>* out) = 0;
  virtual HRESULT GetDevice(std::shared_ptr<IRenderDevice>* out) = 0;
  virtual bool IsDeviceLost() = 0;
};

// Where the composed picture goes.
struct OutputSettings {
  enum class Kind { Window, Memory };
  Kind kind = Kind::Memory;
  int x = 0;
  int y = 0;
  int width = 1920;
  int height = 1080;
  bool fullscreen = false;
  bool borderless = true;
  std::string title;  // the window's title
  int frameRate = 60;  // output frames a second; 0 = only when Redraw asks
};

// The output of a player window: a real window or a frame in memory. Made by the player,
// handed to the builder, destroyed by the builder's Terminate.
class ICompositorWindow {
 public:
  virtual ~ICompositorWindow() = default;
  virtual bool IsWindow() const = 0;
  virtual void Destroy() = 0;
  virtual const OutputSettings& Settings() const = 0;
  // Brings a real window back to the front at its next output frame; nothing for memory.
  virtual void Raise() {}
  // Keys pressed in a real window, on the render thread: the key (kKeyEscape, kKeyF9, kKeyX
  // or the window system's own code) and whether the left Alt key was held.
  static constexpr int kKeyEscape = 27, kKeyF9 = 0x78, kKeyX = 'X';
  virtual void SetKeyHandler(std::function<void(int key, bool leftAlt)> handler) { (void)handler; }
};
std::shared_ptr<ICompositorWindow> CreateCompositorWindow(const OutputSettings& settings);
// The size of the PC's first display (X11 or the console's KMS/DRM), as a window output
// would find it; false without one.
bool DisplaySize(int& width, int& height);
// Lowers the texture limit of window renderers opened from now on, as a renderer with a
// smaller limit would have it (tests only; 0 = each renderer's own).
void SetTextureLimitForTest(int side);

class IMultiVMR9Wizard {
 public:
  virtual ~IMultiVMR9Wizard() = default;
  virtual HRESULT ShowFrameRate() = 0;
  virtual HRESULT Initialize(DWORD flags, std::shared_ptr<ICompositorWindow> window, void* reserved) = 0;
  virtual HRESULT Terminate() = 0;
  // A video stream: the sink the sub-graph pushes its frames into, and its id.
  virtual HRESULT Attach(std::shared_ptr<IVideoSink>* sink, DWORD* id) = 0;
  virtual HRESULT AttachImage(std::string_view path, DWORD* id) = 0;
  virtual HRESULT Detach(DWORD id) = 0;
  virtual HRESULT GetRenderEngine(std::shared_ptr<IMultiVMR9RenderEngine>* out) = 0;
  virtual HRESULT GetVideoSize(DWORD id, long* width, long* height) = 0;
  // Composes and presents one output frame now, on the caller's thread's request. A timed
  // output (a frame rate) presents only on its slots: the next one shows the scene as it
  // stands, and Redraw returns at once.
  virtual HRESULT Redraw() = 0;
  virtual HRESULT SetStreamStatsText(std::string_view text) = 0;
  virtual HRESULT SetExtraText(std::string_view text) = 0;
  virtual HRESULT SetRotation(DWORD angle) = 0;
  virtual bool SetInEffect(std::string_view name, std::string_view option, std::string_view direction,
                           DWORD durationMs, int div, int delay) = 0;
  virtual bool SetOutEffect(std::string_view name, std::string_view option, std::string_view direction,
                            DWORD durationMs, int div, int delay) = 0;

  // Beyond drawing: the composed frame as the output shows it (BGRx rows of
  // width*4 bytes), for screen capture and tests; a timed output's next slot. E_FAIL before
  // Initialize.
  virtual HRESULT ReadFrame(int* width, int* height, std::vector<uint8_t>* bgrx) = 0;

  // Beyond drawing: a scene change at one instant of wall time (plat::WallNs())
  // on every PC. Output frames due from freezeAtNs on repeat the last one presented before
  // it, whatever the sources do meanwhile; from showAtNs on the output shows the sources
  // as they then stand. A later call replaces an earlier one; showAtNs <= freezeAtNs ends
  // a hold. A hold ends 3 s after freezeAtNs at the latest, so a lost release cannot
  // freeze the wall. An output without a frame rate holds the picture of the frames due
  // just before freezeAtNs (not the one it last composed); the call returns once that is
  // composed, so a change made after it cannot reach into it.
  virtual HRESULT HoldOutput(int64_t freezeAtNs, int64_t showAtNs) { return E_NOTIMPL; }
  // Beyond drawing: the picture the output shows at the first output slot at or
  // after wall time atNs, as ReadFrame gives it: the frame presented for that slot, or the
  // one still shown when the slot was held or missed (where that one was not read back,
  // the next frame presented). Waits for it; E_FAIL when none comes within a few seconds.
  // A slot whose frame is already being composed is out of reach: the next one is taken.
  // Without a frame rate the frame is composed at atNs, of the video frames due then (an
  // instant more than a second past: now).
  // Captures of the PCs of a wall asked for one instant match. Instants more than a minute
  // ahead are refused (E_INVALIDARG). shownAtNs, when given, receives the wall instant the
  // frame returned was composed for (its slot).
  virtual HRESULT ReadFrameAt(int64_t atNs, int* width, int* height, std::vector<uint8_t>* bgrx,
                              int64_t* shownAtNs = nullptr) {
    return E_NOTIMPL;
  }

  // Beyond drawing: counters of the output since Initialize, for benchmarks and
  // diagnostics.
  struct OutputStats {
    uint64_t framesComposed = 0;  // output frames composed (timed and asked for)
    uint64_t slotsMissed = 0;     // timed output frames that could not be composed in time
    int64_t composeNsTotal = 0;   // time spent composing
    int64_t composeNsMax = 0;
    // Timed output frames presented; a window presents nothing at a slot where its picture
    // would not change.
    uint64_t slotsPresented = 0;
    int64_t presentLateNsTotal = 0;  // how long after their slot instant presents ended
    int64_t presentLateNsMax = 0;
    uint64_t slotsHeld = 0;  // timed output frames a hold left as they were
  };
  virtual HRESULT GetOutputStats(OutputStats* stats) { return E_NOTIMPL; }
};

// In place of creating the wizard by class id.
std::shared_ptr<IMultiVMR9Wizard> CreateWizard();

}  // namespace graphsmith
