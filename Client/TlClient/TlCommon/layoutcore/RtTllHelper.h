#pragma once
// Reads wall layouts (and, with the same steps, wall templates and server playlists) into
// a runtime content tree for one PC of the wall, identified by its VmID and device id.
// One object reads one document at a time; it keeps only its repository folder between
// parses. Failures are reported by false and lines on the debug output.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <layoutcore/CXmlHandler.h>
#include <layoutcore/LmMsgScheduleObj.h>
#include <layoutcore/TlRtContent.h>
#include <layoutcore/TlRtTextContent.h>

class RtTllHelper {
 public:
  // Texts are read into buffers of this many UTF-16 units (terminator included).
  static constexpr size_t kTextUnits = 260;
  // Type texts of media sources.
  static constexpr size_t kTypeUnits = 32;
  // This PC's VmID for effect delays when the configuration file gives none.
  static constexpr const char* kDefaultVmid = "VM999";

  // The reader never changes or saves what it loads, so whitespace between elements is not
  // kept and texts stay in their elements.
  RtTllHelper() {
    m_xml.SetKeepWhitespace(false);
    m_xml.SetTextInElements(true);
  }
  virtual ~RtTllHelper() = default;
  RtTllHelper(const RtTllHelper&) = delete;
  RtTllHelper& operator=(const RtTllHelper&) = delete;

  // The folder layout file names are relative to; an empty text is accepted.
  bool SetRepositDirectroy(std::string_view folder);
  const std::string& RepositoryDirectory() const { return m_repository; }

  // Reads the layout fileName (relative to the repository folder; it may not leave it)
  // into content, which the caller created empty and keeps. allScreens takes the screens
  // of every monitor instead of this PC's only. On false the caller drops the content.
  bool ParseTLL(std::string_view fileName, std::string_view vmid, TlRtContent* content,
                std::string_view devId, bool allScreens);

  // Reads the wall template at path (a full path) into content: this PC's monitor is the
  // one with devId; every scene gets one pattern screen showing this PC's part of the wall.
  bool ParseTLT(std::string_view path, std::string_view vmid, std::string_view devId,
                TlRtContent* content);

  // Reads the text layout fileName (relative to the repository folder) and its message
  // files (<repository>/<message id>/<file name>) into content, keeping this PC's geometry
  // of every message. True when the head was read and a message file could be opened.
  bool ParseTLX(std::string_view fileName, std::string_view vmid, TlRtTextContent* content);

  // The wall template at path plus the signage player's playlist record: one group
  // "PlaylistFromServer" played as one picture across the wall by the pattern screens.
  bool ParsePlaylistFromServer(std::string_view path, std::string_view vmid,
                               std::string_view devId, TlRtContent* content,
                               const _LmMsgScheduleObj* schedule);

  // The record's effect codes as texts; nullopt for an unknown code.
  static std::optional<std::string> ConvertEffectOption2String(int code);
  static std::optional<std::string> ConvertEffectDelayDirection2String(int code);
  // This PC's delay of an effect that travels across a regular grid.
  static int GetMyDelay(int directionCode, int step, const TlRtContent* content,
                        std::string_view vmid);

  // value + 0.5 in double precision, truncated toward zero.
  static int RoundOff(float value);

  // The layout file a name from outside stands for: confined below the repository
  // folder, found without regard to case when the exact name is missing.
  std::optional<std::string> ResolveLayoutPath(std::string_view fileName) const;

 private:
  bool SetBoundary(TlRtContent* content);
  bool SetMonitorInfo(TlRtContent* content, std::string_view vmid, std::string_view devId,
                      bool templateMode);
  bool SetMatrixSwitcherMap(TlRtContent* content);

  bool AddMediaContents(TlRtContent* content);
  bool AddMediaSources(TlRtMediaContents* group, XmlNode groupNode);
  // gathered: the source's effects and effect dependencies were found on the way (into
  // m_effectNodes and m_entryNodes).
  bool AddFileSource(TlRtMediaSource* source, XmlNode sourceNode, std::string_view typeText,
                     bool& gathered);
  // The first element below a source of each name (without regard to case), its Effect
  // children and the MonitorMapID children of its first EffectDependency, in one pass over
  // the load's index; false when the index cannot answer.
  bool GatherSource(XmlNode sourceNode, std::span<const std::string_view> names, XmlNode* found);
  bool AddRTPStreamSource(TlRtMediaSource* source, XmlNode sourceNode);
  bool AddIPSource(TlRtMediaSource* source, XmlNode sourceNode);
  bool AddInputSource(TlRtMediaSource* source, XmlNode sourceNode);
  bool AddMatrixSwitcherSource(TlRtMediaSource* source, XmlNode sourceNode);
  void AddEffect(TlRtMediaSource* source, XmlNode sourceNode, bool gathered = false);
  // This PC's VmID from tilora.cfg, read once per parse.
  const std::string& ConfigVmid();

  bool AddScenes(TlRtContent* content, bool patternMode);
  int AddScreens(TlRtContent* content, TlRtScene* scene, XmlNode sceneNode,
                 std::string_view monitorId);
  int AddTempScreen(TlRtScene* scene, XmlNode sceneNode);
  bool GetRBXOutputInfo(XmlNode destinationNode, TlRtScreen* screen);
  int AddFakeScreenForPattern(TlRtContent* content, TlRtScene* scene, XmlNode sceneNode,
                              std::string_view monitorId);

  bool ReadTemplateHead(TlRtContent* content, const char* caller);
  void LengthenFirstScene(TlRtContent* content);
  bool AddPlaylistMediaContents(TlRtContent* content, const _LmMsgScheduleObj& schedule,
                                std::string_view vmid);

  bool AddTextMessages(TlRtTextContent* content);
  bool AddTextMessage(TlRtTextContent* content, std::string_view id, std::string_view fileName);
  static bool SetScreenInfo(const CXmlHandler& document, TlRtTextMessage* message,
                            std::string_view vmid);

  // Lookups with the reader's buffer size.
  bool Child(XmlNode node, std::string_view name, std::string& text) const;
  bool Attr(XmlNode node, std::string_view name, std::string& text) const;
  // The text of an element found before, in place, cut as the reader's buffer would cut it
  // (a cut text is kept in scratch).
  bool TextOf(XmlNode element, std::string_view& text, std::string& scratch) const;
  void EndParse();

  CXmlHandler m_xml;
  // Lists reused from one source to the next (a source's effects and its dependencies) and
  // from one group or scene to the next (its sources, its screens).
  XmlNodeList m_effectNodes;
  XmlNodeList m_entryNodes;
  XmlNodeList m_sourceNodes;
  XmlNodeList m_screenNodes;
  std::vector<std::unique_ptr<TlRtMediaSource>> m_readySources;  // a group's, read, not yet added
  // Room for an effect's values cut to their fields, reused from one source to the next.
  std::string m_effectCut[5];
  std::string m_repository;
  bool m_allScreens = false;
  std::optional<std::string> m_configVmid;
};
