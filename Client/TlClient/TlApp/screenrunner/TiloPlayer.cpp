/*
 * Builds, starts, re-wires and ends the parts of the signage player. Initialize checks the
 * network, sizes the screen and makes the parts. LoadConfig then fills the config record, and Run
 * hands its values to the parts and opens the listeners. Requests come in through the listener,
 * wait in the queue, and are carried out by the executer on the layout locator. The parts hold
 * plain pointers to one another, so the order of creation, wiring and release matters. One
 * recursive lock guards the config and the parts, and timers on the event loop send the heartbeat
 * and watch the graphics device.
 */
#include "TiloPlayer.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <graphsmith/MediaBuilder.h>
#include <graphsmith/gst/GstMedia.h>
#include <picstream/StreamReceiver.h>
#include <routerhub/CMatSwitchMgr.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Paths.h>
#include <settingstore/CConfigManager.h>

#include "PlayerCommands.h"
#include "PeerMail.h"
#include "PlayerExecuter.h"
#include "PlayerQueue.h"
#include "PlayerReqListener.h"
#include "ScreenrunnerConfig.h"
#include "sync/WallSync.h"
#include "locator/LayoutLocator.h"
#include "locator/LocatorSyncParts.h"
#include "mediasync/MediaEffecter.h"
#include "mediasync/MediaSync.h"
#include "mediasync/RTPSync.h"
#include "text/IdentifyThread.h"
#include "text/TextLocator.h"
#include "text/TextSync.h"

namespace {

constexpr const char* kPlayerSource = "screenrunner";

// The format must be a string literal, because it is glued to the prefix that prints function and
// line. __VA_OPT__ drops the comma when a message has no arguments, which would otherwise not
// compile.
#define PLAYER_LOG(fn, fmt, ...) \
  plat::LdLogWriter::Printf(kPlayerSource, __LINE__, 5, "%s()-#%d: " fmt, fn, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Up interfaces with an IPv4 address, the loopback included.
int CountInterfaces() {
  // Returns -1 when the list cannot be read, so that Initialize can tell this from a list without
  // matches. The list belongs to the caller and must be freed.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return -1;
  int n = 0;
  // An entry may carry no address at all, so the pointer is tested before its family is read. IPv6
  // entries and interfaces that are down do not count.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next)
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET && (a->ifa_flags & IFF_UP) != 0) ++n;
  ::freeifaddrs(list);
  return n;
}

// Video files, network streams and in-memory pictures play through GStreamer, started with
// the first such source a layout plays: walls of pictures and text never start it. Our own
// elements (network receiver, still source) are found in the program's folder.
class LazyGraphFactory : public graphsmith::IMediaGraphFactory {
 public:
  // Like the other two builders, this starts GStreamer on first use and passes the call on, or
  // returns kFail when the start failed.
  HRESULT BuildFile(std::string_view path, std::shared_ptr<graphsmith::IVideoSink> sink,
                    std::shared_ptr<graphsmith::IMediaGraph>* out) override {
    graphsmith::IMediaGraphFactory* f = Get();
    return f != nullptr ? f->BuildFile(path, std::move(sink), out) : kFail;
  }
  HRESULT BuildMemoryPicture(int width, int height, const uint8_t* const* pixels, int64_t frameLength,
                             std::shared_ptr<graphsmith::IVideoSink> sink,
                             std::shared_ptr<graphsmith::IMediaGraph>* out) override {
    graphsmith::IMediaGraphFactory* f = Get();
    return f != nullptr ? f->BuildMemoryPicture(width, height, pixels, frameLength, std::move(sink), out) : kFail;
  }
  HRESULT BuildNetworkStream(std::shared_ptr<graphsmith::IVideoSink> sink, graphsmith::NetworkGraph* out) override {
    graphsmith::IMediaGraphFactory* f = Get();
    return f != nullptr ? f->BuildNetworkStream(std::move(sink), out) : kFail;
  }

 private:
  // The general failure code E_FAIL. The cast makes it negative, so a caller that tests for a
  // result below zero sees a failure.
  static constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);

  // Returns the real factory, or null when GStreamer did not start. The start is tried once: after
  // a failure m_factory stays null, and later calls return null at once without another attempt.
  // The returned pointer is owned by m_factory and is good only as long as this object lives.
  graphsmith::IMediaGraphFactory* Get() {
    std::call_once(m_once, [this] {
      std::error_code ec;
      std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      // If the program's own path cannot be read, the start still goes ahead, with an empty folder
      // name.
      if (graphsmith::InitMedia(ec ? std::string() : exe.parent_path().string()))
        m_factory = graphsmith::CreateGstGraphFactory();
      if (!m_factory) PLAYER_LOG("LazyGraphFactory", "GStreamer did not start: no video or stream will play\n");
    });
    return m_factory.get();
  }

  // Lets sources that are built on several threads at the same moment share one start; the late
  // ones wait until it has finished.
  std::once_flag m_once;
  std::shared_ptr<graphsmith::IMediaGraphFactory> m_factory;
};

}  // namespace

// The loop must outlive the player, because the destructor still stops a timer on it through
// Release.
TiloPlayer::TiloPlayer(plat::EventLoop* loop, std::function<void(int)> quit) : m_loop(loop), m_quit(std::move(quit)) {}

// Release takes the lock itself and leaves the config and the window alone, so these two go here,
// after the parts that were set up from them.
TiloPlayer::~TiloPlayer() {
  Release();
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_config.reset();
  m_window.reset();
}

// Only the exact value "1" switches the display off; an unset variable, "0" or "true" does not.
bool TiloPlayer::IsHeadless() {
  const char* v = std::getenv(kHeadlessEnv);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// Can be called again: an existing window is kept and reported as success. The window's handler
// answers 0 to whatever message it gets.
bool TiloPlayer::Create() {
  if (m_window) return true;
  m_window = plat::BusWindow::Create(
      kPlayerWindowTitle, [](const plat::WindowMessage&) -> int64_t { return 0; }, m_loop);
  return m_window != nullptr;
}

// Shrinks the screen to one cell of a simulation grid: 1920x1080 with a divide of 2 becomes
// 960x540. The members are divided in place, so this must run once for each size that was set.
// With a divide of 1 the size and origin stay as they are.
bool TiloPlayer::CreateScreen() {
  if (m_config->m_divide > 1) {
    m_screenWidth /= m_config->m_divide;
    m_screenHeight /= m_config->m_divide;
    MoveScreen();
  }
  return true;
}

// Places the cell in the grid and expects m_screenWidth and m_screenHeight to be cell sizes
// already. With a divide of 2 and cells of 960x540, a wndX of 3 and wndY of 0 give column 1 and
// row 0, so the cell starts at 960,0. A negative position leaves the origin unchanged.
void TiloPlayer::MoveScreen() {
  const ScreenrunnerConfig& c = *m_config;
  if (c.m_divide <= 1 || c.m_position < 0) return;
  const int column = c.m_wndX % c.m_divide, row = c.m_wndY % c.m_divide;
  m_screenX = column * m_screenWidth;
  m_screenY = row * m_screenHeight;
  plat::DebugPrintf("%s()-#%d: Screen : [%d-%d]/[%d-%d] \n", "TiloPlayer::MoveScreen", __LINE__, m_screenX,
                    m_screenX + m_screenWidth, m_screenY, m_screenY + m_screenHeight);
}

// Gets the keys pressed without the left Alt key; only Escape ends the player, with exit code 0.
void TiloPlayer::OnChar(int ch) {
  if (ch != graphsmith::ICompositorWindow::kKeyEscape) return;
  PLAYER_LOG("TiloPlayer::OnChar", "ESCAPE Key Pressed \n");
  if (m_quit) m_quit(0);
}

// Left Alt with F9 or X ends the player. Escape with left Alt held comes here too and is ignored.
void TiloPlayer::OnSysKeyDown(int key, bool leftAlt) {
  if (!leftAlt || (key != graphsmith::ICompositorWindow::kKeyF9 && key != graphsmith::ICompositorWindow::kKeyX)) return;
  PLAYER_LOG("TiloPlayer::OnSysKeyDown", "Alt key exit \n");
  if (m_quit) m_quit(0);
}

// Must succeed before LoadConfig and Run, which return false without the objects made here. It
// opens no listener yet; it only creates the parts, joins them by pointers and starts the two
// timers.
bool TiloPlayer::Initialize(std::string_view valueName, std::string_view address) {
  const char* fn = "TiloPlayer::Initialize";
  int nics = CountInterfaces();
  if (nics < 0) {
    PLAYER_LOG(fn, "Failed to get NIC Information \n");
    return false;
  }
  PLAYER_LOG(fn, "WSAIoctl returned : [%d | %d] \n", 0, nics);
  // The loopback is in the count, so at least one more address is needed: a machine with only the
  // loopback up counts 1 and is refused.
  if (nics < 2) {
    PLAYER_LOG(fn, "NIC is Down! \n");
    return false;
  }
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_config = std::make_unique<ScreenrunnerConfig>();
  PLAYER_LOG(fn, "REG[%.*s], IP[%.*s]\n", static_cast<int>(valueName.size()), valueName.data(),
             static_cast<int>(address.size()), address.data());
  // Only the display options are read at this point, since the window needs them; LoadConfig reads
  // the rest later.
  ScreenrunnerConfig::LoadDisplayOptions(valueName, address, m_config.get());
  // The screen is the PC's display, whatever its monitor; 1920x1080 without one.
  if (int w = 0, h = 0; !IsHeadless() && graphsmith::DisplaySize(w, h)) {
    m_screenWidth = w;
    m_screenHeight = h;
  }
  PLAYER_LOG(fn, "Screen Size : [%d x %d] \n", m_screenWidth, m_screenHeight);
  // The record keeps the full display size, taken before CreateScreen divides it. Run passes this
  // size to the executer, so with a divide of 2 the executer gets 1920x1080 while the window is
  // 960x540.
  m_config->m_screenWidth = m_screenWidth;
  m_config->m_screenHeight = m_screenHeight;
  if (!CreateScreen()) {
    PLAYER_LOG(fn, "Error CreateScreen()! \n");
    return false;
  }
  m_listener = std::make_unique<PlayerReqListener>();
  m_executer = std::make_unique<PlayerExecuter>();
  m_queue = std::make_unique<PlayerQueue>();
  m_builder = std::make_unique<graphsmith::MediaBuilder>();
  // Hands over a factory that costs nothing until a source needs it.
  m_builder->SetGraphFactory(std::make_shared<LazyGraphFactory>());
  if (m_config->m_displayFps) m_builder->SetDisplayOnFPS();
  if (m_config->m_displayZavo) m_builder->SetDisplayOnZAVO();
  graphsmith::OutputSettings out;
  // Without a display the picture is composed in memory at a fixed 640x360, whatever the screen
  // size in the config.
  if (IsHeadless()) {
    out.kind = graphsmith::OutputSettings::Kind::Memory;
    out.width = 640;
    out.height = 360;
    out.frameRate = 0;
  } else {
    out.kind = graphsmith::OutputSettings::Kind::Window;
    out.x = m_screenX;
    out.y = m_screenY;
    out.width = m_screenWidth;
    out.height = m_screenHeight;
    // A cell of a simulation grid keeps its size and place.
    out.fullscreen = !m_config->m_windowed && m_config->m_divide <= 1;
    out.title = kScreenWindowTitle;
  }
  // May return null; the failure code below then sends a missing window down the same path as a
  // builder that failed to initialize.
  std::shared_ptr<graphsmith::ICompositorWindow> screen = graphsmith::CreateCompositorWindow(out);
  if (screen)
    screen->SetKeyHandler([this](int key, bool leftAlt) {
      if (leftAlt)
        OnSysKeyDown(key, leftAlt);
      else
        OnChar(key);
    });
  HRESULT hr = screen ? m_builder->Initialize(screen) : static_cast<HRESULT>(0x80004005);
  if (hr < 0) {
    PLAYER_LOG(fn, "Error m_pBuilder->Initialize Code : 0x%x ! \n", static_cast<unsigned>(hr));
    // Takes down the parts made so far. Release locks again on this same thread, which works
    // because the lock is recursive.
    Release();
    return false;
  }
  // From here on the parts get plain pointers to one another. The unique_ptr members stay the
  // owners, and Release has to drop each user before what it uses.
  m_layoutLocator = std::make_unique<LayoutLocator>();
  m_layoutLocator->SetBuilder(m_builder.get());
  // A command that changes the template comes back through this callback to ApplyChangedTLT, which
  // saves the choice and re-wires the parts.
  m_commandFactory = std::make_unique<PlayerCommandFactory>(
      m_layoutLocator.get(), [this](const std::string& path) { return ApplyChangedTLT(path); });
  m_effects = std::make_unique<mediasync::EffecterManager>();
  m_mediaSync = std::make_unique<mediasync::MediaSync>();
  m_commandFactory->SetMediaSync(m_mediaSync.get());
  m_rtpSync = std::make_unique<mediasync::RTPSync>();
  m_rtpBuilder = std::make_unique<mediasync::BuilderRtpSync>(m_builder.get());
  m_receivers = std::make_unique<picstream::StreamReceiverManager>();
  m_matSwitchMgr = std::make_unique<CMatSwitchMgr>();
  // Without a driver plug-in the manager still exists; a switcher's model then finds none.
  if (!m_matSwitchMgr->CreatePlugIn()) plat::DebugPrintf("%s()-#%d: no matrix switcher driver\n", fn, __LINE__);
  m_layoutLocator->SetEffecterManager(m_effects.get());
  m_layoutLocator->SetReceivers(m_receivers.get());
  m_layoutLocator->SetMatSwitchMgr(m_matSwitchMgr.get());
  m_textSync = std::make_unique<TextSync>();
  m_textLocator = std::make_unique<TextLocator>();
  m_identify = std::make_unique<IdentifyThread>();
  m_identifyNumber = std::make_unique<IdentifyNumberThread>();
  m_commandFactory->SetTextLocator(m_textLocator.get());
  // A locator or command set that is already in place is kept; the player's own ones only fill the
  // gap. Release clears these pointers only when they point to its own objects.
  if (m_locator == nullptr) m_locator = m_layoutLocator.get();
  if (m_commands == nullptr) m_commands = m_commandFactory.get();
  m_loop->SetTimer(kWatchdogTimer, kWatchdogMs);
  // The first heartbeat goes out at once, so the agent need not wait a whole timer period for it.
  SendHeatbeatToLoAgent();
  m_loop->SetTimer(kHeartbeatTimer, kHeartbeatMs);
  return true;
}

// Load takes the address first and the value name second, the reverse of the order here.
bool TiloPlayer::LoadConfig(std::string_view valueName, std::string_view address) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_config) return false;
  return m_config->Load(address, valueName);
}

// Refreshes the record only. The running parts keep their old settings until ApplyChangedConfig
// passes the new ones on.
bool TiloPlayer::ReloadConfig() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_config) return false;
  return m_config->Load();
}

// Starts the player with the loaded config. A media, text or wall sync that cannot start is logged
// and the player goes on without it; only the executer, the queue hand-over, the request window or
// the request port can make this return false.
bool TiloPlayer::Run() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  const char* fn = "TiloPlayer::Run";
  if (!m_config || !m_executer || !m_queue || !m_listener) return false;
  plat::LdLogWriter::SetLogFolder(m_config->m_logDir);
  ConfigureLocator();
  // The sync parts are wired before the first request can reach the locator.
  bool media = StartMediaParts();
  StartTextParts();
  // The wall sync is made once and used again afterwards, since Release stops it but does not
  // destroy it.
  if (!m_wallSync) {
    m_wallSync = std::make_unique<wallsync::WallSync>();
    graphsmith::MediaBuilder* builder = m_builder.get();
    // Gives the position of a single source to the clock caster. Id 0, a failed query and a
    // negative position all become 0; cast directly, a position of -1 would turn into a huge
    // unsigned number.
    m_wallSync->Caster().SetSinglePositionSource([builder](uint32_t id) -> uint64_t {
      graphsmith::LONGLONG pos = 0;
      if (builder == nullptr || id == 0 || builder->GetCurrentPosition(id, &pos) < 0 || pos < 0) return 0;
      return static_cast<uint64_t>(pos);
    });
  }
  // Every tick of the wall's clock reaches the builder: streams restart on them.
  m_wallSync->Caster().SetBuilder(m_builder.get());
  m_wallSync->Scenes().SetMatSwitchMgr(m_matSwitchMgr.get());
  bool synced = m_wallSync->Start(wallsync::WallSyncSettings::FromConfig(*m_config));
  if (!synced) PLAYER_LOG(fn, "Failed to start the wall sync [%s]\n", m_config->m_bindAddr.c_str());
  // Needs both results: they decide whether the locator follows the wall, and whether the media
  // sync or the locator itself starts the sources.
  AttachSyncParts(synced, media);
  bool ok = m_executer->Start(m_queue.get());
  if (ok) {
    m_executer->SetMainWindow(this);
    m_executer->SetCommands(m_commands);
    m_executer->SetSceneSyncReset([wall = m_wallSync.get()] { wall->Scenes().ResetPeerElapsed(); });
    m_executer->SetScreenSize(m_config->m_screenWidth, m_config->m_screenHeight);
    m_executer->SetDefaultContentsPath(m_config->m_defaultContentsPath);
    m_executer->SetConfigFolder(m_config->m_configDir);
    m_executer->SetTemplatePaths(m_config->m_tllDir, m_config->m_lastTltName, m_config->m_lastTltId);
    // The locator and the queue first: the window takes blocks on the loop's thread as soon
    // as it exists, and the agent sends its play as soon as it finds the window.
    m_executer->SetLayoutLocator(m_locator);
    // The steps run from left to right and stop at the first failure: the window opens only with a
    // queue to fill, and the port only after the window.
    ok = m_listener->SetDataQueue(m_queue.get()) && m_listener->CreateRequestWindow(m_loop) &&
         m_listener->StartUnicast(m_config->m_bindAddr, m_config->m_sceneCtrlPort);
  }
  if (!ok) {
    m_listener->StopUnicast();
    return false;
  }
  plat::DebugPrintf(m_config->m_editMode ? "START WITH [EDIT] MODE IN - %s " : "START WITH <PLAY> MODE IN - %s ", fn);
  return true;
}

// Wires the ticker and the identify overlays. Failures are logged under the name of Run, its
// caller, and do not stop the start.
void TiloPlayer::StartTextParts() {
  const char* fn = "TiloPlayer::Run";
  if (!m_textSync || !m_textLocator || !m_layoutLocator) return;
  m_textSync->SetWallID(static_cast<int16_t>(m_config->m_wallId));
  m_textSync->SetBuilder(m_builder.get());
  m_textSync->SetRepositoryFolder(m_config->m_contentsDir);
  m_textSync->SetStatusFolder(m_config->m_statusDir);
  // A local port means that the text sync is listening already, so a repeated call does not start
  // it twice. Folders, wall id and builder are set first, because messages can arrive as soon as
  // it listens.
  if (!m_textSync->GetLocalPort() && !m_textSync->Start(m_config->m_bindAddr, m_config->m_textSyncPort))
    PLAYER_LOG(fn, "Failed to start the text sync [%s:%d]\n", m_config->m_bindAddr.c_str(), m_config->m_textSyncPort);
  m_textLocator->SetTextSync(m_textSync.get());
  m_layoutLocator->SetTextLocator(m_textLocator.get());
  if (m_identify) {
    m_identify->SetBuilder(m_builder.get());
    if (!m_identify->Start()) PLAYER_LOG(fn, "Error IdentifyThread! \n");
  }
  if (m_identifyNumber) {
    m_identifyNumber->SetBuilder(m_builder.get());
    if (!m_identifyNumber->Start()) PLAYER_LOG(fn, "Error IdentifyNumberThread! \n");
  }
  m_layoutLocator->SetIdentify(m_identify.get(), m_identifyNumber.get());
}

// Returns whether the media sync is listening, which AttachSyncParts needs to know. A stream
// re-sync that fails is logged but does not change the result. When the listener is already up,
// nothing is set again.
bool TiloPlayer::StartMediaParts() {
  const char* fn = "TiloPlayer::Run";
  if (!m_mediaSync || !m_layoutLocator) return false;
  const ScreenrunnerConfig& c = *m_config;
  mediasync::MediaSync& m = *m_mediaSync;
  if (m.HasUnicastServer()) return true;
  // The media sync shares the locator's own mutex, so both guard the content in play with one
  // lock; AttachSyncParts takes the same one.
  m.SetContentLock(&m_layoutLocator->ContentLock());
  m.SetWallID(static_cast<int16_t>(c.m_wallId));
  m.SetVMID(c.m_vmid);
  m.SetBuilder(m_builder.get());
  m.SetEffecterManager(m_effects.get());
  m.SetReceiverManager(m_receivers.get());
  m.SetMatSwitchMgr(m_matSwitchMgr.get());
  m.SetOwnAddress(c.m_bindAddr);
  m.SetContentsFolder(c.m_contentsDir);
  mediasync::MediaSyncTimings t;
  t.termForMediaSync = static_cast<uint32_t>(c.m_termForMediaSync);
  t.termForMediaChanging = static_cast<uint32_t>(c.m_termForMediaChanging);
  t.watingSrcCheck = static_cast<uint32_t>(c.m_watingSrcCheck);
  t.watingStateCheck = static_cast<uint32_t>(c.m_watingStateCheck);
  // Zero or a negative tick keeps the default period. Without the test, -1 would become 4294967295
  // in the unsigned field.
  if (c.m_clockTickTime > 0) t.tickPeriod = static_cast<uint32_t>(c.m_clockTickTime);
  m.SetTimings(t);
  m.SetEditMode(c.m_editMode);
  bool ok = m.StartUnicast(c.m_bindAddr, c.m_mediaSyncPort);
  if (!ok) PLAYER_LOG(fn, "Failed to start the media sync [%s:%d]\n", c.m_bindAddr.c_str(), c.m_mediaSyncPort);
  // How far a network stream may drift from the wall before it is restarted.
  if (m_builder) m_builder->SetMpeg2SyncDelay(c.m_mpeg2SyncDelay);
  if (m_rtpSync) {
    m_rtpSync->SetBuilder(m_rtpBuilder.get());
    m_rtpSync->SetOwnAddress(c.m_bindAddr);
    m_rtpSync->SetWallID(static_cast<int16_t>(c.m_wallId));
    if (!m_rtpSync->Start(c.m_rtpSyncPort))
      PLAYER_LOG(fn, "Failed to start the stream re-sync [%s:%d]\n", c.m_bindAddr.c_str(), c.m_rtpSyncPort);
  }
  return ok;
}

// Connects the locator to the syncs that run, and can be called again when that changes. The first
// call with a running wall builds the link object; later calls only exchange its media sync.
void TiloPlayer::AttachSyncParts(bool wallSyncRunning, bool mediaSyncRunning) {
  if (!m_layoutLocator) return;
  if (!wallSyncRunning || !m_wallSync) {
    // Without the wall the locator keeps playing scenes on its own; the ticker plays unsynced.
    m_layoutLocator->SetSync(nullptr);
    // The empty caster takes the place of the one that reports the text to the wall's clock.
    if (m_textLocator) m_textLocator->SetCaster([](TextSync*) {});
    return;
  }
  wallsync::WallSync* wall = m_wallSync.get();
  // Without the media sync's listener the locator starts each scene's sources itself.
  mediasync::MediaSync* media = mediaSyncRunning ? m_mediaSync.get() : nullptr;
  if (!m_syncParts) {
    if (m_textLocator) m_textLocator->SetCaster([wall](TextSync* text) { wall->Caster().SetTextReport(text); });
    m_syncParts = std::make_unique<LocatorSyncParts>(m_layoutLocator.get(), wall, media, m_textSync.get(),
                                                     m_rtpSync.get());
    m_layoutLocator->SetSync(m_syncParts.get());
    return;
  }
  m_layoutLocator->SetSync(m_syncParts.get());
  // The content lock covers both the comparison and the exchange, so the content in play cannot
  // change between the swap and its new hand-over.
  std::lock_guard<std::recursive_mutex> g(m_layoutLocator->ContentLock());
  // With the same media sync as before there is nothing to hand over, and the content in play is
  // left undisturbed.
  if (m_syncParts->GetMediaSync() == media) return;
  // A media sync that could listen only now: it plays the content in play from its next
  // report on.
  PLAYER_LOG("TiloPlayer::AttachSyncParts", "the media sync %s\n", media != nullptr ? "joins" : "leaves");
  m_syncParts->SetMediaSync(media);
  m_layoutLocator->HandOverAgain();
}

// Copies the record's values to the locator. It has to run again after each load, as Run and
// ApplyChangedConfig do, or the locator works with old values.
void TiloPlayer::ConfigureLocator() {
  if (!m_layoutLocator || !m_config) return;
  LayoutLocator& l = *m_layoutLocator;
  l.SetContentsFolder(m_config->m_contentsDir);
  l.SetStatusFolder(m_config->m_statusDir);
  l.SetVMID(m_config->m_vmid);
  l.SetIPAddress(m_config->m_bindAddr);
  l.SetDevID(m_config->m_devId);
  l.SetTLTPath(m_config->m_templatePath);
  l.SetTLTID(m_config->m_lastTltId);
  l.SetTLTName(m_config->m_lastTltName);
  // The config record stays the owner of the template content; the locator gets a bare pointer,
  // which must be set anew when a load replaces the content.
  l.SetTemplateContent(m_config->m_templateContent.get());
  l.SetWallID(m_config->m_wallId);
}

// Takes the template's id and name from its path, saves them and applies the result.
// "tll/T42/main.tlt" gives the name "main.tlt" and the id "T42"; a bare "main.tlt" gives an empty
// id. Slashes and backslashes both count as separators.
bool TiloPlayer::ApplyChangedTLT(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut);
  size_t cut2 = folder.find_last_of("\\/");
  std::string id = cut2 == std::string::npos ? folder : folder.substr(cut2 + 1);
  plat::DebugPrintf("%s\n", name.c_str());
  CConfigManager cfg;
  // The choice is written before the load below, because the load reads the file again. If the
  // file cannot be opened, this is only logged and the load still runs.
  if (cfg.Open(kTiloraCfg)) {
    cfg.Write("tilora", "lasttltid", id);
    cfg.Write("tilora", "lasttltname", name);
    cfg.Save();
    cfg.Close();
  } else {
    plat::DebugOut("Failed to open tilora config file");
  }
  {
    // The lock is held just for the load; ApplyChangedConfig takes it again for its own work.
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!m_config || !m_config->Load()) return false;
  }
  ApplyChangedConfig();
  return true;
}

// Tells the signage agent and its temporary window that the player has started. The callbacks may
// run after this returns; they capture fn, which points to a string literal and so stays valid.
void TiloPlayer::Play() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  const char* fn = "TiloPlayer::Play";
  // The signage player's windows are told from their own senders: a hung one holds up nothing here.
  peermail::Post(kSignageAgentTitle, DT_KTLR2KSGN_NOTICE_SCREENRUNNER_STARTED, 0, 0, [fn](bool sent) {
    if (sent)
      PLAYER_LOG(fn, "===========>>>>>>> SEND SCREENRUNNER STARTED MSG to P.AGENT <<<<<<<==========\n");
    else
      PLAYER_LOG(fn, "===========>>>>>>> FAILED to SEND SCREENRUNNER STARTED MSG to P.AGENT <<<<<<<==========\n");
  });
  peermail::Post(kSignageTempTitle, DT_KTLR2KSGN_NOTICE_SCREENRUNNER_STARTED, 0, 0, [fn](bool sent) {
    if (sent)
      PLAYER_LOG(fn, "===========>>>>>>> SEND SCREENRUNNER STARTED MSG to TMP.WND <<<<<<<==========\n");
    else
      PLAYER_LOG(fn, "===========>>>>>>> FAILED to SEND SCREENRUNNER STARTED MSG to TMP.WND <<<<<<<==========\n");
  });
}

// The result is only logged: a missing agent does not disturb the player, and the next timer tick
// tries again.
void TiloPlayer::SendHeatbeatToLoAgent() {
  const char* fn = "TiloPlayer::SendHeatbeatToLoAgent";
  peermail::Post(kSignageAgentTitle, UM_HEARTBEAT_TO_LOAGENT, 0, 0, [fn](bool sent) {
    if (sent)
      PLAYER_LOG(fn, "Send Heartbeat to LoAgent\n");
    else
      PLAYER_LOG(fn, "Can't Find LoAgent, Failed to send Heartbeat\n");
  });
}

void TiloPlayer::OnTimer(uint32_t id) {
  if (id == kHeartbeatTimer) {
    SendHeatbeatToLoAgent();
    // A stopped layout's picture streams: their receivers go once their sources have.
    std::unique_lock<std::recursive_mutex> g(m_lock, std::try_to_lock);
    if (g.owns_lock() && m_mediaSync) m_mediaSync->SweepReceivers();
    return;
  }
  if (id == kWatchdogTimer) {
    // The timer is off while the check runs and is set again only at the end, so after a device
    // failure no further check follows the quit.
    m_loop->KillTimer(kWatchdogTimer);
    bool failed = false;
    {
      std::lock_guard<std::recursive_mutex> g(m_lock);
      failed = m_builder && m_builder->IsDeviceFail();
    }
    if (failed) {
      plat::LdLogWriter::Printf(kPlayerSource, __LINE__, 5,
                                "\n\tTiloPlayer::OnTimer()-#%d: Unexpected Direct3D Device Exception...\n\n", __LINE__);
      // The exit code 1 tells a device failure from an exit by key, which gives 0. The lock is
      // free again before the callback runs.
      if (m_quit) m_quit(1);
      return;
    }
    {
      std::lock_guard<std::recursive_mutex> g(m_lock);
      if (m_builder) {
        // Raising the window with each check brings it back in front of windows opened since the
        // last one.
        if (auto screen = m_builder->GetWindow()) screen->Raise();
      }
    }
    m_loop->SetTimer(kWatchdogTimer, kWatchdogMs);
  }
}

// Returns the new state, true for paused. The flag changes even when there is no builder to pause.
bool TiloPlayer::TogglePause() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_paused = !m_paused;
  if (m_builder) m_builder->PauseRendering(m_paused);
  return m_paused;
}

// Writes the picture to one fixed file below the repository folder and then notifies the agent.
// False can mean a failed capture, in which case no notice goes out, or a notice that could not be
// sent.
bool TiloPlayer::CaptureScreen() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_builder || !m_config) return false;
  namespace fs = std::filesystem;
  fs::path file = plat::MapWindowsPath(m_config->m_repositoryDir) / "Thumbnail" / "Thumbnail.jpg";
  std::error_code ec;
  // The error code keeps this call from throwing. It is not looked at, since a missing folder
  // shows up when the capture tries to write.
  fs::create_directories(file.parent_path(), ec);
  if (m_builder->CapturePlayerScreen(file.string()) < 0) {
    plat::DebugOut("Failed to capture player screen!\n");
    return false;
  }
  // Runs on the dispatcher's thread: the result goes out from the window's own sender.
  return peermail::Send(kSignageAgentTitle, DT_KTLR2KSGN_CAPTURE_SCREEN_RESULT, 0, 1, [](bool sent) {
    if (sent) PLAYER_LOG("TiloPlayer::CaptureScreen", "DT_KTLR2KSGN_CAPTURE_SCREEN_RESULT\n");
  });
}

// Copies the address under the lock, so a reload on another thread cannot change it halfway.
// Without a config or a target it returns false and writes nothing.
bool TiloPlayer::GetBindingAddress(std::string* address) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (address == nullptr || !m_config) return false;
  *address = m_config->m_bindAddr;
  return true;
}

// Brings a reloaded record to the running parts. It needs the objects of Initialize and the wall
// sync made in Run, and changes nothing if one is missing. Each part is stopped, given its new
// values and started again, in that order, because the address and port take effect at the start.
bool TiloPlayer::ApplyChangedConfig() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  const char* fn = "TiloPlayer::ApplyChangedConfig";
  if (!m_config || !m_executer || !m_listener || !m_layoutLocator || !m_mediaSync || !m_builder || !m_wallSync ||
      !m_receivers)
    return false;
  const ScreenrunnerConfig& c = *m_config;
  const bool baseChanged = (c.m_changed & 1) != 0;
  // Requests find no locator while the components are re-wired.
  m_executer->SetLayoutLocator(nullptr);
  ConfigureLocator();
  m_executer->SetLayoutLocator(m_locator);
  // Every listener starts again on the binding address and its port, changed or not.
  auto failed = [&](const char* what) {
    PLAYER_LOG(fn, "Failed to restart %s [%s]\n", what, c.m_bindAddr.c_str());
    m_listener->StopUnicast();
    m_wallSync->Stop();
    return false;
  };
  // The media sync: its listener, VMID, contents folder and address; the timings stay.
  mediasync::MediaSync& m = *m_mediaSync;
  m.StopUnicast();
  m.SetWallID(static_cast<int16_t>(c.m_wallId));
  // The first setter that fails ends the chain, so the listener never opens with only part of the
  // new settings.
  if (!m.SetVMID(c.m_vmid) || !m.SetContentsFolder(c.m_contentsDir) || !m.SetOwnAddress(c.m_bindAddr) ||
      !m.StartUnicast(c.m_bindAddr, c.m_mediaSyncPort))
    return failed("the media sync");
  if (m_textSync) {
    m_textSync->StopUnicast();
    m_textSync->SetWallID(static_cast<int16_t>(c.m_wallId));
    m_textSync->SetRepositoryFolder(c.m_contentsDir);
    m_textSync->SetStatusFolder(c.m_statusDir);
    if (!m_textSync->StartUnicast(c.m_bindAddr, c.m_textSyncPort)) return failed("the text sync");
  }
  if (m_rtpSync) {
    m_rtpSync->Stop();
    m_rtpSync->SetOwnAddress(c.m_bindAddr);
    m_rtpSync->SetWallID(static_cast<int16_t>(c.m_wallId));
    if (!m_rtpSync->Start(c.m_rtpSyncPort)) return failed("the stream re-sync");
  }
  m_builder->SetMpeg2SyncDelay(c.m_mpeg2SyncDelay);
  // Clock caster, sync clock and scene sync; the play-state log follows a new base folder.
  if (!m_wallSync->Restart(wallsync::WallSyncSettings::FromConfig(c), baseChanged)) return failed("the wall sync");
  // A wall sync or a media sync that could not start with the old settings joins the
  // locator now.
  AttachSyncParts(true, m.HasUnicastServer());
  if (m_syncParts)
    m_syncParts->SetWallID(static_cast<uint16_t>(c.m_wallId));
  else
    m_wallSync->SetWallID(static_cast<int16_t>(c.m_wallId));
  // The request port reopens after the syncs, so requests to the new address meet parts that
  // already have their new settings.
  m_listener->StopUnicast();
  if (!m_listener->StartUnicast(c.m_bindAddr, c.m_sceneCtrlPort)) return failed("the request listener");
  m_executer->SetMainWindow(this);
  m_executer->SetDefaultContentsPath(c.m_defaultContentsPath);
  m_executer->SetConfigFolder(c.m_configDir);
  m_executer->SetTemplatePaths(c.m_tllDir, c.m_lastTltName, c.m_lastTltId);
  m_wallSync->Caster().SetEditMode(c.m_editMode);
  m.SetEditMode(c.m_editMode);
  if (m_syncParts) m_syncParts->SetEditMode(c.m_editMode);
  plat::DebugPrintf(c.m_editMode ? "START WITH [EDIT] MODE IN - %s " : "START WITH <PLAY> MODE IN - %s ", fn);
  return true;
}

// Takes the parts down in the reverse sense of their use: first the threads and listeners that
// call in, then the users of the builder, then the builder. Each step checks its pointer, so the
// destructor can call this again after an earlier release.
void TiloPlayer::Release() {
  // The wall sync calls into the content in play: it ends before what plays goes.
  if (m_wallSync) m_wallSync->Stop();
  // The workers may wait for this lock (a configuration update): end them first.
  if (m_executer) m_executer->Stop();
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_loop) m_loop->KillTimer(kHeartbeatTimer);
  if (m_listener) {
    plat::DebugOut("\t\tRelease Player Listener...\n");
    m_listener->StopUnicast();
    m_listener->StopMulticast();
    m_listener->DestroyRequestWindow();
  }
  if (m_executer) {
    plat::DebugOut("\t\tRelease Player Executer...\n");
    // The executer was already stopped above, before the lock was taken; here it is destroyed,
    // ahead of the queue it reads from.
    m_executer->Stop();
    m_executer.reset();
  }
  if (m_queue) {
    plat::DebugOut("\t\tRelease Play Queue...\n");
    m_queue.reset();
  }
  // The media step and the stream re-sync end before the content and the builder go.
  if (m_rtpSync) {
    plat::DebugOut("\t\tRelease RTP Synchronizer...\n");
    m_rtpSync->Stop();
  }
  if (m_mediaSync) {
    plat::DebugOut("\t\tRelease Media Synchronizer...\n");
    // The listener closes before the wait, so no new message can give the media sync more work
    // meanwhile.
    m_mediaSync->StopUnicast();
    m_mediaSync->WaitIdle(5000);
  }
  if (m_effects) m_effects->Close();
  // The locator lets go of its sources before the builder goes.
  if (m_wallSync) {
    // The wall sync object outlives this method, so its caster must forget the text sync and the
    // builder, which are destroyed below.
    m_wallSync->Caster().SetTextReport(nullptr);
    m_wallSync->Caster().SetBuilder(nullptr);
  }
  if (m_layoutLocator) {
    // Only pointers to the player's own objects are cleared; a locator or command set that came
    // from elsewhere stays in place.
    if (m_locator == m_layoutLocator.get()) m_locator = nullptr;
    if (m_commands == m_commandFactory.get()) m_commands = nullptr;
    // The command factory holds a pointer to the locator, so it goes first.
    m_commandFactory.reset();
    m_layoutLocator.reset();
  }
  // Goes after the locator, which points to it, and before the media, stream and text syncs, to
  // which it points itself.
  m_syncParts.reset();
  m_mediaSync.reset();
  m_rtpSync.reset();
  // The stream re-sync uses this adapter, and the adapter uses the builder, so it goes between the
  // two.
  m_rtpBuilder.reset();
  if (m_effects) plat::DebugOut("\t\tRelease Effect Manager...\n");
  m_effects.reset();
  // The ticker and the overlays draw through the builder: they go before it.
  if (m_textSync) plat::DebugOut("\t\tRelease Text Synchronizer...\n");
  m_textLocator.reset();
  m_textSync.reset();
  if (m_identify) plat::DebugOut("\t\tRelease IdentifyThread...\n");
  m_identify.reset();
  if (m_identifyNumber) plat::DebugOut("\t\tRelease m_pIdentifyNumThread...\n");
  m_identifyNumber.reset();
  if (m_builder) {
    plat::DebugOut("\t\tRelease Media Builder...\n");
    m_builder->Terminate();
    m_builder.reset();
  }
  if (m_receivers) plat::DebugOut("\t\tRelease Stream Receiver Manager...\n");
  // The receivers and the switch manager were lent to the locator and the media sync, so they go
  // once both are gone.
  m_receivers.reset();
  if (m_matSwitchMgr) plat::DebugOut("\t\tRelease m_pMatSwitchMgr...\n");
  m_matSwitchMgr.reset();
  m_listener.reset();
}
