#pragma once
// What the wall sync needs of the content in play: its scenes, their play times and
// started ticks, and the change to another scene. The layout locator implements it for
// the layout it disposed; tests use a small fake. Each call takes the content's own lock.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace wallsync {

struct SceneInfo {
  int index = -1;             // position in the content's scene list
  int number = -1;            // the scene's own number
  uint32_t playTimeMs = 0;
  uint32_t startedTick = 0;   // tick (ms) the scene started
  bool hidden = false;
  bool continueFlag = false;  // "media precedence": the sources go on into the next scene
};

// One tie of a matrix-switcher input to an output, as the switcher names them.
struct SwitcherTie {
  std::string input;
  std::string output;
  int signalType = 2;  // video and audio
};

// The layout's matrix switcher.
struct SwitcherInfo {
  std::string model;
  std::string address;
  int port = 23;
  std::string useAuthority;
  std::string level;
  std::string password;
};

// A screen of a scene (in the layout's parse of every monitor) that shows a switcher input.
struct SwitcherScreen {
  int mediaContentsId = 0;
  uint32_t startTimeMs = 0;  // when its ties are due within the scene
  std::vector<SwitcherTie> ties;
};

// A scene change the scene sync has decided on.
struct SceneChangeOrder {
  int from = -1;                    // the scene that plays now
  int to = -1;                      // the scene to play
  bool keepSwitcherInputs = false;  // the next scene shows the same switcher inputs at once
  // The wall changes scene on this tick (the master announced the end of the scene): every
  // PC changes together. False for a player that catches up with a scene already running,
  // which shows it as soon as it can.
  bool onTick = true;
};

// The scene change itself, with all it carries: the clock's ticks and the media reports
// held off while it runs, proof of play for what it cuts off, the old scene's media
// stopped unless it carries on (then the running sources are bridged into the new scene),
// the new scene made current and its start stamped, and a layout that starts over at its
// first scene sends its proof-of-play notice. The player's one scene change.
class ISceneChange {
 public:
  virtual ~ISceneChange() = default;
  // True when scene `to` started; *started (may be null) then holds its start tick.
  virtual bool ChangeScene(const SceneChangeOrder& order, uint32_t* started) = 0;
};

// One screen of a scene as the media reports of a tick carry it.
struct ScreenReport {
  int16_t syncGroup = -1;
  int16_t mediaContentsId = 0;
  bool hasGroup = false;     // its media-contents group exists
  int16_t sourceIndex = 0;   // the group's current source
  uint8_t mediaState = 0;
  uint64_t position = 0;     // 100-ns units
  bool positionKnown = true; // false: a loaded source whose position cannot be read
};

// The screens of one scene for the media reports.
struct SceneReport {
  bool continueFlag = false;
  bool hasContentId = false;
  std::array<uint8_t, 16> contentId{};
  std::vector<ScreenReport> screens;
};

class ISceneSource {
 public:
  virtual ~ISceneSource() = default;
  virtual int GetSceneCount() = 0;
  // -1 when the content has no current scene.
  virtual int GetCurrentScenePosition() = 0;
  virtual bool GetScene(int index, SceneInfo* out) = 0;
  virtual void SetSceneStartedTime(int index, uint32_t tick) = 0;
  // Stamps scene `index`'s start only while scene `current` is still the current one, so a
  // stamp read from the clock before a scene change cannot land after the change's own. A
  // source that changes scenes on another thread makes the test and the stamp one step.
  virtual bool SetSceneStartedTimeIfCurrent(int current, int index, uint32_t tick) {
    if (GetCurrentScenePosition() != current) return false;
    SetSceneStartedTime(index, tick);
    return true;
  }
  // A server playlist (its scene datagrams carry the playlist digest); else a layout file.
  virtual bool IsServerPlaylist() = 0;
  // The 36-character content id text; empty when unavailable.
  virtual std::string GetContentID() = 0;
  // Returns and clears the scene's skip flag (the media step asks for one silent tick).
  virtual bool IsSkipSendSceneSync(int /*index*/) { return false; }
  // The content's scene change: the wall sync changes scenes only through it (null: the
  // content's scenes do not change).
  virtual ISceneChange* GetSceneChange() { return nullptr; }
  // The layout's matrix switcher and, per scene, its screens that show a switcher input.
  virtual bool GetSwitcher(SwitcherInfo* /*out*/) { return false; }
  virtual std::vector<SwitcherScreen> GetSwitcherScreens(int /*index*/) { return {}; }
  // The screens of scene `index` with their groups' current sources and, for loaded
  // sources, state and position; false when the content has no such scene (no reports).
  virtual bool GetSceneReport(int /*index*/, SceneReport* /*out*/) { return false; }
};

}  // namespace wallsync
