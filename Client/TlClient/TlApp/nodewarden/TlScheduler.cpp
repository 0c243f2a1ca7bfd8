/*
 * Holds the schedule strings and the operation mode behind one mutex and hands them out as copies.
 * SetRepositDir has to come before SetScheduleFile, which builds its path from the folder in force
 * at that moment; a later folder change leaves a file path already set as it is. Choosing a file
 * first sends a stop through the player control, if one was given.
 */
#include "TlScheduler.h"

#include "AgentLog.h"
#include "PlayerControl.h"

namespace {
constexpr const char* kSchedulerSource = ".\\TlScheduler";
}

void TlScheduler::SetRepositDir(std::string_view folder) {
  if (folder.empty()) {
    AGENT_LOG(LDLOG_LEVEL_TRACE, kSchedulerSource, "TlScheduler::SetRepositDir", "Empty repository path\n");
    return;
  }
  std::lock_guard<std::mutex> g(m_lock);
  m_scheduleFolder = std::string(folder) + "\\schedule";
}

std::string TlScheduler::GetScheduleID() const {
  std::string id;
  {
    std::lock_guard<std::mutex> g(m_lock);
    id = m_currentId;
  }
  plat::DebugPrintf("%s()-#%d: Get schedule id from scheduler : [%s]\n", "TlScheduler::GetScheduleID", __LINE__,
                    id.c_str());
  return id;
}

std::string TlScheduler::GetLastScheduleID() const {
  std::string id;
  {
    std::lock_guard<std::mutex> g(m_lock);
    id = m_lastId;
  }
  plat::DebugPrintf("%s()-#%d: Get schedule id from scheduler : [%s]\n", "TlScheduler::GetLastScheduleID",
                    __LINE__, id.c_str());
  return id;
}

bool TlScheduler::SetScheduleFile(std::string_view scheduleId) {
  if (scheduleId.empty()) return false;
  std::string last;
  {
    std::lock_guard<std::mutex> g(m_lock);
    last = m_lastId;
  }
  // The id was copied out under the lock and the lock released, so Stop runs without it and a slow
  // stop does not block the readers.
  if (m_playerControl != nullptr) m_playerControl->Stop(last, "SCH");
  std::lock_guard<std::mutex> g(m_lock);
  // An id longer than 36 characters is cut; SCH1 is shorter and goes in whole, giving
  // folder\SCH1\Schedule.sch.
  m_scheduleFile = m_scheduleFolder + "\\" + std::string(scheduleId.substr(0, kIdChars)) + "\\Schedule.sch";
  return true;
}

bool TlScheduler::ClearSchedule() {
  std::lock_guard<std::mutex> g(m_lock);
  m_scheduleFile = m_scheduleFolder;
  m_currentId.clear();
  m_lastId.clear();
  return true;
}

bool TlScheduler::SetVmID(std::string_view vmid) {
  std::lock_guard<std::mutex> g(m_lock);
  // Keeps the first seven characters: VM0012345 becomes VM00123.
  m_vmid = std::string(vmid.substr(0, kVmIdChars));
  return true;
}

void TlScheduler::SetOperMode(bool sceneControl) {
  std::lock_guard<std::mutex> g(m_lock);
  m_sceneControl = sceneControl;
}

bool TlScheduler::IsSceneControl() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_sceneControl;
}

std::string TlScheduler::GetScheduleFolder() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_scheduleFolder;
}

std::string TlScheduler::GetScheduleFile() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_scheduleFile;
}

std::string TlScheduler::GetVmID() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_vmid;
}
