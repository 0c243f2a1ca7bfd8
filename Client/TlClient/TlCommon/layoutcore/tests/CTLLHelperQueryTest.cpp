// Questions about the layout read last: the head, copies of the lists, the download map
// and a new id for a content file.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "CTLLHelperTestSupport.h"

namespace {

using Strings = std::vector<std::string>;
using DownloadMap = std::map<std::string, Strings>;

// Checks the calls that answer from the record tree a CTLLHelper holds: the head getters, the list
// getters, the switcher getter, the download map and the change of a file id. The usual path is to
// parse a fixture with ParsingTLLFile, call the getter, and compare its answer with literals or
// with the tree itself, which QueryTree reaches through CTLLHelperTestAccess. QueryTree
// dereferences the tree pointer, so a parse must have built a tree first. The last test starts
// from records made in code, writes them with MakeTLLFile and parses the result. Files that a test
// writes go into a ScratchDir.
const _TLLFILEFORMAT& QueryTree(const CTLLHelper& h) { return *CTLLHelperTestAccess::Tree(h); }

TEST(CTLLHelperQuery, WithoutALayoutEverythingIsEmpty) {
  CTLLHelper h;
  EXPECT_EQ(h.GetContentID(), "");
  EXPECT_EQ(h.GetPlayerType(), "");
  EXPECT_EQ(h.IsNaturalFill(), 0);
  EXPECT_EQ(h.IsRegularForm(), 0);
  // Both start at 7 so that zeroing shows: GetWallArray returns 0 and still overwrites them,
  // otherwise the sum would stay 14.
  int a = 7, b = 7;
  EXPECT_EQ(h.GetWallArray(a, b), 0);
  EXPECT_EQ(a + b, 0);
  EXPECT_EQ(h.GetWallBoundary(a, b), 0);
  EXPECT_FALSE(h.GetMatrixSwitcherMap());

  // Two getters receive a list and two a null pointer; without a layout each must return 0 either
  // way.
  auto monitors = NewTllList<_MONITORFORMAT>();
  TllList<_FILEITEMFORMAT> files = NewTllList<_FILEITEMFORMAT>();
  TllList<_SCENEFORMAT> scenes;
  TllList<_MEDIACONTENTSFORMAT> groups;
  EXPECT_EQ(h.GetMonitorMapList(monitors), 0);
  EXPECT_EQ(h.GetFileItemList(files), 0);
  EXPECT_TRUE(files);  // untouched
  EXPECT_EQ(h.GetSceneList(scenes), 0);
  EXPECT_EQ(h.GetMediaContentsList(groups), 0);

  // A failed call must leave the caller's entries alone, so the map goes in with one entry and
  // must come out equal.
  DownloadMap map{{"VM9", {"x"}}};
  EXPECT_EQ(h.GetDownloadFileMap(map), 0);
  EXPECT_EQ(map, (DownloadMap{{"VM9", {"x"}}}));
  Strings ids;
  h.MCIdsToFileID({1, 2}, ids);
  EXPECT_TRUE(ids.empty());
  ScratchDir dir;
  // The call must give up before it creates the output file, not leave an empty one behind.
  EXPECT_EQ(h.SetNewFileIDToTLLFile("a", "b", (dir / "x.tll").string()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "x.tll"));
}

TEST(CTLLHelperQuery, TheContentHead) {
  struct Case {
    const char* fixture;
    const char* player;
    // The rows below fill these by position: natural comes last although it is checked before the
    // grid. The row for full has 0 columns and 0 rows because its wall is irregular.
    int regular, columns, rows, width, height, natural;
  } cases[] = {
      {"wall2x2", "qPLAYER", 1, 2, 2, 3840, 2160, 1},
      {"full", "qPLAYER", 0, 0, 0, 5760, 1080, 1},
      {"minimal", "qPLAYER-S", 1, 4, 3, 7680, 3240, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    CTLLHelper h;
    const std::string name = std::string(c.fixture) + ".tll";
    const auto path = name == "wall2x2.tll" ? SharedFixture(name) : RecordFixture(name);
    ASSERT_EQ(h.ParsingTLLFile(path.string()), 1);
    EXPECT_EQ(h.GetPlayerType(), c.player);
    EXPECT_EQ(h.GetDeviceType(), h.GetPlayerType());
    EXPECT_EQ(h.IsRegularForm(), c.regular);
    EXPECT_EQ(h.IsNaturalFill(), c.natural);
    // Starting at -1 proves that the call wrote the 0 by 0 grid of the irregular wall.
    // GetWallArray returns 1 there, so zeros with a result of 1 are an answer, not a failure.
    int columns = -1, rows = -1, width = -1, height = -1;
    EXPECT_EQ(h.GetWallArray(columns, rows), 1);
    EXPECT_EQ(columns, c.columns);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(h.GetWallBoundary(width, height), 1);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
  CTLLHelper h;
  ASSERT_EQ(h.ParsingTLLFile(SharedFixture("wall2x2.tll").string()), 1);
  EXPECT_EQ(h.GetContentID(), "a1b2c3d4-e5f6-a7b8-c9d0-E1F2A3B4C5D6");
  // GetFileName gives the layout's title here, not a path.
  EXPECT_EQ(h.GetFileName(), "Lobby wall");
  EXPECT_EQ(h.GetFileID(), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(h.GetVersion(), "3");
}

// Unlike the list getters, GetMatrixSwitcherMap hands out the tree's record itself. A caller that
// changes it changes what the helper answers next, as the port 4000 below shows.
TEST(CTLLHelperQuery, TheSwitcherIsTheTreesOwnRecord) {
  CTLLHelper h;
  ASSERT_EQ(h.ParsingTLLFile(SharedFixture("wall2x2.tll").string()), 1);
  auto sw = h.GetMatrixSwitcherMap();
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw.get(), QueryTree(h).pMatrixSwitcher.get());
  EXPECT_EQ(sw->strPassword, "fixture-pass");
  sw->nPort = 4000;
  EXPECT_EQ(h.GetMatrixSwitcherMap()->nPort, 4000);
  // It stays valid for a holder after the next layout replaced the tree.
  ASSERT_EQ(h.ParsingTLLFile(RecordFixture("minimal.tll").string()), 1);
  EXPECT_FALSE(h.GetMatrixSwitcherMap());
  EXPECT_EQ(sw->strName, "MX-1");
}

// Pins how deep the copies go. Monitors, groups, sources, effects, scenes, screens, sections and
// their monitor ids are the caller's to change; pEffectDepList and a screen's pOutputList still
// point at the tree's lists, so a change made through those reaches the tree.
TEST(CTLLHelperQuery, ListCopiesOwnTheirListsExceptDependenciesAndOutputs) {
  CTLLHelper h;
  ASSERT_EQ(h.ParsingTLLFile(RecordFixture("full.tll").string()), 1);
  const _TLLFILEFORMAT& t = QueryTree(h);

  TllList<_MONITORFORMAT> monitors;  // the caller may pass none
  ASSERT_EQ(h.GetMonitorMapList(monitors), 1);
  ASSERT_EQ(monitors->size(), 3u);
  // TllList is a shared_ptr, so this compares the pointers, not the contents: the caller must have
  // received a different vector.
  EXPECT_NE(monitors, t.pMonitorList);
  ASSERT_EQ(h.GetMonitorMapList(monitors), 1);  // appends
  // Each call adds the three monitors, 3 + 3 = 6, so a caller that reuses a list has to clear it
  // first.
  EXPECT_EQ(monitors->size(), 6u);

  TllList<_MEDIACONTENTSFORMAT> groups = NewTllList<_MEDIACONTENTSFORMAT>();
  ASSERT_EQ(h.GetMediaContentsList(groups), 1);
  ASSERT_EQ(groups->size(), 4u);
  const _MEDIAFILEFORMAT& tree0 = (*t.pMediaContentsList)[0].pMediaSourceList->front();
  _MEDIAFILEFORMAT& copy0 = (*groups)[0].pMediaSourceList->front();
  EXPECT_NE((*groups)[0].pMediaSourceList, (*t.pMediaContentsList)[0].pMediaSourceList);
  EXPECT_NE(copy0.pEffectList, tree0.pEffectList);
  EXPECT_EQ(copy0.pEffectDepList, tree0.pEffectDepList);
  // Both edits go to the copy only; the tree must keep its two effects and the id F-WELCOME.
  copy0.pEffectList->clear();
  copy0.strFileID = "changed";
  EXPECT_EQ(tree0.pEffectList->size(), 2u);
  EXPECT_EQ(tree0.strFileID, "F-WELCOME");
  // A source without effects gets an empty list of its own.
  const _MEDIAFILEFORMAT& image = (*groups)[1].pMediaSourceList->front();
  // The tree holds a null pointer for this source, so the copying call itself makes the list, and
  // a caller can walk it without a null test.
  ASSERT_TRUE(image.pEffectList);
  EXPECT_TRUE(image.pEffectList->empty());

  TllList<_SCENEFORMAT> scenes;
  ASSERT_EQ(h.GetSceneList(scenes), 1);
  ASSERT_EQ(scenes->size(), 3u);
  const _SCENEFORMAT& opening = (*t.pSceneList)[0];
  _SCENEFORMAT& copy = (*scenes)[0];
  EXPECT_NE(copy.pScreenList, opening.pScreenList);
  // The third screen is the one to compare because it has outputs; two null lists would be equal
  // and prove nothing about sharing.
  EXPECT_EQ((*copy.pScreenList)[2].pOutputList, (*opening.pScreenList)[2].pOutputList);
  copy.pScreenList->pop_back();
  EXPECT_EQ(opening.pScreenList->size(), 3u);
  EXPECT_NE(copy.pSectionList, opening.pSectionList);
  // The last section serves two checks: it has one monitor id to clear, and it has no groups,
  // which is a null list in the tree.
  _SECTIONFORMAT& section = copy.pSectionList->back();
  EXPECT_NE(section.pMonitorIDList, opening.pSectionList->back().pMonitorIDList);
  section.pMonitorIDList->clear();
  EXPECT_EQ(opening.pSectionList->back().pMonitorIDList->size(), 1u);
  // A section without groups gets an empty list; a scene without screens an empty one.
  ASSERT_TRUE(section.pMcIDList);
  EXPECT_TRUE(section.pMcIDList->empty());
  ASSERT_TRUE((*scenes)[2].pScreenList);
  EXPECT_TRUE((*scenes)[2].pScreenList->empty());

  TllList<_FILEITEMFORMAT> files = NewTllList<_FILEITEMFORMAT>();
  // The caller's own item must stay in front of the four from the layout, 1 + 4 = 5.
  files->push_back({"mine", "", 0, ""});
  ASSERT_EQ(h.GetFileItemList(files), 1);
  ASSERT_EQ(files->size(), 5u);
  EXPECT_EQ(files->front().strFileID, "mine");
  EXPECT_EQ((*files)[1].strFileID, "F-WELCOME");

  // Copies outlive the object.
  CTLLHelper other;
  // Declared outside the block so that it outlives the helper that fills it.
  TllList<_SCENEFORMAT> kept;
  {
    CTLLHelper scoped;
    ASSERT_EQ(scoped.ParsingTLLFile(RecordFixture("full.tll").string()), 1);
    ASSERT_EQ(scoped.GetSceneList(kept), 1);
  }
  // This list is one of the shared ones. The copied screen holds a reference to it, which keeps it
  // alive after the helper and its tree are gone.
  EXPECT_EQ((*(*kept)[0].pScreenList)[2].pOutputList->front(), "out-c");
}

TEST(CTLLHelperQuery, NoFileItemsGivesTheCallerNoList) {
  CTLLHelper h;
  ASSERT_EQ(h.ParsingTLLFile(RecordFixture("minimal.tll").string()), 1);
  TllList<_FILEITEMFORMAT> files = NewTllList<_FILEITEMFORMAT>();
  // One item goes in so that the reset shows. With a layout that lists no files the call returns 1
  // and nulls the pointer, so a caller must test the pointer even after success; without any
  // layout the list stays untouched.
  files->push_back({});
  EXPECT_EQ(h.GetFileItemList(files), 1);
  EXPECT_FALSE(files);
  TllList<_MONITORFORMAT> monitors;
  EXPECT_EQ(h.GetMonitorMapList(monitors), 1);
  // Either a null or an empty list is accepted here, so callers should not rely on one of them.
  EXPECT_TRUE(!monitors || monitors->empty());
}

TEST(CTLLHelperQuery, ANewFileIdChangesEverySourceButOnlyTheFirstFileItem) {
  ScratchDir dir;
  const auto out = dir / "renamed.tll";
  CTLLHelper h;
  ASSERT_EQ(h.ParsingTLLFile(RecordFixture("fileid.tll").string()), 1);
  ASSERT_EQ(h.SetNewFileIDToTLLFile("f-shared", "f-new", out.string()), 1);
  EXPECT_EQ(RunXmllint(out), 0);

  // The tree keeps the new ids, and the written layout holds the same.
  for (const _TLLFILEFORMAT* t : {CTLLHelperTestAccess::Tree(h)}) {
    EXPECT_EQ((*t->pMediaContentsList)[0].pMediaSourceList->front().strFileID, "f-new");
    EXPECT_EQ((*t->pMediaContentsList)[1].pMediaSourceList->front().strFileID, "f-new");
    EXPECT_EQ((*t->pMediaContentsList)[1].pMediaSourceList->back().strFileID, "f-other");
  }
  // A second helper reads the written file, so these checks see the file and not what h still
  // holds in memory.
  CTLLHelper back;
  ASSERT_EQ(back.ParsingTLLFile(out.string()), 1);
  const _TLLFILEFORMAT& t = QueryTree(back);
  const auto& g0 = *(*t.pMediaContentsList)[0].pMediaSourceList;
  const auto& g1 = *(*t.pMediaContentsList)[1].pMediaSourceList;
  EXPECT_EQ(g0[0].strFileID, "f-new");
  EXPECT_EQ(g1[0].strFileID, "f-new");  // "F-SHARED" matched without case
  EXPECT_EQ(g1[1].strFileID, "f-other");
  // Only ids change: names stay.
  EXPECT_EQ(g0[0].strFileName, "shared.png");
  EXPECT_EQ(g1[0].strFileName, "shared.png");
  ASSERT_EQ(t.pFileItemList->size(), 3u);
  EXPECT_EQ((*t.pFileItemList)[0].strFileID, "f-new");
  EXPECT_EQ((*t.pFileItemList)[0].strFileName, "shared.png");
  EXPECT_EQ((*t.pFileItemList)[0].strFileHashValue, "hash-a");
  EXPECT_EQ((*t.pFileItemList)[0].llFileSize, 100);
  // This item matches the old id except for case, yet it stays, because the change of file items
  // stops at the first match.
  EXPECT_EQ((*t.pFileItemList)[1].strFileID, "F-Shared");
  EXPECT_EQ((*t.pFileItemList)[2].strFileID, "f-other");

  // The rest of the layout is written back as it was read.
  std::string expected = ReadText(RecordFixture("golden/fileid.tll"));
  // The third spelling, F-Shared, is left out because the second file item keeps it. The quotes
  // limit the search to whole attribute values, and the inner loop ends because the replacement
  // does not contain the text searched for.
  for (const std::string from : {"\"f-shared\"", "\"F-SHARED\""})
    for (size_t at; (at = expected.find(from)) != std::string::npos;)
      expected.replace(at, from.size(), "\"f-new\"");
  EXPECT_EQ(ReadText(out), expected);

  // A failed write still leaves the ids changed in the tree.
  EXPECT_EQ(h.SetNewFileIDToTLLFile("f-new", "f-newer", (dir / "no" / "x.tll").string()), 0);
  // The directory "no" does not exist, so the write fails after the ids were changed. A result of
  // 0 therefore does not mean that the tree is as it was.
  EXPECT_EQ((*QueryTree(h).pFileItemList)[0].strFileID, "f-newer");
}

TEST(CTLLHelperQuery, FileIdsOfGroupsInAscendingOrderOfPicturesAndVideosOnly) {
  CTLLHelper h;
  ASSERT_EQ(h.ParsingTLLFile(RecordFixture("full.tll").string()), 1);
  // The text already in the list must survive: the call appends. The id 99 matches no group and
  // adds nothing.
  Strings ids{"already"};
  h.MCIdsToFileID({4, 2, 1, 99}, ids);
  // Group 1's source is "video" in lower case and is passed over, as are the banner, the
  // display input and the switcher input.
  EXPECT_EQ(ids, (Strings{"already", "f-poster", "f-map"}));

  CTLLHelper w;
  ASSERT_EQ(w.ParsingTLLFile(SharedFixture("wall2x2.tll").string()), 1);
  Strings wallIds;
  // Asked as 3, 1, 2, the ids still come out in ascending group order, the clip before the poster.
  w.MCIdsToFileID({3, 1, 2}, wallIds);
  EXPECT_EQ(wallIds, (Strings{"11111111-2222-3333-4444-555555555555",
                              "66666666-7777-8888-9999-000000000000"}));
}

// The map is a join: a screen names a monitor and a group, the monitor's strMapID names the PC,
// and the group's sources give the file ids.
TEST(CTLLHelperQuery, EveryPcGetsTheFilesOfEveryScene) {
  const std::string clip = "11111111-2222-3333-4444-555555555555";
  const std::string poster = "66666666-7777-8888-9999-000000000000";
  CTLLHelper h;
  ASSERT_EQ(h.ParsingTLLFile(SharedFixture("wall2x2.tll").string()), 1);
  DownloadMap map;
  ASSERT_EQ(h.GetDownloadFileMap(map), 1);
  // The poster shows only in the second scene: a map of the first scene alone left it
  // undownloaded on the PCs that show it.
  EXPECT_EQ(map, (DownloadMap{{"VM001", {clip, poster}},
                              {"VM002", {clip, poster}},
                              {"VM003", {clip}},
                              {"VM004", {clip}}}));

  // Two monitors of one PC: the PC needs what either shows; a PC that shows no file
  // still has its entry. Entries the caller brought are extended.
  CTLLHelper f;
  ASSERT_EQ(f.ParsingTLLFile(RecordFixture("full.tll").string()), 1);
  // The entry already has f-map, so only f-poster is added: 2 + 1 = 3 ids, without a duplicate and
  // with the caller's "kept" in place.
  DownloadMap full{{"VM011", {"f-map", "kept"}}};
  ASSERT_EQ(f.GetDownloadFileMap(full), 1);
  EXPECT_EQ(full, (DownloadMap{{"VM010", {}}, {"VM011", {"f-map", "kept", "f-poster"}}}));
}

TEST(CTLLHelperQuery, TwoPcsShowingTwoGroupsInOneScene) {
  // Built from nothing, written and read back: monitor M1 of VM001 shows group 1, monitor
  // M2 of VM002 group 2.
  _TLLFILEFORMAT t;
  // The head needs real values, because the reader refuses a layout whose Name or FileID is empty.
  t.strContentID = "c";
  t.strName = "two";
  t.strFileID = "f";
  t.strVersion = "1";
  // An irregular wall needs no columns and rows, which the reader demands of a regular one.
  t.bIrregularForm = 1;
  t.pMonitorList = NewTllList<_MONITORFORMAT>();
  for (const char* id : {"1", "2"}) {
    _MONITORFORMAT m;
    m.strModelName = "P";
    m.strID = std::string("M") + id;
    m.strMapID = std::string("VM00") + id;
    t.pMonitorList->push_back(m);
  }
  t.pMediaContentsList = NewTllList<_MEDIACONTENTSFORMAT>();
  for (int id : {1, 2}) {
    _MEDIACONTENTSFORMAT g;
    g.nID = id;
    g.strName = "g";
    g.pMediaSourceList = NewTllList<_MEDIAFILEFORMAT>();
    _MEDIAFILEFORMAT s;
    s.strName = "s";
    // One of each kind that counts as a downloadable file; the spelling matters, since "video" in
    // lower case is passed over.
    s.strType = id == 1 ? "Image" : "Video";
    s.strTypeGUID = "t";
    s.strFileID = "file-" + std::to_string(id);
    s.strFileName = "n";
    g.pMediaSourceList->push_back(s);
    t.pMediaContentsList->push_back(g);
  }
  t.nSceneSize = 1;
  t.pSceneList = NewTllList<_SCENEFORMAT>();
  _SCENEFORMAT scene;
  scene.strName = "s";
  // Matches the two screens pushed below; a size below 1 would be read back as no screen list at
  // all.
  scene.nScreenSize = 2;
  scene.pScreenList = NewTllList<_SCREENFORMAT>();
  for (int id : {1, 2}) {
    _SCREENFORMAT screen;
    screen.strName = "x";
    screen.strDuration = "0";
    // Must equal the strID of a monitor above, since this text ties the group to a PC.
    screen.strID = "M" + std::to_string(id);
    screen.nMcID = id;
    // Below 0 means no display-control positions; the default 0 would count as having them.
    screen.nRBXTLPosition = -1;
    scene.pScreenList->push_back(screen);
  }
  t.pSceneList->push_back(scene);

  ScratchDir dir;
  CTLLHelper h;
  ASSERT_EQ(h.MakeTLLFile(&t, (dir / "two.tll").string()), 1);
  ASSERT_EQ(h.ParsingTLLFile((dir / "two.tll").string()), 1);
  DownloadMap map;
  ASSERT_EQ(h.GetDownloadFileMap(map), 1);
  EXPECT_EQ(map, (DownloadMap{{"VM001", {"file-1"}}, {"VM002", {"file-2"}}}));

  // Without monitors or scenes there is no map.
  CTLLHelperTestAccess::MutableTree(h)->pSceneList.reset();
  DownloadMap none;
  // The monitors and groups are still in the tree, so the missing scene list alone makes the call
  // fail.
  EXPECT_EQ(h.GetDownloadFileMap(none), 0);
  EXPECT_TRUE(none.empty());
}

}  // namespace
