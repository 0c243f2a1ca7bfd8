/*
 * Gives the player back what it played before a restart, unless something newer reaches it first.
 * Start reads the remembered layout and text layout and starts a thread; Run waits there for the
 * player's window, sends the layout, waits for it to be reported playing and then sends the text
 * layout. The player's command count, taken at the start, is compared before each send, so a newer
 * command ends the hand-over. Stop wakes the pauses and joins the thread.
 */
#include "PlayHandOver.h"

#include <chrono>

#include <platform/Time.h>
#include <platform/WindowBus.h>
#include <settingstore/CConfigManager.h>

#include "AgentLog.h"
#include "PlayerControl.h"

namespace {

constexpr const char* kHandOverSource = ".\\PlayHandOver";
// The first scene: the player counts from 0, the control from 1.
constexpr int16_t kFirstScene = 1;

#define HO_LOG(level, fn, fmt, ...) AGENT_LOG(level, kHandOverSource, fn, fmt __VA_OPT__(, ) __VA_ARGS__)

}  // namespace

PlayHandOver::Remembered PlayHandOver::ReadRemembered() {
  Remembered r;
  std::lock_guard<std::mutex> g(AgentConfigFileLock());
  CConfigManager cm;
  if (!OpenAgentConfigFile(cm)) return r;
  cm.Read("player", "vmid", r.vmid);
  cm.Read("latestcontent", "id", r.contentId);
  cm.Read("latestcontent", "filename", r.contentFile);
  cm.Read("latestmessage", "id", r.textId);
  cm.Read("latestmessage", "filename", r.textFile);
  cm.Close();
  return r;
}

PlayHandOver::PlayHandOver(PlayerControl* player, std::function<AgentPlayState()> playState)
    : m_player(player), m_playState(std::move(playState)) {}

PlayHandOver::~PlayHandOver() { Stop(); }

void PlayHandOver::Start(std::string_view vmid) {
  const char* fn = "PlayHandOver::Start";
  if (m_player == nullptr || m_thread.joinable()) return;
  // Counted before the file is read: a command given from here on is newer than the file.
  const uint64_t given = m_player->Given();
  Remembered r = ReadRemembered();
  // The VmID in the file wins; the caller's is only a fallback.
  if (r.vmid.empty()) r.vmid = std::string(vmid);
  if (!r.HasLayout() && !r.HasText()) {
    HO_LOG(LDLOG_LEVEL_INFO, fn, "Nothing played before: the player waits for the server\n");
    return;
  }
  HO_LOG(LDLOG_LEVEL_INFO, fn, "Played before: layout [%s\\%s], text layout [%s\\%s]\n", r.contentId.c_str(),
         r.contentFile.c_str(), r.textId.c_str(), r.textFile.c_str());
  {
    // Clears the flag a former Stop left set, before the thread exists; otherwise its first Pause
    // would end the new run at once.
    std::lock_guard<std::mutex> g(m_lock);
    m_stop = false;
  }
  m_thread = std::thread([this, r = std::move(r), given] { Run(r, given); });
}

// The flag is set under the lock so that a Pause between its check and its sleep cannot miss the
// wake-up. A second call finds no joinable thread and does nothing more.
void PlayHandOver::Stop() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

// True after the full time, false as soon as a stop is asked for.
bool PlayHandOver::Pause(int ms) {
  std::unique_lock<std::mutex> g(m_lock);
  return !m_wake.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_stop; });
}

bool PlayHandOver::WaitForPlayer(uint64_t given) {
  const char* fn = "PlayHandOver::WaitForPlayer";
  bool said = false;
  while (true) {
    // Checked in every round and before the window, because a command can arrive during the wait,
    // which has no time limit of its own.
    if (m_player->Given() != given) {
      HO_LOG(LDLOG_LEVEL_INFO, fn, "The player was given a command first: nothing is handed over\n");
      return false;
    }
    if (plat::FindWindow(kPlayerRequestWindowTitle) != 0) return true;
    if (!said) HO_LOG(LDLOG_LEVEL_INFO, fn, "Waiting for the player's window [%s]\n", kPlayerRequestWindowTitle);
    said = true;
    if (!Pause(kWindowPauseMs)) return false;
  }
}

void PlayHandOver::Run(Remembered r, uint64_t given) {
  const char* fn = "PlayHandOver::Run";
  if (!WaitForPlayer(given)) return;
  uint64_t sentAt = 0;
  if (r.HasLayout()) {
    // Taken before the send, so that a record the player writes in answer cannot look older than
    // the hand-over.
    sentAt = plat::LocalFileTimeNow();
    if (!m_player->PlayUnlessGivenSince(given, r.vmid, r.contentId, r.contentFile, kFirstScene)) {
      HO_LOG(LDLOG_LEVEL_ERROR, fn, "Layout not handed over [%s][%s\\%s]: refused, or a newer command came first\n",
             r.vmid.c_str(), r.contentId.c_str(), r.contentFile.c_str());
      return;
    }
    HO_LOG(LDLOG_LEVEL_INFO, fn, "Handed the player the layout it played before [%s\\%s]\n", r.contentId.c_str(),
           r.contentFile.c_str());
    // Steps past the hand-over just made: with given at 4, the text layout is compared against 5,
    // so only a further command holds it back.
    ++given;
  }
  if (!r.HasText()) return;
  if (r.HasLayout()) {
    // A record the player wrote before the restart names the old layout too: only one
    // written after the hand-over counts.
    bool playing = false;
    // Bounded wait: only the pauses are counted, and when they reach kTextWaitMs the text layout
    // is sent anyway.
    for (int waited = 0; waited < kTextWaitMs && !playing; waited += kPlayStatePauseMs) {
      if (!Pause(kPlayStatePauseMs)) return;
      AgentPlayState s = m_playState ? m_playState() : AgentPlayState{};
      playing = s.Written() >= sentAt && s.ContentId() != kIdleContentId && !s.ContentId().empty();
    }
    if (!playing) HO_LOG(LDLOG_LEVEL_INFO, fn, "The player does not report the layout playing: text layout given now\n");
  }
  if (!m_player->PlayUnlessGivenSince(given, r.vmid, r.textId, r.textFile, kFirstScene)) {
    HO_LOG(LDLOG_LEVEL_INFO, fn, "Text layout not handed over [%s\\%s]: refused, or a newer command came first\n",
           r.textId.c_str(), r.textFile.c_str());
    return;
  }
  HO_LOG(LDLOG_LEVEL_INFO, fn, "Handed the player the text layout it played before [%s\\%s]\n", r.textId.c_str(),
         r.textFile.c_str());
}
