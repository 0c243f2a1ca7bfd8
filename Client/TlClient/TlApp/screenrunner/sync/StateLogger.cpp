/*
 * Publishes the player's current play state through a small fixed-size file that is overwritten in
 * place. Update only replaces the record in memory; the poll thread that Start creates later
 * stamps a copy with the time and writes it out. SetPath must succeed before Start, and Update is
 * refused until Start has run. m_threadLock guards the thread pointer and m_lock the path and
 * record; Start takes them in that order.
 */
#include "sync/StateLogger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <platform/Bytes.h>
#include <platform/DebugOut.h>
#include <platform/Paths.h>

namespace wallsync {

namespace {

constexpr size_t kMaxPathChars = 259;
constexpr const char* kPlayStateSuffix = "\\log\\playstate.log";

// "D:\" passes, while "D:" and the drive-relative "D:x" do not.
bool IsDriveLetterPath(std::string_view s) {
  return s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && s[2] == '\\';
}

// A PC set up here names its folder as this system does ("/var/lib/tilora"), as the agent,
// which reads the file, does too.
bool IsAbsoluteLocalPath(std::string_view s) { return s.size() >= 2 && s[0] == '/' && s[1] != '/'; }

}  // namespace

// The layout must match Decode field by field: three ids of 37 two-byte units (222 bytes), 2 of
// padding, 12 for the scene and time, 4 for the last flags, 240 in all.
std::array<uint8_t, kPlayStateRecordSize> PlayStateRecord::Encode() const {
  plat::ByteWriter w(kPlayStateRecordSize);
  w.wideField(scheduleId, kPlayStateIdUnits);
  w.wideField(contentId, kPlayStateIdUnits);
  w.wideField(textId, kPlayStateIdUnits);
  w.zeros(2);
  w.i32(sceneIndex);
  // The high half of the time goes first: 0x0102030405060708 is stored as 0x01020304, then
  // 0x05060708.
  w.u32(static_cast<uint32_t>(written >> 32));
  w.u32(static_cast<uint32_t>(written));
  w.u8(0);
  w.u8(editMode);
  w.zeros(2);
  std::array<uint8_t, kPlayStateRecordSize> out{};
  std::memcpy(out.data(), w.data().data(), kPlayStateRecordSize);
  return out;
}

bool PlayStateRecord::Decode(const uint8_t* data, size_t len) {
  if (data == nullptr || len < kPlayStateRecordSize) return false;
  plat::ByteReader r(data, kPlayStateRecordSize);
  scheduleId = r.wideField(kPlayStateIdUnits);
  contentId = r.wideField(kPlayStateIdUnits);
  textId = r.wideField(kPlayStateIdUnits);
  r.skip(2);
  sceneIndex = r.i32();
  uint64_t high = r.u32();
  uint64_t low = r.u32();
  written = (high << 32) | low;
  r.skip(1);
  editMode = r.u8();
  r.skip(2);
  return r.ok();
}

StateLogger::StateLogger() : m_time([] { return plat::LocalFileTimeNow(); }) {}

StateLogger::~StateLogger() { Stop(); }

bool StateLogger::SetPath(std::string_view base) {
  if (!IsDriveLetterPath(base) && !IsAbsoluteLocalPath(base)) return false;
  std::string full(base);
  full += kPlayStateSuffix;
  // The limit applies before mapping; the suffix takes 18 characters, so a base may have at most
  // 241.
  if (full.size() > kMaxPathChars) return false;
  std::lock_guard<std::mutex> g(m_lock);
  m_path = plat::MapWindowsPath(full);
  return true;
}

std::filesystem::path StateLogger::GetPath() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_path;
}

bool StateLogger::Start() {
  std::lock_guard<std::mutex> g(m_threadLock);
  {
    std::lock_guard<std::mutex> r(m_lock);
    if (m_path.empty()) return false;
    // Running already (a moved folder): the record in play stays.
    if (m_thread) return true;
    m_record = PlayStateRecord{};
    // Until the first Update the idle ids go out with scene 0, not the -1 that Update sets when
    // there is no content.
    m_record.sceneIndex = 0;
  }
  auto thread = std::make_unique<PollThread>();
  m_started.store(true);
  if (!thread->Start(this)) {
    m_started.store(false);
    thread->Stop();
    return false;
  }
  thread->SetPollingTime(kPollMs);
  m_thread = std::move(thread);
  return true;
}

void StateLogger::Stop() {
  std::unique_ptr<PollThread> thread;
  {
    std::lock_guard<std::mutex> g(m_threadLock);
    thread = std::move(m_thread);
  }
  if (thread) thread->Stop();
  m_started.store(false);
}

bool StateLogger::Update(const char* contentId, const char* textId, int16_t sceneIndex, bool editMode) {
  if (!m_started.load()) return false;
  std::lock_guard<std::mutex> g(m_lock);
  m_record = PlayStateRecord{};
  // An id of any other length counts as no content, and its scene index is dropped with it. The
  // text id is judged separately.
  if (contentId != nullptr && std::strlen(contentId) == kPlayStateIdLength) {
    m_record.contentId = contentId;
    m_record.sceneIndex = sceneIndex;
  } else {
    m_record.contentId = kIdleContentId;
    m_record.sceneIndex = -1;
  }
  m_record.textId = (textId != nullptr && std::strlen(textId) == kPlayStateIdLength) ? textId : kIdleTextId;
  m_record.editMode = editMode ? 1 : 0;
  return true;
}

uint32_t StateLogger::PollHandler() {
  WriteNow();
  return 0;
}

bool StateLogger::WriteNow() {
  std::filesystem::path path;
  PlayStateRecord record;
  {
    std::lock_guard<std::mutex> g(m_lock);
    path = m_path;
    record = m_record;
  }
  if (path.empty()) return false;
  // The folder's letter case may differ from ours on a tree copied from elsewhere.
  if (auto dir = plat::FindNoCase(path.parent_path().parent_path(), path.parent_path().filename().string()))
    path = *dir / path.filename();
  // No O_TRUNC: the open comes before the lock, so truncating here could empty the file while the
  // agent reads it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    plat::DebugPrintf("%s()-#%d: cannot open %s: %s\n", "StateLogger::PollHandler", __LINE__, path.c_str(),
                      std::strerror(errno));
    return false;
  }
  // The agent reads under the same lock; a held lock means try again next period.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // Stamped once the lock is held, so the time advances with each write even when the play state
  // is unchanged.
  record.written = m_time();
  auto bytes = record.Encode();
  ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), 0);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace wallsync
