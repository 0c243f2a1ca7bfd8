#pragma once
// Media-contents groups (one playlist of the layout each), their media sources of every
// kind, transition effects and per-PC effect delays.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <layoutcore/RtBlockPool.h>
#include <layoutcore/RtText.h>

enum MediaSourceType : int32_t {
  MST_NONE = 0,
  MST_UNKNOWN = 1,
  MST_IMAGE = 2,
  MST_VIDEO = 3,
  MST_QUORVEL = 4,
  MST_STREAMREPEATER = 5,
  MST_INPUTSOURCE = 6,
  MST_FLASH = 7,
  MST_WEB = 8,
  MST_CONTENTSTREAM = 9,
  MST_MATRIXSWITCHER = 10,
};

// Pictures and videos.
class TlRtFileSource {
 public:
  TlRtFileSource() = default;
  virtual ~TlRtFileSource() = default;
  RT_TEXT_ACCESSORS(SetFilename, GetFilename, m_filename)
  RT_TEXT_ACCESSORS(SetFileID, GetFileID, m_fileId)
  void SetClipStart(uint32_t v) { m_clipStart = v; }
  uint32_t GetClipStart() const { return m_clipStart; }
  void SetClipEnd(uint32_t v) { m_clipEnd = v; }
  uint32_t GetClipEnd() const { return m_clipEnd; }
  void SetVolume(short v) { m_volume = v; }
  short GetVolume() const { return m_volume; }

 protected:
  TlRtFileSource(const TlRtFileSource&) = default;
  TlRtFileSource& operator=(const TlRtFileSource&) = default;

 private:
  RtInlineText<260> m_filename;
  RtText<37> m_fileId;
  uint32_t m_clipStart = 0;
  uint32_t m_clipEnd = 0;
  short m_volume = 100;
};

// Network sources.
class TlRtIPSource {
 public:
  TlRtIPSource() = default;
  virtual ~TlRtIPSource() = default;
  RT_TEXT_ACCESSORS(SetIPAddress, GetIpAddress, m_ipAddress)
  RT_TEXT_ACCESSORS(SetAddressName, GetAddressName, m_addressName)
  void SetPort(int v) { m_port = v; }
  int GetPort() const { return m_port; }

 protected:
  TlRtIPSource(const TlRtIPSource&) = default;
  TlRtIPSource& operator=(const TlRtIPSource&) = default;

 private:
  RtText<16> m_ipAddress;
  RtText<128> m_addressName;
  int m_port = 0;
};

// An input of the display itself.
class TlRtInputSource {
 public:
  TlRtInputSource() = default;
  virtual ~TlRtInputSource() = default;
  RT_TEXT_ACCESSORS(SetInputName, GetInputName, m_inputName)
  void SetTilora(bool v) { m_tilora = v; }
  bool IsTilora() const { return m_tilora; }
  void SetTiloraOnOff(bool v) { m_tiloraOn = v; }
  bool IsTiloraOn() const { return m_tiloraOn; }

 protected:
  TlRtInputSource(const TlRtInputSource&) = default;
  TlRtInputSource& operator=(const TlRtInputSource&) = default;

 private:
  RtText<128> m_inputName;
  bool m_tilora = false;    // the layout gives the wall-mode flag
  bool m_tiloraOn = false;  // and it is on
};

// Streams received over RTP.
class TlRtRtpStreamSource {
 public:
  TlRtRtpStreamSource() = default;
  virtual ~TlRtRtpStreamSource() = default;
  RT_TEXT_ACCESSORS(SetRtpStreamingProtocol, GetRtpStreamingProtocol, m_protocol)
  RT_TEXT_ACCESSORS(SetSourceURL, GetSourceURL, m_sourceUrl)
  RT_TEXT_ACCESSORS(SetRtpStreamingAddr, GetRtpStreamingAddr, m_address)
  void SetRtpStreamingPort(int v) { m_port = v; }
  int GetRtpStreamingPort() const { return m_port; }
  void SetRtpStreamingVolume(int v) { m_volume = v; }
  int GetRtpStreamingVolume() const { return m_volume; }

 protected:
  TlRtRtpStreamSource(const TlRtRtpStreamSource&) = default;
  TlRtRtpStreamSource& operator=(const TlRtRtpStreamSource&) = default;

 private:
  RtText<256> m_protocol;
  RtText<16> m_sourceUrl;
  RtText<16> m_address;
  int m_port = 0;
  int m_volume = 100;
};

// An input of the layout's matrix switcher.
class TlRtMatrixSwitcherSource {
 public:
  TlRtMatrixSwitcherSource() = default;
  virtual ~TlRtMatrixSwitcherSource() = default;
  void SetMSTilora(bool v) { m_tilora = v; }
  bool IsMSTilora() const { return m_tilora; }
  void SetMSTiloraOnOff(bool v) { m_tiloraOn = v; }
  bool IsMSTiloraOn() const { return m_tiloraOn; }
  RT_TEXT_ACCESSORS(SetMSInputName, GetMSInputName, m_inputName)
  RT_TEXT_ACCESSORS(SetMSInputId, GetMSInputId, m_inputId)
  void SetMSInputNumber(int v) { m_inputNumber = v; }
  int GetMSInputNumber() const { return m_inputNumber; }

 protected:
  TlRtMatrixSwitcherSource(const TlRtMatrixSwitcherSource&) = default;
  TlRtMatrixSwitcherSource& operator=(const TlRtMatrixSwitcherSource&) = default;

 private:
  bool m_tilora = false;
  bool m_tiloraOn = false;
  RtString m_inputName;
  RtString m_inputId;
  int m_inputNumber = 1;
};

class TlRtMediaEffect {
 public:
  TlRtMediaEffect() = default;
  virtual ~TlRtMediaEffect() = default;
  // A plain record: the effect runners keep copies of their own.
  TlRtMediaEffect(const TlRtMediaEffect&) = default;
  TlRtMediaEffect& operator=(const TlRtMediaEffect&) = default;
  TlRtMediaEffect(TlRtMediaEffect&&) = default;
  TlRtMediaEffect& operator=(TlRtMediaEffect&&) = default;

  // The renderer's effect identifier ("Qel_Fx_Push2::PushMe").
  RT_TEXT_ACCESSORS(SetName, GetName, m_name)
  RT_TEXT_ACCESSORS(SetOption, GetOption, m_option)
  // "L2R", "R2L", "T2B", "B2T" or "NONE".
  RT_TEXT_ACCESSORS(SetDelayDirection, GetDelayDirection, m_delayDirection)
  void SetDuration(uint32_t ms) { m_duration = ms; }
  uint32_t GetDuration() const { return m_duration; }
  void SetDiv(int v) { m_div = v; }
  int GetDiv() const { return m_div; }

  bool CloneFrom(const TlRtMediaEffect& other);

 private:
  RtInlineText<260> m_name;
  RtText<260> m_option;
  RtText<260> m_delayDirection;
  uint32_t m_duration = 0;
  int m_div = 0;
};

// One entry of a source's effect-delay table: the PC (VmID) that starts its transition
// later, for which direction, by how many milliseconds.
struct EffectDependency {
  RtText<260> direction;
  RtText<260> vmid;
  int delay = 0;
};
// A source's effect-delay table: room for the usual few comes from the pool.
inline constexpr size_t kUsualEffectDependencies = 4;
using EffectDependencyList =
    std::vector<EffectDependency, RtPoolAllocator<EffectDependency, kUsualEffectDependencies>>;

class TlRtMediaSource : public TlRtFileSource,
                        public TlRtIPSource,
                        public TlRtInputSource,
                        public TlRtRtpStreamSource,
                        public TlRtMatrixSwitcherSource {
 public:
  // Room of the effect-delay table; one entry per PC of the wall at most.
  static constexpr int kMaxEffectDependencies = 256;

  TlRtMediaSource() = default;
  ~TlRtMediaSource() override = default;
  TlRtMediaSource(const TlRtMediaSource&) = delete;
  TlRtMediaSource& operator=(const TlRtMediaSource&) = delete;
  RT_POOLED_CLASS(TlRtMediaSource)

  // The layout's type text, matched exactly; unknown or empty gives MST_UNKNOWN and false.
  bool SetType(std::string_view text);
  MediaSourceType GetType() const { return m_type; }
  // The source keeps the effect (a null one removes it); one it replaces is gone.
  void SetInEffect(std::unique_ptr<TlRtMediaEffect> effect) { Keep(m_inEffect, std::move(effect)); }
  TlRtMediaEffect* GetInEffect() const { return m_inEffect ? &*m_inEffect : nullptr; }
  void SetOutEffect(std::unique_ptr<TlRtMediaEffect> effect) { Keep(m_outEffect, std::move(effect)); }
  TlRtMediaEffect* GetOutEffect() const { return m_outEffect ? &*m_outEffect : nullptr; }
  // A new effect made in the source itself (replacing any), for a reader to fill in.
  TlRtMediaEffect& MakeInEffect() { return m_inEffect.emplace(); }
  TlRtMediaEffect& MakeOutEffect() { return m_outEffect.emplace(); }
  void SetIndex(short v) { m_index = v; }
  int GetIndex() const { return m_index; }
  void SetRenderingID(uint32_t v) { m_renderingId = v; }
  uint32_t GetRenderingID() const { return m_renderingId; }
  void SetStartTime(uint32_t ms) { m_startTime = ms; }
  uint32_t GetStartTime() const { return m_startTime; }
  void SetDuration(uint32_t ms) { m_duration = ms; }
  uint32_t GetDuration() const { return m_duration; }
  RT_TEXT_ACCESSORS(SetName, GetName, m_name)
  RT_TEXT_ACCESSORS(SetTypeGUID, GetTypeGUID, m_typeGuid)

  int GetEffectDependencyCount() const { return static_cast<int>(m_dependencies.size()); }
  // False for an empty direction or VmID, or when the table is full.
  bool AddEffectDependency(std::string_view direction, std::string_view vmid, int delay);
  // The delay of the first entry for this VmID and direction (both without regard to
  // case); false and delay untouched when none.
  bool GetEffectDependency(std::string_view vmid, std::string_view direction, int& delay) const;
  const EffectDependencyList& EffectDependencies() const { return m_dependencies; }

  void SetFlagAltImgLoaded(bool v) { m_altImgLoaded = v; }
  bool IsAltImgLoaded() const { return m_altImgLoaded; }
  void SetAltImgRenderingID(uint32_t v) { m_altImgRenderingId = v; }
  uint32_t GetAltImgRenderingID() const { return m_altImgRenderingId; }
  void SetFlagMedLoaded(bool v) { m_medLoaded = v; }
  bool IsMedLoaded() const { return m_medLoaded; }
  void SetLoadFailedTick(uint32_t v) { m_loadFailedTick = v; }
  uint32_t GetLoadFailedTick() const { return m_loadFailedTick; }
  // Seconds since 1970.
  void SetMediaStartTime(int64_t t) { m_mediaStartTime = t; }
  int64_t GetMediaStartTime() const { return m_mediaStartTime; }

  // A deep copy of everything but the host's media start time.
  bool CloneFrom(const TlRtMediaSource& other);

 private:
  static void Keep(std::optional<TlRtMediaEffect>& slot, std::unique_ptr<TlRtMediaEffect> e) {
    if (e)
      slot.emplace(std::move(*e));
    else
      slot.reset();
  }

  MediaSourceType m_type = MST_NONE;
  // Kept in the source rather than each in an allocation of its own; the getters hand out
  // pointers into it (const getters, non-const effects, as the host uses them).
  mutable std::optional<TlRtMediaEffect> m_inEffect;
  mutable std::optional<TlRtMediaEffect> m_outEffect;
  int m_index = 0;
  uint32_t m_renderingId = 0;
  uint32_t m_startTime = 0;
  uint32_t m_duration = 0;
  RtText<260> m_name;
  RtInlineText<37> m_typeGuid;
  EffectDependencyList m_dependencies;
  bool m_altImgLoaded = false;
  uint32_t m_altImgRenderingId = 0;
  bool m_medLoaded = false;
  uint32_t m_loadFailedTick = 0;
  int64_t m_mediaStartTime = 0;
};

// The group's rectangle in wall pixels.
struct _MediaContentsResolution {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const _MediaContentsResolution&) const = default;
};

class TlRtMediaContents {
 public:
  TlRtMediaContents() = default;
  virtual ~TlRtMediaContents();
  TlRtMediaContents(const TlRtMediaContents&) = delete;
  TlRtMediaContents& operator=(const TlRtMediaContents&) = delete;
  RT_POOLED_CLASS(TlRtMediaContents)

  void SetMediaContentsID(short id) { m_id = id; }
  short GetMediaContentsID() const { return m_id; }
  RT_TEXT_ACCESSORS(SetName, GetName, m_name)
  // The number of sources the layout declares for the group; a reader may keep fewer.
  void SetSize(short v) { m_size = v; }
  short GetDeclaredSize() const { return m_size; }
  // The number of sources held, which the host steps through.
  short GetSize() const { return GetMediaSourceCount(); }
  // False (and one debug line) for a width or height below 1.
  bool SetResolution(int x, int y, int width, int height);
  _MediaContentsResolution GetResolution() const { return m_resolution; }
  void SetScreenCount(int v) { m_screenCount = v; }
  int GetScreenCount() const { return m_screenCount; }

  // Sources are guarded by the host's media-sources lock, always taken, whatever the
  // content's use-locks flag. A host that works on a source it looked up holds it with
  // this pair (each Enter with its Leave on the same thread; Enter always reports true).
  // It is the last lock in the order: the host's current-content lock, scenes, media
  // contents, media sources; nothing else is taken while it is held.
  bool EnterMedSrcsCS() const;
  void LeaveMedSrcsCS() const;

  bool AddMediaSource(std::unique_ptr<TlRtMediaSource> source);
  // AddMediaSource for each in order, under one taking of the lock; sources is left empty.
  void AddMediaSources(std::vector<std::unique_ptr<TlRtMediaSource>>& sources);
  TlRtMediaSource* GetMediaSource(short index) const;
  short GetMediaSourceCount() const;
  short SetCurrentSourcePosition(short pos);
  short GetCurrentSourcePosition() const { return m_current.load(); }
  TlRtMediaSource* GetCurrentMediaSource() const;

  bool CloneFrom(const TlRtMediaContents& other);

 private:
  short m_id = -1;
  RtText<260> m_name;
  short m_size = 0;
  std::vector<std::unique_ptr<TlRtMediaSource>> m_sources;
  std::atomic<short> m_current{-1};
  _MediaContentsResolution m_resolution;
  int m_screenCount = 0;
};
