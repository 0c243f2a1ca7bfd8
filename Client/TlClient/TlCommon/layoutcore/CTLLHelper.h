#pragma once
// Reads a whole wall layout file into layout records, writes records back as a layout
// file (the only writer of layouts), and answers questions about the layout read last:
// its head, copies of its lists, the files each PC of the wall needs, and a new id for a
// content file. Results are the layout model's 1 and 0; failures also leave a line on the
// debug output. One object serves one thread at a time.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <layoutcore/CXmlHandler.h>
#include <layoutcore/TllRecords.h>

class CTLLHelper {
 public:
  // The player edition of a layout that names none.
  static constexpr const char* kDefaultPlayerType = "qPLAYER";

  CTLLHelper();
  ~CTLLHelper();
  // A copy would share the tree.
  CTLLHelper(const CTLLHelper&) = delete;
  CTLLHelper& operator=(const CTLLHelper&) = delete;

  // Reads the layout at path (used as it stands) into a new tree that replaces the one
  // held; 1 when read. A file that cannot be loaded keeps the earlier tree; a layout that
  // fails later leaves the part read so far.
  int ParsingTLLFile(std::string_view path);
  // Releases the document of a failed read; the tree stays. 1 on success.
  int Release();

  // Writes layout to path through a temporary file beside it, so a failed write leaves an
  // existing file as it was. layout is only read. 1 when the file was written.
  int MakeTLLFile(const _TLLFILEFORMAT* layout, std::string_view path);

  // The content head of the layout read last (empty texts and 0 without one).
  std::string GetContentID() const;
  std::string GetFileName() const;  // the layout's name
  std::string GetFileID() const;
  std::string GetVersion() const;
  std::string GetPlayerType() const;
  std::string GetDeviceType() const;  // the same as GetPlayerType
  int IsNaturalFill() const;
  int IsRegularForm() const;
  // Columns and rows of a regular wall, else 0 and 0. 1, or 0 without a layout.
  int GetWallArray(int& columns, int& rows) const;
  int GetWallBoundary(int& width, int& height) const;
  // The tree's own switcher record (not a copy); null without one.
  std::shared_ptr<_MATRIXSWITCHERFORMAT> GetMatrixSwitcherMap() const;

  // Append copies to the caller's list (created when the caller passes none). Copies of
  // groups and scenes get lists of their own, except the effect dependencies of sources
  // and the output lists of screens, which they share with the tree. 0 without a layout.
  int GetMonitorMapList(TllList<_MONITORFORMAT>& list) const;
  int GetMediaContentsList(TllList<_MEDIACONTENTSFORMAT>& list) const;
  int GetSceneList(TllList<_SCENEFORMAT>& list) const;
  // Sets list to null when the layout lists no files.
  int GetFileItemList(TllList<_FILEITEMFORMAT>& list) const;

  // Gives a content file the id newID in place of oldID (compared without case) in every
  // source and in the first file item that has it, then writes the tree to path.
  int SetNewFileIDToTLLFile(std::string_view oldID, std::string_view newID,
                            std::string_view path);
  // For each VmID of the wall, the ids of the picture and video files that any scene
  // shows on any of that PC's monitors (entries already in map are extended). 0 without
  // monitors or scenes.
  int GetDownloadFileMap(std::map<std::string, std::vector<std::string>>& map) const;
  // Appends the file ids of the picture and video sources of the groups mcIDs names.
  void MCIdsToFileID(const std::set<int>& mcIDs, std::vector<std::string>& fileIDs) const;

 private:
  friend struct CTLLHelperTestAccess;

  // Reading steps; each fills what the caller created.
  int ParsingMonitorMap(std::vector<_MONITORFORMAT>& list);
  int ParseMatrixSwitcherMap(_MATRIXSWITCHERFORMAT& record);
  int ParsingMediaContents(std::vector<_MEDIACONTENTSFORMAT>& list);
  int GetMediaContents(XmlNode node, _MEDIACONTENTSFORMAT& record);
  int GetMediaSource(XmlNode node, _MEDIAFILEFORMAT& source);
  int ParsingScene(std::vector<_SCENEFORMAT>& list);
  int GetScreen(XmlNode node, _SCREENFORMAT& screen);
  int GetSection(XmlNode node, _SECTIONFORMAT& section);
  int ParsingFileItems(_TLLFILEFORMAT& tree);

  static int WCHARToFloat(std::string_view text, float& out);
  // Refuses a value out of the range of a float, leaving out as it was.
  static int BstrToFloat(std::string_view text, float& out);

  // Writing steps.
  int SetMediaContents(const _MEDIACONTENTSFORMAT& group, XmlNode parent);
  int WriteHead(const _TLLFILEFORMAT& layout, XmlNode content);
  int WriteMonitorMap(const _TLLFILEFORMAT& layout, XmlNode content);
  int WriteMatrixSwitcherMap(const _TLLFILEFORMAT& layout, XmlNode content);
  int WriteScene(const _SCENEFORMAT& scene, XmlNode content);
  int WriteScreen(const _SCREENFORMAT& screen, XmlNode parent);
  int WriteSection(const _SECTIONFORMAT& section, XmlNode parent);
  int WriteFileItems(const _TLLFILEFORMAT& layout, XmlNode content);
  // Element builders that place the new node under parent at depth, after the line
  // break and TABs that put it on a line of its own. Null on failure.
  XmlNode AddContainer(XmlNode parent, std::string_view name, int depth);
  XmlNode AddText(XmlNode parent, std::string_view name, std::string_view text, int depth);
  XmlNode AddInt(XmlNode parent, std::string_view name, int value, int depth);
  XmlNode AddPlaced(XmlNode parent, XmlNode child, int depth);
  // Ends a container at depth: its end tag lines up with its start tag.
  bool CloseContainer(XmlNode element, int depth);
  static bool AddAttr(XmlNode element, std::string_view name, const XmlValue& value,
                      CXmlHandler& xml);

  // Copies with lists of their own.
  static int GetMediaSourceList(const _MEDIACONTENTSFORMAT& group,
                                TllList<_MEDIAFILEFORMAT>& list);
  static int GetEffectList(const _MEDIAFILEFORMAT& source, TllList<_Effect>& list);
  static int GetScreenList(const _SCENEFORMAT& scene, TllList<_SCREENFORMAT>& list);
  static int GetSectionList(const _SCENEFORMAT& scene, TllList<_SECTIONFORMAT>& list);
  static int GetMonitorList(const _SECTIONFORMAT& section, TllStringList& list);
  static int GetMcList(const _SECTIONFORMAT& section, TllStringList& list);

  void FreeTree();
  // Text lookups of the reader; a text is taken whole.
  bool Child(XmlNode node, std::string_view name, std::string& text) const;
  bool ChildInt(XmlNode node, std::string_view name, int& value) const;
  // Logs why the layout being read is refused; returns 0.
  int Refuse(std::string_view what) const;

  std::unique_ptr<_TLLFILEFORMAT> m_pTLLFile;
  CXmlHandler m_xml;
  std::string m_path;  // the file being read or written, for the debug lines
};
