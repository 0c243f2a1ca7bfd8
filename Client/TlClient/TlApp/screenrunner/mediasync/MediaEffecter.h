#pragma once
// Effects of a loaded source, run on a thread of their own so that a fade never blocks
// the media sync: "Fade In", "Fade Out" and "Qel_Fx_FlyOn::Dissolve" are faded here
// through the source's alpha; every other name is started in the compositor.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <launchpad/PollService.h>
#include <launchpad/PollThread.h>
#include <layoutcore/TlRtMediaContents.h>
#include <platform/Event.h>

namespace graphsmith {
class MediaBuilder;
}

namespace mediasync {

class MediaEffecter final : public PollService {
 public:
  static constexpr long kStartWaitMs = 3000;

  MediaEffecter() = default;
  ~MediaEffecter();
  MediaEffecter(const MediaEffecter&) = delete;
  MediaEffecter& operator=(const MediaEffecter&) = delete;

  bool Setup(const TlRtMediaEffect* in, const TlRtMediaEffect* out, graphsmith::MediaBuilder* builder);
  void SetRenderingID(uint32_t id) { m_nRenderingID = id; }
  uint32_t GetRenderingID() const { return m_nRenderingID; }
  // Asks for one run of the in (1) or out (2) effect; waits up to 3 s for it to begin.
  void RunEffect(int kind);
  uint32_t PollHandler() override;

  bool IsRunning() const { return m_bRunning.load(); }
  bool IsOutPending() const { return m_bOutPending.load(); }
  bool HasOutEffect() const { return m_pOut != nullptr; }
  // The out effect's duration (ms); the media sync may shorten it to the time left.
  uint32_t GetOutDuration();
  void ShortenOutEffect(uint32_t ms);
  // Ends a fade at its next step and waits up to 3 s for the run to end.
  void Abort();

 private:
  bool RunIn();   // true when it faded
  bool RunOut();  // true when it faded
  static bool Faded(const std::string& name, bool in);
  void Redraw();

  uint32_t m_nRenderingID = 0;
  std::unique_ptr<TlRtMediaEffect> m_pIn;
  std::unique_ptr<TlRtMediaEffect> m_pOut;
  std::unique_ptr<PollThread> m_pThread;
  std::atomic<bool> m_bInPending{true};
  std::atomic<bool> m_bOutPending{true};
  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bAbort{false};
  std::atomic<int> m_nKind{0};
  graphsmith::MediaBuilder* m_pBuilder = nullptr;
  plat::Event m_started{true, false};
  plat::Event m_finished{true, false};
  std::mutex m_lock;  // held for each run; the out effect's duration
  uint32_t m_nSavedOutDuration = 0;
};

class EffecterManager {
 public:
  ~EffecterManager();
  int Add(std::unique_ptr<MediaEffecter> e);
  MediaEffecter* Find(uint32_t id);
  bool Remove(uint32_t id);
  void Clear();
  void Close() { m_bClosed.store(true); }
  int Count();

 private:
  std::mutex m_lock;
  std::list<std::unique_ptr<MediaEffecter>> m_list;
  std::atomic<bool> m_bClosed{false};
};

}  // namespace mediasync
