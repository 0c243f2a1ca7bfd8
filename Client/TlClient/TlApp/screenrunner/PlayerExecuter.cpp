/*
 * Takes the player's queued requests on a poll thread and turns each one into a command that a
 * worker runs. PollHandler pops the requests and Handle switches on the type: it checks or waits
 * for the locator, adjusts the state kept between requests and has the command factory build the
 * work, which RunCommand gives to the pool. When no worker is free, that one command is parked and
 * retried at the next poll, and only heartbeats pass it meanwhile. The paths and the window,
 * locator and factory pointers are shared with the setters under m_lock; the digests, overlay
 * flags and parked command are used without it by the handler.
 */
#include "PlayerExecuter.h"

#include <openssl/evp.h>
#include <strings.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <ITlQueue.h>
#include <platform/DebugOut.h>
#include <platform/IniFile.h>
#include <platform/LdLog.h>
#include <platform/Paths.h>

#include "PlayerCommands.h"
#include "PlayerQueue.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kExecuterSource = "screenrunner";
constexpr const char* kPollFn = "PlayerExecuter::PollHandler";

#define EXEC_LOG(fmt, ...) plat::LdLogWriter::Printf(kExecuterSource, __LINE__, 5, fmt, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Gives the log name of a request type, or null for a code without one, in which case Handle
// writes no name line. The name is used for logging only; the dispatch goes by the number.
const char* IpcName(uint32_t code) {
  switch (code) {
    case 3924: return "DT_KSGN2KTLR_LAYOUT_CONF_START";
    case 3925: return "DT_KSGN2KTLR_LAYOUT_CONF_DISP_ID_START";
    case 3926: return "DT_KSGN2KTLR_LAYOUT_CONF_DISP_ID_STOP";
    case 3927: return "DT_KSGN2KTLR_LAYOUT_CONF_SET_LAYOUT";
    case 3928: return "DT_KSGN2KTLR_LAYOUT_CONF_SET_TLL";
    case 3929: return "DT_KSGN2KTLR_LAYOUT_CONF_FINISH_LAYOUT";
    case 3930: return "DT_KSGN2KTLR_LAYOUT_CONF_FINISH_TLL";
    case 3944: return "DT_KSGN2KTLR_PUBLISH_IDLE_CONTENT";
    case 3945: return "DT_KSGN2KTLR_SCHEDULE_PUBLISH_TLL";
    case 3946: return "DT_KSGN2KTLR_SCHEDULE_PUBLISH_MEDIA";
    case 3947: return "DT_KSGN2KTLR_SCHEDULE_PUBLISH_MSG";
    case 3948: return "DT_KSGN2KTLR_SCHEDULE_PUBLISH_PLAYLIST";
    case 3958: return "DT_KSGN2KTLR_PAUSE_SCREEN";
    default: return nullptr;
  }
}

}  // namespace

// MD5 of the body, 16 bytes, used to recognize a repeated publish. A null pointer is accepted only
// with length 0, so an empty body still has a digest and two empty bodies compare equal. On
// failure the caller's digest is left as it was.
bool ComputeBodyDigest(const uint8_t* data, size_t length, BodyDigest* digest) {
  if (digest == nullptr || (data == nullptr && length > 0)) return false;
  unsigned int n = 0;
  unsigned char out[EVP_MAX_MD_SIZE];
  if (EVP_Digest(data, length, out, &n, EVP_md5(), nullptr) != 1 || n != 16) return false;
  std::copy(out, out + 16, digest->begin());
  return true;
}

PlayerExecuter::PlayerExecuter() = default;

PlayerExecuter::~PlayerExecuter() { Stop(); }

// Both pools are created before the poll thread, because the handler may run as soon as that
// thread starts and hands work to them. A false return can leave the parts made so far in place;
// Stop, which the destructor also calls, releases them.
bool PlayerExecuter::Start(ITlQueue* queue) {
  if (queue == nullptr) return false;
  m_queue = queue;
  m_pool = std::make_unique<ThreadInvoker>();
  if (m_pool->Create(kWorkers) <= 0) return false;
  m_replyPool = std::make_unique<ThreadInvoker>();
  if (m_replyPool->Create(kReplyWorkers) <= 0) return false;
  m_poll = std::make_unique<PollThread>();
  if (!m_poll->Start(this)) return false;
  m_poll->SetPollingTime(kPollMs);
  return true;
}

// The poll thread is stopped first, since its handler uses the pools, the locator and the parked
// command. Only then are the pools taken down, and a command still parked is dropped without
// running. Each part is checked for null, so a second call, or one after a failed Start, does no
// harm.
void PlayerExecuter::Stop() {
  if (m_poll) {
    m_poll->Stop();
    m_poll.reset();
  }
  SetLayoutLocator(nullptr);
  if (m_pool) {
    m_pool->StopThreads();
    m_pool.reset();
  }
  if (m_replyPool) {
    m_replyPool->StopThreads();
    m_replyPool.reset();
  }
  m_pending.reset();
  m_hasPending = false;
}

void PlayerExecuter::SetMainWindow(IPlayerWindow* window) {
  std::lock_guard<std::mutex> g(m_lock);
  m_window = window;
}
void PlayerExecuter::SetLayoutLocator(ILayoutLocator* locator) {
  std::lock_guard<std::mutex> g(m_lock);
  m_locator = locator;
}
void PlayerExecuter::SetCommands(IPlayerCommands* commands) {
  std::lock_guard<std::mutex> g(m_lock);
  m_commands = commands;
}
void PlayerExecuter::SetSceneSyncReset(std::function<void()> reset) {
  std::lock_guard<std::mutex> g(m_lock);
  m_sceneSyncReset = std::move(reset);
}
// The callback is copied under the lock and called after it is released: m_lock is not recursive,
// so a callback that came back into one of the setters would otherwise deadlock. The locator's
// elapsed time is reset even when no callback is set.
void PlayerExecuter::ResetSceneSync(ILayoutLocator* locator) {
  std::function<void()> reset;
  {
    std::lock_guard<std::mutex> g(m_lock);
    reset = m_sceneSyncReset;
  }
  if (reset) reset();
  if (locator != nullptr) locator->ResetSceneSyncElapsed();
}
// Paths of five characters or fewer are refused and the old value stays: "a.wmv" (5) fails,
// "ab.wmv" (6) is taken. SetConfigFolder has the same limit.
bool PlayerExecuter::SetDefaultContentsPath(std::string_view path) {
  if (path.size() <= 5) return false;
  std::lock_guard<std::mutex> g(m_lock);
  m_idlePath = path;
  return true;
}
bool PlayerExecuter::SetConfigFolder(std::string_view folder) {
  if (folder.size() <= 5) return false;
  std::lock_guard<std::mutex> g(m_lock);
  m_configFolder = folder;
  return true;
}
// The three values are replaced together under one lock, or not at all when one is empty, so
// Handle cannot copy a new folder with an old template id.
bool PlayerExecuter::SetTemplatePaths(std::string_view layoutFolder, std::string_view templateName,
                                      std::string_view templateId) {
  if (layoutFolder.empty() || templateName.empty() || templateId.empty()) return false;
  std::lock_guard<std::mutex> g(m_lock);
  m_layoutFolder = layoutFolder;
  m_templateName = templateName;
  m_templateId = templateId;
  return true;
}

// Reads the flag that mirrors m_pending, so a caller need not touch the pointer itself, which the
// poll thread changes without a lock.
bool PlayerExecuter::HasPendingCommand() const { return m_hasPending.load(); }

// Forgets the last publish of each kind, so that the same content sent again counts as new. Handle
// calls it for requests that put something else on screen or change the configuration.
void PlayerExecuter::ClearDigests() {
  m_layoutDigest.fill(0);
  m_mediaDigest.fill(0);
  m_playlistDigest.fill(0);
}

// Compares the body with the last one of the same kind and remembers it when it differs. A type
// without a digest, or a digest that cannot be computed, counts as not duplicated, so the publish
// goes ahead.
bool PlayerExecuter::IsDuplicated(const uint8_t* body, size_t length, uint32_t messageType) {
  BodyDigest d{};
  if (!ComputeBodyDigest(body, length, &d)) return false;
  BodyDigest* mine = nullptr;
  const char* kind = "";
  switch (messageType) {
    case DT_KSGN2KTLR_SCHEDULE_PUBLISH_TLL: mine = &m_layoutDigest; kind = "Layout"; break;
    case DT_KSGN2KTLR_SCHEDULE_PUBLISH_MEDIA: mine = &m_mediaDigest; kind = "Media"; break;
    case DT_KSGN2KTLR_SCHEDULE_PUBLISH_PLAYLIST: mine = &m_playlistDigest; kind = "Playlist"; break;
    default: return false;
  }
  bool dup = *mine == d;
  if (!dup) *mine = d;
  // Only the latest kind keeps its digest. Layout A, then media B, then layout A again: B cleared
  // the layout digest, so the second A is new and plays. Layout A twice in a row is a duplicate.
  for (BodyDigest* other : {&m_layoutDigest, &m_mediaDigest, &m_playlistDigest})
    if (other != mine) other->fill(0);
  plat::DebugPrintf(" ~~PLAYER~~ %s %s publish\n", dup ? "Duplicated" : "New", kind);
  return dup;
}

// Reads the idle content path again from Configuration.ini and returns true only when it differs
// from the current one, ignoring case. The folder is copied first so that the file is read without
// holding m_lock.
bool PlayerExecuter::CheckIdleContents() {
  std::string folder;
  {
    std::lock_guard<std::mutex> g(m_lock);
    folder = m_configFolder;
  }
  std::string value;
  plat::IniFile ini;
  fs::path dir = plat::MapWindowsPath(folder);
  std::optional<fs::path> file = plat::FindNoCase(dir, "Configuration.ini");
  if (file && ini.Load(*file)) value = ini.Get("Play", "DefaultContentsPath", "");
  // A missing file, a missing key, an empty value and the word NULL in any case all lead to the
  // installed default. The screen shape picks it: 1080x1920 gets the vertical clip, 1920x1080 and
  // a square screen the horizontal one.
  if (value.empty() || strcasecmp(value.c_str(), "NULL") == 0)
    value = (plat::InstallDir() / "DefaultContents" /
             (m_screenWidth < m_screenHeight ? "Intro_Cube_Verti_Ostrel.wmv" : "Intro_Cube_Hori_Ostrel.wmv"))
                .string();
  std::lock_guard<std::mutex> g(m_lock);
  if (strcasecmp(value.c_str(), m_idlePath.c_str()) == 0) return false;
  m_idlePath = value;
  return true;
}

// Waits on the poll thread until the locator is free. With tries = 5 there are at most five sleeps
// of m_busyWaitMs and a sixth, final check after the last one. busyLine is a format string that
// must take exactly one integer, the source line.
bool PlayerExecuter::WaitForLocator(ILayoutLocator* locator, int tries, const char* busyLine) {
  for (int i = 0; i < tries; ++i) {
    if (!locator->IsBusy()) return true;
    plat::LdLogWriter::Printf(kExecuterSource, __LINE__, 5, busyLine, __LINE__);
    std::this_thread::sleep_for(std::chrono::milliseconds(m_busyWaitMs));
    // A shutdown ends the wait early and counts as not free, so the caller gives the request up
    // instead of using up the remaining tries.
    if (m_poll && m_poll->IsStopping()) return false;
    // The wait holds every request behind it, but not the agent's heartbeats.
    AnswerHeartbeats();
  }
  return !locator->IsBusy();
}

// Takes down the identify number and the test pattern when a layout configuration ends, each only
// if its flag says it was put up. The flag is lowered before the call, so a failure is logged once
// and not tried again.
void PlayerExecuter::ClearOverlays(ILayoutLocator* locator) {
  if (m_identifyNumberShown) {
    m_identifyNumberShown = false;
    if (!locator->HideIdentifyNumber())
      plat::LdLogWriter::Printf(kExecuterSource, __LINE__, 5, "%s()-#%d: Failed to hide identifying number\n", kPollFn, __LINE__);
  }
  if (m_patternShown) {
    m_patternShown = false;
    if (!locator->StopPatternImage())
      plat::LdLogWriter::Printf(kExecuterSource, __LINE__, 5, "%s()-#%d: Failed to stop pattern image displaying\n", kPollFn,
                                __LINE__);
  }
}

// Hands the command to a worker. A null command counts as done, which covers a missing factory and
// a type the factory does not build. False means the command was parked in m_pending. There is a
// single slot, so no further command may be passed in until it is empty; PollHandler keeps to this
// by letting only heartbeats through while it is filled.
bool PlayerExecuter::RunCommand(std::unique_ptr<ServiceObject> command) {
  if (!command) return true;
  if (m_pool && m_pool->RunThread(command)) return true;
  // Every worker is busy: the command waits for the next poll instead of being lost.
  TL_DBG("no free worker; the command runs at the next poll\n");
  m_pending = std::move(command);
  m_hasPending = true;
  return false;
}

// Tries the reply pool first and falls back to the main pool, so long commands that occupy the
// main workers do not delay the answer. A reply that finds no worker is logged and dropped, never
// parked, as it would take the slot of a real command.
void PlayerExecuter::RunHeartbeatReply() {
  std::unique_ptr<ServiceObject> reply = std::make_unique<PlayerHeartbeatReq>();
  if (m_replyPool && m_replyPool->RunThread(reply)) return;
  if (m_pool && m_pool->RunThread(reply)) return;
  plat::LdLogWriter::Printf(kExecuterSource, __LINE__, 5, "%s()-#%d: no free worker: heartbeat not answered\n", kPollFn,
                            __LINE__);
}

// Picks the heartbeats out of the queue and leaves the other requests in it. This needs PopIf of
// PlayerQueue; with another queue type nothing is taken here and heartbeats wait their turn.
void PlayerExecuter::AnswerHeartbeats() {
  auto* lanes = dynamic_cast<PlayerQueue*>(m_queue);
  if (lanes == nullptr) return;
  while (lanes->PopIf([](const PlayerObject& r) { return r.GetMessageType() == 0x5001; })) RunHeartbeatReply();
}

// Returns 0, or -1 as unsigned when a command is still parked at the end of the round.
uint32_t PlayerExecuter::PollHandler() {
  // A command that found no free worker waits at the head; meanwhile only heartbeats,
  // which have workers of their own, go on.
  bool blocked = false;
  // The parked command is older than everything in the queue, so it is retried before anything is
  // popped; this keeps the commands in order.
  if (m_pending) {
    if (m_pool && m_pool->RunThread(m_pending)) {
      m_pending.reset();
      m_hasPending = false;
    } else {
      blocked = true;
    }
  }
  if (m_queue == nullptr) return blocked ? static_cast<uint32_t>(-1) : 0;
  auto* lanes = dynamic_cast<PlayerQueue*>(m_queue);
  // Everything that waits is due: a burst is handled now, not one request a poll.
  for (int i = 0; i < kMaxPerPoll; ++i) {
    // Checked before each pop, so a stop leaves the remaining requests in the queue instead of
    // working through the burst.
    if (m_poll && m_poll->IsStopping()) break;
    std::unique_ptr<ITlObject> item;
    if (!blocked)
      item = m_queue->Pop();
    else if (lanes != nullptr)
      item = lanes->PopIf([](const PlayerObject& r) { return r.GetMessageType() == 0x5001; });
    if (!item) break;
    auto* request = dynamic_cast<PlayerObject*>(item.get());
    // An item that is not a player request is discarded, and the round goes on with the next one.
    if (request == nullptr) continue;
    uint32_t type = request->GetMessageType();
    // Only requests from the network grow stale, counted from their arrival and not from this
    // poll, so time spent in the queue is included. The others get the largest time point, which
    // never passes.
    const auto staleAfter = request->GetRoad() == PlayerObject::Road::Network
                                ? request->GetArrival() + PlayerQueue::kNetworkMaxWait
                                : std::chrono::steady_clock::time_point::max();
    Handle(type, request->TakePayload(), staleAfter);
    // Handle may just have parked a command. From here on this round takes heartbeats only, or
    // ends if the queue cannot pick them out.
    if (m_pending) blocked = true;
  }
  return blocked ? static_cast<uint32_t>(-1) : 0;
}

// Runs on the poll thread, so whatever it waits for holds up the requests behind it. Slow work
// belongs in the command that build() makes; only checks, flags and short calls are done here.
void PlayerExecuter::Handle(uint32_t type, std::unique_ptr<PlayerPayload> payload,
                            std::chrono::steady_clock::time_point staleAfter) {
  ILayoutLocator* locator;
  IPlayerWindow* window;
  IPlayerCommands* commands;
  CommandRequest req;
  {
    // One copy under the lock gives the whole request a consistent set of pointers and paths, and
    // lets the locator and window be called without holding it. A setter called meanwhile takes
    // effect with the next request.
    std::lock_guard<std::mutex> g(m_lock);
    locator = m_locator;
    window = m_window;
    commands = m_commands;
    req.idlePath = m_idlePath;
    req.layoutFolder = m_layoutFolder;
    req.templateId = m_templateId;
    req.templateName = m_templateName;
  }
  req.type = type;
  req.staleAfter = staleAfter;
  req.locator = locator;
  req.window = window;
  const char* busy = "PlayerExecuter::PollHandler()-#%d: Layout Locator is busy.\n";
  const char* noLocator = "PlayerExecuter::PollHandler()-#%d: No Layout Locator.\n";
  auto log = [](const char* fmt) { plat::LdLogWriter::Printf(kExecuterSource, __LINE__, 5, fmt, __LINE__); };
  if (const char* name = IpcName(type); name != nullptr && type != 3931 && type != 3932 && type != 3933 &&
                                        type != 3934 && type != 3949 && type != 3952)
    plat::LdLogWriter::Printf(kExecuterSource, __LINE__, 5, "%s()-#%d: %s\n", kPollFn, __LINE__, name);
  // Moves the payload into the request, so each case may call it once, and whatever a case reads
  // from the payload or sets in req must come before it.
  auto build = [&]() -> std::unique_ptr<ServiceObject> {
    req.payload = std::move(payload);
    return commands != nullptr ? commands->MakeCommand(req) : nullptr;
  };

  switch (type) {
    case DT_KSGN2KTLR_LAYOUT_CONF_START:
      if (locator == nullptr) {
        log(noLocator);
      } else if (locator->IsBusy()) {
        log(busy);
      } else if (locator->StopPlayingContents()) {
        plat::LdLogWriter::Printf(kExecuterSource, __LINE__, 5, "%s()-#%d: Contents Stopped\n", kPollFn, __LINE__);
      } else {
        plat::LdLogWriter::Printf(kExecuterSource, __LINE__, 5, "%s()-#%d: Failed to stop contents\n", kPollFn, __LINE__);
      }
      // The folder and template id are kept as they were at the start of the configuration. Finish
      // and cancel put them into their request again, so they refer to the same template even if
      // SetTemplatePaths was called in between.
      m_savedLayoutFolder = req.layoutFolder;
      m_savedTemplateId = req.templateId;
      m_backupName = req.templateName + ".BAK";
      // The command is built even when the locator was missing, busy or failed to stop; those
      // cases are only logged.
      RunCommand(build());
      return;
    case DT_KSGN2KTLR_LAYOUT_CONF_DISP_ID_START:
      if (locator == nullptr) return log(noLocator);
      if (!WaitForLocator(locator, 10,
                          "PlayerExecuter::PollHandler()-#%d: Layout Locator is busy(DT_KSGN2KTLR_LAYOUT_CONF_DISP_ID_START).\n"))
        return log("PlayerExecuter::PollHandler()-#%d: Can't Show Identify Number..\n");
      log("PlayerExecuter::PollHandler()-#%d: Show Identify Number..\n");
      // Raised before the command has run, so that a finish or cancel arriving next already knows
      // there is a number to hide.
      m_identifyNumberShown = true;
      req.on = true;
      RunCommand(build());
      return;
    case DT_KSGN2KTLR_LAYOUT_CONF_DISP_ID_STOP:
      if (locator == nullptr) return log(noLocator);
      log("PlayerExecuter::PollHandler()-#%d: Show Identify Number..\n");
      // A busy locator drops the request with the flag still raised, so ClearOverlays can hide the
      // number later.
      if (locator->IsBusy()) return log(busy);
      m_identifyNumberShown = false;
      req.on = false;
      RunCommand(build());
      return;
    case DT_KSGN2KTLR_LAYOUT_CONF_SET_LAYOUT:
    case DT_KSGN2KTLR_LAYOUT_CONF_SET_TLL:
      // Tells the command whether a test pattern is on screen at this moment; the flag itself is
      // not changed.
      req.on = m_patternShown;
      RunCommand(build());
      return;
    case DT_KSGN2KTLR_LAYOUT_CONF_FINISH_LAYOUT:
      if (locator != nullptr) ClearOverlays(locator);
      req.on = false;
      RunCommand(build());
      return;
    case DT_KSGN2KTLR_LAYOUT_CONF_FINISH_TLL:
    case DT_KSGN2KTLR_LAYOUT_CONF_CANCEL:
      if (locator != nullptr) ClearOverlays(locator);
      req.layoutFolder = m_savedLayoutFolder;
      req.templateId = m_savedTemplateId;
      RunCommand(build());
      return;
    case DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_START:
    case DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_CHANGE:
      // The pattern replaces what was published, so the next publish must count as new even with
      // the same body.
      ClearDigests();
      if (locator == nullptr) return;
      m_patternShown = true;
      req.on = true;
      RunCommand(build());
      return;
    case DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_STOP:
      ClearDigests();
      m_patternShown = false;
      req.on = false;
      RunCommand(build());
      return;
    case DT_KSGN2KTLR_PUBLISH_IDLE_CONTENT:
      if (locator == nullptr) return log(noLocator);
      if (!WaitForLocator(locator, 5, busy)) return log("PlayerExecuter::PollHandler()-#%d: Can't PLAY Idle Content.\n");
      locator->UpdateWallID();
      // req.idlePath was copied before the configuration was read again. When the path has changed
      // it must be copied once more, or the command would play the old idle content.
      if (CheckIdleContents()) {
        std::lock_guard<std::mutex> g(m_lock);
        req.idlePath = m_idlePath;
        plat::LdLogWriter::Printf(kExecuterSource, __LINE__, 5,
                                  "PlayerExecuter::PollHandler()-#%d: Idle contents has been changed [%s]\n", __LINE__,
                                  m_idlePath.c_str());
      }
      RunCommand(build());
      return;
    case DT_KSGN2KTLR_SCHEDULE_PUBLISH_TLL:
    case DT_KSGN2KTLR_SCHEDULE_PUBLISH_MEDIA: {
      bool media = type == DT_KSGN2KTLR_SCHEDULE_PUBLISH_MEDIA;
      if (locator == nullptr)
        return log(media ? "PlayerExecuter::PollHandler()-#%d: No Layout Locator, DT_KSGN2KTLR_SCHEDULE_PUBLISH_MEDIA\n"
                         : "PlayerExecuter::PollHandler()-#%d: No Layout Locator\n");
      // Media gets up to 20 waits, a layout up to 5. If the locator is still busy after that, the
      // publish is given up and its digest is not recorded, so the same body sent again is not
      // taken for a duplicate.
      if (!WaitForLocator(locator, media ? 20 : 5,
                          media ? "PlayerExecuter::PollHandler()-#%d: Layout Locator is busy(DT_KSGN2KTLR_SCHEDULE_PUBLISH_MEDIA).\n"
                                : "PlayerExecuter::PollHandler()-#%d: Layout Locator is busy(DT_KSGN2KTLR_SCHEDULE_PUBLISH_TLL).\n"))
        return log(media ? "PlayerExecuter::PollHandler()-#%d: Can't DT_KSGN2KTLR_SCHEDULE_PUBLISH_MEDIA.\n"
                         : "PlayerExecuter::PollHandler()-#%d: Can't DT_KSGN2KTLR_SCHEDULE_PUBLISH_TLL\n");
      if (media) locator->StopPlayingContents();
      ResetSceneSync(locator);
      locator->UpdateWallID();
      log(media ? "PlayerExecuter::PollHandler()-#%d: new PlayMediaWithTLT (DT_KSGN2KTLR_SCHEDULE_PUBLISH_MEDIA).\n"
                : "PlayerExecuter::PollHandler()-#%d: new PlayTLLWithTLT, DT_KSGN2KTLR_SCHEDULE_PUBLISH_TLL\n");
      std::vector<uint8_t> body;
      int len = 0;
      // The body must be read here, as build() moves the payload away. Without a message the body
      // stays empty and is compared as such.
      if (payload && payload->corvex) payload->corvex->GetBodyData(body, len);
      if (IsDuplicated(body.data(), body.size(), type)) return;
      RunCommand(build());
      return;
    }
    case DT_KSGN2KTLR_SCHEDULE_PUBLISH_MSG:
      if (locator == nullptr) return;
      RunCommand(build());
      return;
    case DT_KSGN2KTLR_SCHEDULE_PUBLISH_PLAYLIST: {
      // The record is read up to its fixed size below, so a shorter payload is dropped before it
      // is touched.
      if (!payload || payload->raw.size() < kLmMsgScheduleObjSize) {
        TL_DBG("drop playlist request without its whole record\n");
        return;
      }
      // Only the fixed record is hashed; bytes that follow it do not make a playlist new.
      bool dup = IsDuplicated(payload->raw.data(), kLmMsgScheduleObjSize, type);
      if (dup || locator == nullptr) return;
      locator->UpdateWallID();
      // Must come after IsDuplicated, which has just stored this playlist's digest in
      // m_playlistDigest.
      locator->SetPlaylistDigest(m_playlistDigest);
      RunCommand(build());
      return;
    }
    case DT_KSGN2KTLR_SCHEDULE_STOP_MSG: {
      if (locator == nullptr) return log(noLocator);
      if (locator->IsBusy()) return log(busy);
      // Done directly on the poll thread, with no command. The text is stopped first, then the
      // message id in the status file is emptied; only a real write failure is logged, and the
      // text stays stopped.
      locator->StopText();
      if (playstatus::WriteKey(locator->GetStatusFolder(), "MessageStatus", "Message_Id", "") ==
          playstatus::WriteResult::kFailed)
        log("PlayerExecuter::PollHandler()-#%d: Failed to write message id to currentplaystatus.dat\n");
      return;
    }
    case DT_KSGN2KTLR_CAPTURE_SCREEN:
      if (window != nullptr) window->CaptureScreen();
      return;
    case DT_KSGN2KTLR_PAUSE_SCREEN:
      if (window != nullptr) window->TogglePause();
      return;
    case 0x1010:
      if (locator == nullptr) {
        plat::DebugPrintf("PlayerExecuter::PollHandler()-#%d: No Layout Locator(Play Content).\n", __LINE__);
        return;
      }
      if (!WaitForLocator(locator, 5, "PlayerExecuter::PollHandler()-#%d: Layout Locator is busy(Play Content).\n"))
        return log("PlayerExecuter::PollHandler()-#%d: Can't PLAY Content.\n");
      ResetSceneSync(locator);
      RunCommand(build());
      return;
    case 0x1011:
      if (locator == nullptr) return log(noLocator);
      // Unlike play, stop does not wait: a busy locator means the request is logged and dropped.
      if (locator->IsBusy()) return log(busy);
      RunCommand(build());
      return;
    case 0x1013:
      // Cleared before the locator is checked, so the last publish is forgotten even if the idle
      // content cannot be played.
      ClearDigests();
      if (locator == nullptr) return log(noLocator);
      if (!WaitForLocator(locator, 5, busy)) return log("PlayerExecuter::PollHandler()-#%d: Can't PLAY Idle Content.\n");
      RunCommand(build());
      return;
    case 0x3001:
    case 0x3002:
    case 0x3003:
    case 0x3004:
    case 0x3005:
    case 0x3101:
    case 0x3102: {
      bool identify = type >= 0x3101;
      // Without a binding address, 0x3001 to 0x3005 go on with an empty one, while 0x3101 and
      // 0x3102 end here.
      if (window == nullptr || !window->GetBindingAddress(&req.bindAddr)) {
        log("PlayerExecuter::PollHandler()-#%d: Failed to GetBindingAddress\n");
        req.bindAddr.clear();
        if (identify) return;
      }
      if (locator == nullptr) return log(noLocator);
      log(identify ? "PlayerExecuter::PollHandler()-#%d: Show Identify..\n"
                   : "PlayerExecuter::PollHandler()-#%d: Scene Control..\n");
      // No wait for a busy locator here either; the request is dropped, so the poll thread moves
      // on at once.
      if (locator->IsBusy()) return log(busy);
      RunCommand(build());
      return;
    }
    case 0x5001:
      RunHeartbeatReply();
      return;
    case 0x6001:
      ClearDigests();
      // Built here and not by the factory, so it also runs when no factory is set. The window is
      // passed on as it is and may be null.
      RunCommand(std::make_unique<ConfigUpdate>(window));
      return;
    default:
      return;
  }
}
