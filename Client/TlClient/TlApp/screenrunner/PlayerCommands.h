#pragma once
// The commands the player builds: the heartbeat reply, the configuration update, the play
// and stop commands, the wall template commands and scene control.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <IpcCodes.h>
#include <launchpad/ServiceObject.h>

#include "CommandTurns.h"
#include "PlayStatusFile.h"
#include "PlayerPorts.h"
#include <WindowTitles.h>

class LayoutLocator;
class ITextLocator;
namespace mediasync {
class MediaSync;
}

constexpr const char* kHeartbeatAppName = "screenrunner.exe";
// What the signage player's agent is told after a publish is on screen.
constexpr uint32_t UM_PLAY_STATUS_CHANGED = 2044;

// The 25-byte header-only notice to the wall agent (configuration update, wall id, mode).
std::vector<uint8_t> BuildAgentNotice(uint16_t messageId);
// Sends it to the agent's request window; fn names the caller in the debug lines.
bool SendAgentNotice(uint16_t messageId, int dataType, const char* fn);
// Records the content id in the signage player's CurrentPlayStatus.dat when that file
// exists in statusFolder.
void RecordPlayStatus(const std::string& statusFolder, const std::string& id, const char* command);

// The media sync held still for one command: its lock is entered and its hold raised (the
// media port drops every datagram) for as long as the command rebuilds what plays; the
// end of the command leaves the lock and clears the hold, also a hold a pause datagram
// raised meanwhile. No media sync: nothing is held.
class MediaHold {
 public:
  explicit MediaHold(mediasync::MediaSync* sync);
  ~MediaHold();
  MediaHold(const MediaHold&) = delete;
  MediaHold& operator=(const MediaHold&) = delete;

 private:
  mediasync::MediaSync* m_sync;
};

class PlayerHeartbeatReq : public ServiceObject {
 public:
  bool DoProcess(void* context) override;
};

class ConfigUpdate : public ServiceObject {
 public:
  explicit ConfigUpdate(IPlayerWindow* window) : m_window(window) {}
  bool DoProcess(void* context) override;

 private:
  IPlayerWindow* m_window;
};

class PlayContents : public ServiceObject {
 public:
  PlayContents(LayoutLocator* locator, std::unique_ptr<TiloraParser> parser, std::string idlePath,
               mediasync::MediaSync* media = nullptr)
      : m_locator(locator), m_parser(std::move(parser)), m_idlePath(std::move(idlePath)), m_media(media) {}
  bool DoProcess(void* context) override;

 private:
  LayoutLocator* m_locator;
  std::unique_ptr<TiloraParser> m_parser;
  std::string m_idlePath;
  mediasync::MediaSync* m_media;
};

class StopContents : public ServiceObject {
 public:
  StopContents(LayoutLocator* locator, std::unique_ptr<TiloraParser> parser, std::string idlePath)
      : m_locator(locator), m_parser(std::move(parser)), m_idlePath(std::move(idlePath)) {}
  bool DoProcess(void* context) override;

 private:
  LayoutLocator* m_locator;
  std::unique_ptr<TiloraParser> m_parser;
  std::string m_idlePath;
};

class PlayIdleContents : public ServiceObject {
 public:
  PlayIdleContents(LayoutLocator* locator, std::string idlePath) : m_locator(locator), m_idlePath(std::move(idlePath)) {}
  bool DoProcess(void* context) override;

 private:
  LayoutLocator* m_locator;
  std::string m_idlePath;
};

class PlayTLLWithTLT : public ServiceObject {
 public:
  PlayTLLWithTLT(LayoutLocator* locator, std::unique_ptr<CorvexMessageControl> message, std::string idlePath,
                 mediasync::MediaSync* media = nullptr)
      : m_locator(locator), m_message(std::move(message)), m_idlePath(std::move(idlePath)), m_media(media) {}
  bool DoProcess(void* context) override;

 private:
  LayoutLocator* m_locator;
  std::unique_ptr<CorvexMessageControl> m_message;
  std::string m_idlePath;
  mediasync::MediaSync* m_media;
};

class PlayMediaWithTLT : public ServiceObject {
 public:
  PlayMediaWithTLT(std::unique_ptr<CorvexMessageControl> message, LayoutLocator* locator)
      : m_message(std::move(message)), m_locator(locator) {}
  bool DoProcess(void* context) override;

 private:
  std::unique_ptr<CorvexMessageControl> m_message;
  LayoutLocator* m_locator;
};

class PlayPlaylist : public ServiceObject {
 public:
  PlayPlaylist(std::vector<uint8_t> data, LayoutLocator* locator, std::string idlePath,
               mediasync::MediaSync* media = nullptr)
      : m_data(std::move(data)), m_locator(locator), m_idlePath(std::move(idlePath)), m_media(media) {}
  bool DoProcess(void* context) override;

 private:
  std::vector<uint8_t> m_data;
  LayoutLocator* m_locator;
  std::string m_idlePath;
  mediasync::MediaSync* m_media;
};

// The wall template file <folder>/<id>/<name> and its backup "<name>.BAK" beside it.
struct TemplateFile {
  std::string folder;
  std::string id;
  std::string name;
  // Both paths; false when the names would leave the template folder.
  bool Paths(std::string* file, std::string* backup) const;
};

class MakeTLTBackup : public ServiceObject {
 public:
  explicit MakeTLTBackup(TemplateFile file) : m_file(std::move(file)) {}
  bool DoProcess(void* context) override;

 private:
  TemplateFile m_file;
};

using ApplyTemplateFn = std::function<bool(const std::string& path)>;

class ApplyTLT : public ServiceObject {
 public:
  ApplyTLT(std::unique_ptr<CorvexMessageControl> message, ApplyTemplateFn apply, LayoutLocator* locator, bool pattern)
      : m_message(std::move(message)), m_apply(std::move(apply)), m_locator(locator), m_pattern(pattern) {}
  bool DoProcess(void* context) override;
  static bool SendConfigUpdateNotice2TlAgent();

 private:
  std::unique_ptr<CorvexMessageControl> m_message;
  ApplyTemplateFn m_apply;
  LayoutLocator* m_locator;
  bool m_pattern;
};

class RestoreTLT : public ServiceObject {
 public:
  RestoreTLT(ApplyTemplateFn apply, TemplateFile file) : m_apply(std::move(apply)), m_file(std::move(file)) {}
  bool DoProcess(void* context) override;
  static bool SendConfigUpdateNotice2TlAgent();

 private:
  ApplyTemplateFn m_apply;
  TemplateFile m_file;
};

class SceneControl : public ServiceObject {
 public:
  SceneControl(LayoutLocator* locator, uint16_t messageId, std::unique_ptr<SceneCtrlParser> parser,
               std::string bindAddr, mediasync::MediaSync* media = nullptr,
               std::shared_ptr<CommandTurns> turns = nullptr,
               std::chrono::steady_clock::time_point staleAfter = std::chrono::steady_clock::time_point::max())
      : m_locator(locator),
        m_messageId(messageId),
        m_parser(std::move(parser)),
        m_bindAddr(std::move(bindAddr)),
        m_media(media),
        m_turns(std::move(turns)),
        m_turn(m_turns ? m_turns->Take() : 0),
        m_staleAfter(staleAfter) {}
  // A command dropped unrun gives its turn up.
  ~SceneControl() override {
    if (m_turns) m_turns->Done(m_turn);
  }
  SceneControl(const SceneControl&) = delete;
  SceneControl& operator=(const SceneControl&) = delete;
  bool DoProcess(void* context) override;
  bool SendModeChangeMsg(uint16_t messageId);

 private:
  void ApplyMoves();
  LayoutLocator* m_locator;
  uint16_t m_messageId;
  std::unique_ptr<SceneCtrlParser> m_parser;
  std::string m_bindAddr;
  mediasync::MediaSync* m_media;
  std::shared_ptr<CommandTurns> m_turns;
  uint64_t m_turn;
  std::chrono::steady_clock::time_point m_staleAfter;
};

// Builds the commands of this file for the dispatcher; the types it does not build go to
// the next builder, when one is set.
class PlayerCommandFactory : public IPlayerCommands {
 public:
  PlayerCommandFactory(LayoutLocator* locator, ApplyTemplateFn apply) : m_locator(locator), m_apply(std::move(apply)) {}
  std::unique_ptr<ServiceObject> MakeCommand(CommandRequest& request) override;
  void SetNext(IPlayerCommands* next) { m_next = next; }
  // The text side of the locator, which the ticker command plays through.
  void SetTextLocator(ITextLocator* text) { m_text = text; }
  // The media sync that the play commands and scene control hold while they work.
  void SetMediaSync(mediasync::MediaSync* media) { m_media = media; }

 private:
  LayoutLocator* m_locator;
  ApplyTemplateFn m_apply;
  mediasync::MediaSync* m_media = nullptr;
  IPlayerCommands* m_next = nullptr;
  ITextLocator* m_text = nullptr;
  // Scene controls take effect in the order they came.
  std::shared_ptr<CommandTurns> m_sceneTurns = std::make_shared<CommandTurns>();
  std::mutex m_lock;
  // The template backed up at the start of the running layout configuration.
  TemplateFile m_backup;
};
