#pragma once
// The agent's record of the schedule side of the wall: the current schedule, where
// schedule files lie, the operation mode, and the player control that stops a schedule.
#include <mutex>
#include <string>
#include <string_view>

class PlayerControl;

class TlScheduler {
 public:
  static constexpr size_t kIdChars = 36;
  static constexpr size_t kVmIdChars = 7;

  void SetPlayerControl(PlayerControl* control) { m_playerControl = control; }
  PlayerControl* GetPlayerControl() const { return m_playerControl; }

  // The schedule folder becomes folder + "\schedule"; an empty folder is only logged.
  void SetRepositDir(std::string_view folder);
  // Copies of the ids (both empty: nothing of the agent fills them yet).
  std::string GetScheduleID() const;
  std::string GetLastScheduleID() const;
  // False for an empty id; else stops the playing schedule and points at the new file.
  bool SetScheduleFile(std::string_view scheduleId);
  bool ClearSchedule();
  bool SetVmID(std::string_view vmid);
  void SetOperMode(bool sceneControl);
  bool IsSceneControl() const;

  std::string GetScheduleFolder() const;
  std::string GetScheduleFile() const;
  std::string GetVmID() const;

 private:
  PlayerControl* m_playerControl = nullptr;
  // The ids and paths are written by the update and stop jobs, which never run for the
  // same schedule at once; the lock only keeps the strings whole for readers.
  mutable std::mutex m_lock;
  std::string m_vmid;
  std::string m_scheduleFolder;
  std::string m_scheduleFile;
  std::string m_currentId;
  std::string m_lastId;
  bool m_sceneControl = true;
};
