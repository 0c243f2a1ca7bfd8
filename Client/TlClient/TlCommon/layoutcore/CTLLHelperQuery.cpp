// Questions about the layout read last: its head, copies of its lists, the files each PC
// of the wall needs, and a new id for a content file.
#include <layoutcore/CTLLHelper.h>

#include <algorithm>

#include <platform/DebugOut.h>
#include <platform/Text.h>

namespace {

// Source types whose files a PC downloads, compared exactly.
constexpr const char* kDownloadTypes[] = {"Image", "Video"};

// Unlike the writer's type tests, this compare minds case, so only the two spellings in the table
// count as a file to download.
bool IsDownloaded(const std::string& type) {
  return std::any_of(std::begin(kDownloadTypes), std::end(kDownloadTypes),
                     [&](const char* t) { return type == t; });
}

// The caller must make sure that from is not null; both users test it first. Records are copied
// one by one behind what the caller's list already holds, so any list that a record points to
// stays shared with the tree.
template <class T>
void AppendCopies(const TllList<T>& from, TllList<T>& to) {
  if (!to) to = NewTllList<T>();
  to->insert(to->end(), from->begin(), from->end());
}

}  // namespace

std::string CTLLHelper::GetContentID() const {
  return m_pTLLFile ? m_pTLLFile->strContentID : std::string();
}
std::string CTLLHelper::GetFileName() const {
  return m_pTLLFile ? m_pTLLFile->strName : std::string();
}
std::string CTLLHelper::GetFileID() const {
  return m_pTLLFile ? m_pTLLFile->strFileID : std::string();
}
std::string CTLLHelper::GetVersion() const {
  return m_pTLLFile ? m_pTLLFile->strVersion : std::string();
}
std::string CTLLHelper::GetPlayerType() const {
  return m_pTLLFile ? m_pTLLFile->strPlayerType : std::string();
}
std::string CTLLHelper::GetDeviceType() const { return GetPlayerType(); }

int CTLLHelper::IsNaturalFill() const { return m_pTLLFile ? m_pTLLFile->bNaturalFill : 0; }

// The answer is 0 for an irregular wall and also when no layout is held, so 0 alone does not prove
// an irregular wall.
int CTLLHelper::IsRegularForm() const {
  return m_pTLLFile && m_pTLLFile->bIrregularForm == 0 ? 1 : 0;
}

int CTLLHelper::GetWallArray(int& columns, int& rows) const {
  // Both results are cleared before the first return, so a caller that ignores the 0 never works
  // with stale numbers. An irregular wall still returns 1, with 0 by 0.
  columns = rows = 0;
  if (!m_pTLLFile) return 0;
  if (m_pTLLFile->bIrregularForm == 0) {
    columns = m_pTLLFile->nColumns;
    rows = m_pTLLFile->nRows;
  }
  return 1;
}

int CTLLHelper::GetWallBoundary(int& width, int& height) const {
  width = height = 0;
  if (!m_pTLLFile) return 0;
  width = m_pTLLFile->nBoundaryWidth;
  height = m_pTLLFile->nBoundaryHeight;
  return 1;
}

// The shared pointer keeps the record alive after another layout replaces the tree. Until then a
// change made through it is a change of the tree, and SetNewFileIDToTLLFile would write it out.
std::shared_ptr<_MATRIXSWITCHERFORMAT> CTLLHelper::GetMatrixSwitcherMap() const {
  if (!m_pTLLFile || !m_pTLLFile->pMatrixSwitcher) {
    TL_DBG("m_pTLLFile->pMatrixSwitcher is NULL\n");
    return nullptr;
  }
  return m_pTLLFile->pMatrixSwitcher;
}

int CTLLHelper::GetMonitorMapList(TllList<_MONITORFORMAT>& list) const {
  if (!m_pTLLFile) return 0;
  // Without monitors the result is still 1 and list stays as it was passed, possibly null, so a
  // caller has to test the pointer as well as the result.
  if (m_pTLLFile->pMonitorList) AppendCopies(m_pTLLFile->pMonitorList, list);
  return 1;
}

int CTLLHelper::GetMediaContentsList(TllList<_MEDIACONTENTSFORMAT>& list) const {
  if (!m_pTLLFile) return 0;
  // The list is created before the test for groups, so after a 1 it is never null here, unlike in
  // GetMonitorMapList and GetSceneList.
  if (!list) list = NewTllList<_MEDIACONTENTSFORMAT>();
  if (!m_pTLLFile->pMediaContentsList) return 1;
  for (const _MEDIACONTENTSFORMAT& group : *m_pTLLFile->pMediaContentsList) {
    // The plain copy still points to the tree's source list. GetMediaSourceList then swaps in a
    // new list; without that step a caller editing a source would edit the tree.
    _MEDIACONTENTSFORMAT copy = group;
    GetMediaSourceList(group, copy.pMediaSourceList);
    list->push_back(std::move(copy));
  }
  return 1;
}

int CTLLHelper::GetSceneList(TllList<_SCENEFORMAT>& list) const {
  if (!m_pTLLFile) return 0;
  // A layout without scenes returns 1 before list is created, so a null list stays null.
  if (!m_pTLLFile->pSceneList) return 1;
  if (!list) list = NewTllList<_SCENEFORMAT>();
  for (const _SCENEFORMAT& scene : *m_pTLLFile->pSceneList) {
    _SCENEFORMAT copy = scene;
    GetScreenList(scene, copy.pScreenList);
    GetSectionList(scene, copy.pSectionList);
    list->push_back(std::move(copy));
  }
  return 1;
}

int CTLLHelper::GetFileItemList(TllList<_FILEITEMFORMAT>& list) const {
  if (!m_pTLLFile) return 0;
  if (!m_pTLLFile->pFileItemList) {
    // This drops the caller's hold on the list, together with records gathered there earlier; the
    // other list getters leave such records in place.
    list.reset();
    return 1;
  }
  AppendCopies(m_pTLLFile->pFileItemList, list);
  return 1;
}

// The out list is replaced and not appended to, because it arrives as the copy's pointer to the
// tree's own list. A group without sources gets an empty list in its copy, not a null one.
int CTLLHelper::GetMediaSourceList(const _MEDIACONTENTSFORMAT& group,
                                   TllList<_MEDIAFILEFORMAT>& list) {
  list = NewTllList<_MEDIAFILEFORMAT>();
  if (!group.pMediaSourceList) return 1;
  for (const _MEDIAFILEFORMAT& source : *group.pMediaSourceList) {
    _MEDIAFILEFORMAT copy = source;  // the dependency list stays shared with the tree
    GetEffectList(source, copy.pEffectList);
    list->push_back(std::move(copy));
  }
  return 1;
}

int CTLLHelper::GetEffectList(const _MEDIAFILEFORMAT& source, TllList<_Effect>& list) {
  list = NewTllList<_Effect>();
  // The contents are assigned, not the pointer, which is what separates the copy from the tree.
  if (source.pEffectList) *list = *source.pEffectList;
  return 1;
}

int CTLLHelper::GetScreenList(const _SCENEFORMAT& scene, TllList<_SCREENFORMAT>& list) {
  list = NewTllList<_SCREENFORMAT>();
  // Screen copies share their output lists with the tree.
  if (scene.pScreenList) *list = *scene.pScreenList;
  return 1;
}

int CTLLHelper::GetSectionList(const _SCENEFORMAT& scene, TllList<_SECTIONFORMAT>& list) {
  list = NewTllList<_SECTIONFORMAT>();
  if (!scene.pSectionList) return 1;
  for (const _SECTIONFORMAT& section : *scene.pSectionList) {
    _SECTIONFORMAT copy = section;
    GetMonitorList(section, copy.pMonitorIDList);
    GetMcList(section, copy.pMcIDList);
    list->push_back(std::move(copy));
  }
  return 1;
}

int CTLLHelper::GetMonitorList(const _SECTIONFORMAT& section, TllStringList& list) {
  list = NewTllList<std::string>();
  if (section.pMonitorIDList) *list = *section.pMonitorIDList;
  return 1;
}

// A null list comes out as an empty one. WriteSection tells the two apart: null writes no
// MediaContentsList element, empty writes one without entries.
int CTLLHelper::GetMcList(const _SECTIONFORMAT& section, TllStringList& list) {
  list = NewTllList<std::string>();
  if (section.pMcIDList) *list = *section.pMcIDList;
  return 1;
}

// The tree is changed first and written afterwards, so the new id stays in memory even when the
// write fails. If nothing matches oldID the file is written all the same, and the result is that
// of MakeTLLFile alone.
int CTLLHelper::SetNewFileIDToTLLFile(std::string_view oldID, std::string_view newID,
                                      std::string_view path) {
  if (!m_pTLLFile) return 0;
  _TLLFILEFORMAT& tree = *m_pTLLFile;
  if (tree.pMediaContentsList) {
    for (_MEDIACONTENTSFORMAT& group : *tree.pMediaContentsList) {
      if (!group.pMediaSourceList) continue;
      // No early exit here: several sources, in one group or in many, may name the same file, and
      // each must follow the new id.
      for (_MEDIAFILEFORMAT& source : *group.pMediaSourceList)
        if (plat::EqualsNoCase(source.strFileID, oldID)) source.strFileID = newID;
    }
  }
  if (tree.pFileItemList) {
    for (_FILEITEMFORMAT& item : *tree.pFileItemList) {
      if (plat::EqualsNoCase(item.strFileID, oldID)) {
        item.strFileID = newID;
        break;
      }
    }
  }
  return MakeTLLFile(&tree, path);
}

// Ids come out in rising order of group id, then in list order. Nothing filters repeats: if groups
// 2 and 5 both show file F1, F1 is appended twice. An id without a group adds nothing.
void CTLLHelper::MCIdsToFileID(const std::set<int>& mcIDs,
                               std::vector<std::string>& fileIDs) const {
  if (!m_pTLLFile || !m_pTLLFile->pMediaContentsList) return;
  for (int id : mcIDs) {
    for (const _MEDIACONTENTSFORMAT& group : *m_pTLLFile->pMediaContentsList) {
      if (group.nID != id || !group.pMediaSourceList) continue;
      for (const _MEDIAFILEFORMAT& source : *group.pMediaSourceList)
        if (IsDownloaded(source.strType)) fileIDs.push_back(source.strFileID);
    }
  }
}

// Screens are matched to a monitor by strID, their nMcID values are turned into file ids by
// MCIdsToFileID, and the result is filed under the monitor's strMapID. Example: monitors "1" and
// "2" share the map id "A" and both show group 3 with file F1; the second pass finds F1 already
// there, so map["A"] holds it once.
int CTLLHelper::GetDownloadFileMap(std::map<std::string, std::vector<std::string>>& map) const {
  if (!m_pTLLFile || !m_pTLLFile->pMonitorList || !m_pTLLFile->pSceneList) return 0;
  for (const _MONITORFORMAT& monitor : *m_pTLLFile->pMonitorList) {
    for (const _SCENEFORMAT& scene : *m_pTLLFile->pSceneList) {
      if (!scene.pScreenList) continue;
      // A set, so a group shown by several screens of this monitor in one scene is looked up once.
      std::set<int> mcIDs;
      for (const _SCREENFORMAT& screen : *scene.pScreenList)
        if (screen.strID == monitor.strID) mcIDs.insert(screen.nMcID);
      std::vector<std::string> fileIDs;
      MCIdsToFileID(mcIDs, fileIDs);
      // A PC needs the files of every scene on every one of its monitors: the entry
      // gathers them all, each id once.
      std::vector<std::string>& entry = map[monitor.strMapID];
      // The search also covers ids the caller had put in the entry. The entry exists by now even
      // if fileIDs is empty, so a PC with nothing to download still appears in the map.
      for (std::string& id : fileIDs)
        if (std::find(entry.begin(), entry.end(), id) == entry.end()) entry.push_back(std::move(id));
    }
  }
  return 1;
}
