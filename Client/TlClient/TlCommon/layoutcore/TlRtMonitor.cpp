/*
 * Makes independent copies of the monitor and matrix switcher descriptions and hands over what
 * they own. The setters for a model or an output list take ownership by unique_ptr and refuse
 * null, so a bad call leaves the present one in place. Each CloneFrom copies plain fields first
 * and then duplicates the owned object, so source and clone share no model or list.
 */
#include <layoutcore/TlRtMonitor.h>

bool TlRtMonitorModel::CloneFrom(const TlRtMonitorModel& other) {
  m_name = other.m_name;
  m_resolutionWidth = other.m_resolutionWidth;
  m_resolutionHeight = other.m_resolutionHeight;
  m_panelWidth = other.m_panelWidth;
  m_panelHeight = other.m_panelHeight;
  m_bezelWidth = other.m_bezelWidth;
  m_bezelHeight = other.m_bezelHeight;
  return true;
}

bool TlRtMonitor::SetModel(std::unique_ptr<TlRtMonitorModel> model) {
  if (!model) return false;
  m_model = std::move(model);
  return true;
}

bool TlRtMonitor::CloneFrom(const TlRtMonitor& other) {
  if (&other == this) return true;
  m_id = other.m_id;
  m_positionX = other.m_positionX;
  m_positionY = other.m_positionY;
  m_width = other.m_width;
  m_height = other.m_height;
  m_angle = other.m_angle;
  if (!other.m_model) {
    m_model.reset();
    return true;
  }
  // An existing model is overwritten in place, so a pointer from GetModel stays valid across this
  // path; the reset above ends it.
  if (!m_model) m_model = std::make_unique<TlRtMonitorModel>();
  return m_model->CloneFrom(*other.m_model);
}

bool TlRtMatrixSwitcher::SetOutputList(std::unique_ptr<MsOutputList> list) {
  if (!list) return false;
  m_outputs = std::move(list);
  return true;
}

int TlRtMatrixSwitcher::GetOutputList(MsOutputList*& out) const {
  if (!m_outputs) return 0;
  out = m_outputs.get();
  return 1;
}

bool TlRtMatrixSwitcher::CloneFrom(const TlRtMatrixSwitcher& other) {
  if (&other == this) return true;
  m_name = other.m_name;
  m_model = other.m_model;
  m_type = other.m_type;
  m_ipAddress = other.m_ipAddress;
  m_port = other.m_port;
  m_useAuthority = other.m_useAuthority;
  m_authorityLevel = other.m_authorityLevel;
  m_password = other.m_password;
  m_outputs = other.m_outputs ? std::make_unique<MsOutputList>(*other.m_outputs)
                              : std::make_unique<MsOutputList>();
  return true;
}
