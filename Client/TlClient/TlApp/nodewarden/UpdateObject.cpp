#include "UpdateObject.h"

#include <platform/DebugOut.h>

bool UpdateObject::DoProcess(void*) {
  if (m_updater == nullptr) return false;
  std::string id;
  if (m_announcement) {
    if (m_announcement->GetMessageW() == TiloraParser::kTextUpdate) {
      // The server announces a text update with a "Text Update" object; a "Text Process"
      // one is read too.
      if ((!m_announcement->GetFileID(id) || id.empty()) && (!m_announcement->GetTextProcessingID(id) || id.empty()))
        return false;
    } else if (m_kind == UPDATE_SCHEDULE) {
      if (!m_announcement->GetScheduleID(id)) {
        plat::DebugPrintf("Failed to get schedule id..........\n");
        return false;
      }
      plat::DebugPrintf("Update Schedule........\n%s\n", id.c_str());
    } else if (m_announcement->GetMessageW() == TiloraParser::kStopPlay) {
      return false;
    }
  }
  return m_updater->Update(m_kind, id);
}
