#pragma once
// The hardware around a content: this PC's monitor in the wall with its panel model, and
// the matrix switcher a layout may route its sources through.
#include <memory>
#include <string>
#include <vector>

#include <layoutcore/RtText.h>

class TlRtMonitorModel {
 public:
  TlRtMonitorModel() = default;
  virtual ~TlRtMonitorModel() = default;
  TlRtMonitorModel(const TlRtMonitorModel&) = delete;
  TlRtMonitorModel& operator=(const TlRtMonitorModel&) = delete;

  RT_TEXT_ACCESSORS(SetName, GetName, m_name)
  void SetResolutionWidth(int v) { m_resolutionWidth = v; }
  int GetResolutionWidth() const { return m_resolutionWidth; }
  void SetResolutionHeight(int v) { m_resolutionHeight = v; }
  int GetResolutionHeight() const { return m_resolutionHeight; }
  void SetPanelWidth(int v) { m_panelWidth = v; }
  int GetPanelWidth() const { return m_panelWidth; }
  void SetPanelHeight(int v) { m_panelHeight = v; }
  int GetPanelHeight() const { return m_panelHeight; }
  void SetBezelWidth(int v) { m_bezelWidth = v; }
  int GetBezelWidth() const { return m_bezelWidth; }
  void SetBezelHeight(int v) { m_bezelHeight = v; }
  int GetBezelHeight() const { return m_bezelHeight; }

  bool CloneFrom(const TlRtMonitorModel& other);

 private:
  RtText<260> m_name;
  int m_resolutionWidth = 0;
  int m_resolutionHeight = 0;
  int m_panelWidth = 0;
  int m_panelHeight = 0;
  int m_bezelWidth = 0;   // left and right
  int m_bezelHeight = 0;  // top and bottom
};

class TlRtMonitor {
 public:
  TlRtMonitor() = default;
  virtual ~TlRtMonitor() = default;
  TlRtMonitor(const TlRtMonitor&) = delete;
  TlRtMonitor& operator=(const TlRtMonitor&) = delete;

  RT_TEXT_ACCESSORS(SetID, GetID, m_id)
  const std::string& ID() const { return m_id.Str(); }
  void SetPositionX(int v) { m_positionX = v; }
  int GetPositionX() const { return m_positionX; }
  void SetPositionY(int v) { m_positionY = v; }
  int GetPositionY() const { return m_positionY; }
  void SetWidth(int v) { m_width = v; }
  int GetWidth() const { return m_width; }
  void SetHeight(int v) { m_height = v; }
  int GetHeight() const { return m_height; }
  void SetAngle(int v) { m_angle = v; }
  int GetAngle() const { return m_angle; }
  // False for none; a model it replaces is deleted.
  bool SetModel(std::unique_ptr<TlRtMonitorModel> model);
  TlRtMonitorModel* GetModel() const { return m_model.get(); }

  // A deep copy: the clone gets a model of its own (none when other has none).
  bool CloneFrom(const TlRtMonitor& other);

 private:
  RtText<260> m_id;
  int m_positionX = 0;
  int m_positionY = 0;
  int m_width = 0;
  int m_height = 0;
  int m_angle = 0;  // degrees
  std::unique_ptr<TlRtMonitorModel> m_model;
};

// One output of the matrix switcher.
struct _MSOUTPUT {
  std::string id;    // the output's id in the layout
  int number = 0;    // the switcher's output number
  std::string name;
  bool operator==(const _MSOUTPUT&) const = default;
};
using MsOutputList = std::vector<_MSOUTPUT>;

class TlRtMatrixSwitcher {
 public:
  // The switcher's control port when the layout gives none.
  static constexpr int kDefaultPort = 23;

  TlRtMatrixSwitcher() = default;
  virtual ~TlRtMatrixSwitcher() = default;
  TlRtMatrixSwitcher(const TlRtMatrixSwitcher&) = delete;
  TlRtMatrixSwitcher& operator=(const TlRtMatrixSwitcher&) = delete;

  RT_TEXT_ACCESSORS(SetName, GetName, m_name)
  RT_TEXT_ACCESSORS(SetModel, GetModel, m_model)
  RT_TEXT_ACCESSORS(SetType, GetType, m_type)
  RT_TEXT_ACCESSORS(SetIpAddress, GetIpAddress, m_ipAddress)
  void SetPort(int v) { m_port = v; }
  int GetPort() const { return m_port; }
  RT_TEXT_ACCESSORS(SetUseAuthority, GetUseAuthority, m_useAuthority)
  RT_TEXT_ACCESSORS(SetAuthorityLevel, GetAuthorityLevel, m_authorityLevel)
  // The login password as the layout gives it; never logged.
  RT_TEXT_ACCESSORS(SetPassword, GetPassword, m_password)
  // False for none; a list it replaces is deleted.
  bool SetOutputList(std::unique_ptr<MsOutputList> list);
  // 0 (out untouched) without a list; else 1 with the switcher's own list.
  int GetOutputList(MsOutputList*& out) const;

  // After a clone the switcher always has a list, empty when other had none.
  bool CloneFrom(const TlRtMatrixSwitcher& other);

 private:
  RtString m_name;
  RtString m_model;
  RtString m_type;
  RtString m_ipAddress;
  int m_port = kDefaultPort;
  RtString m_useAuthority;
  RtString m_authorityLevel;
  RtString m_password;
  std::unique_ptr<MsOutputList> m_outputs;
};
