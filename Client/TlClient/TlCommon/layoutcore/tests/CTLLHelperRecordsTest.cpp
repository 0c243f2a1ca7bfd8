// Layout records: value fields of their own, lists shared between copies, a list that
// outlives the record it was copied from.
#include <gtest/gtest.h>

#include "CTLLHelperTestSupport.h"

namespace {

// Comparing two dumps only shows that two default-made records agree with each other. The checks
// after it pin the starting values themselves: empty text, zero numbers and null lists.
TEST(TllRecords, ANewRecordIsEmpty) {
  _TLLFILEFORMAT t;
  EXPECT_EQ(DumpTll(t), DumpTll(_TLLFILEFORMAT{}));
  EXPECT_TRUE(t.strContentID.empty());
  EXPECT_EQ(t.nSceneSize, 0);
  EXPECT_FALSE(t.pMonitorList || t.pMatrixSwitcher || t.pMediaContentsList || t.pSceneList ||
               t.pFileItemList);
  _SCREENFORMAT s;
  EXPECT_EQ(s.fSrcWidth, 0.0f);
  EXPECT_EQ(s.nRBXTLPosition, 0);
  EXPECT_FALSE(s.pOutputList);
  _MEDIAFILEFORMAT m;
  EXPECT_FALSE(m.pEffectList || m.pEffectDepList);
}

// Copying or assigning a scene copies strName by value but only takes another share of
// pScreenList. The push_back through copy is therefore seen through scene, whose list goes from 0
// to 1 entry.
TEST(TllRecords, ACopySharesTheListsButNotTheFields) {
  _SCENEFORMAT scene;
  scene.strName = "first";
  scene.pScreenList = NewTllList<_SCREENFORMAT>();
  _SCENEFORMAT copy = scene;
  copy.strName = "second";
  copy.pScreenList->push_back(_SCREENFORMAT{});
  EXPECT_EQ(scene.strName, "first");
  EXPECT_EQ(scene.pScreenList->size(), 1u);
  EXPECT_EQ(scene.pScreenList, copy.pScreenList);

  // Assignment too.
  _SCENEFORMAT assigned;
  assigned = scene;
  EXPECT_EQ(assigned.pScreenList, scene.pScreenList);
}

TEST(TllRecords, ListsOutliveTheRecordsCopiedFrom) {
  auto effects = NewTllList<_Effect>();
  effects->push_back(_Effect{"fx", "In", "null", "1", "0", "L2R", 500});
  _MEDIAFILEFORMAT source;
  source.pEffectList = effects;
  {
    _MEDIAFILEFORMAT copy = source;
    EXPECT_EQ(copy.pEffectList->front().strName, "fx");
  }
  ASSERT_TRUE(source.pEffectList);
  EXPECT_EQ(source.pEffectList->front().nDuration, 500);

  // A tree freed while a second tree shares its lists: the second keeps them intact.
  TllList<_SCENEFORMAT> kept;
  {
    auto tree = std::make_unique<_TLLFILEFORMAT>();
    tree->pSceneList = NewTllList<_SCENEFORMAT>();
    tree->pSceneList->push_back(_SCENEFORMAT{});
    tree->pSceneList->front().strName = "kept";
    // The shallow copy takes one share of the scene list and kept takes another. At the end of the
    // block both records go, and kept alone still holds the list with its one scene.
    _TLLFILEFORMAT shallow = *tree;
    kept = shallow.pSceneList;
  }
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().strName, "kept");
}

TEST(TllRecords, AnIrregularWallHasNoGrid) {
  CTLLHelper h;
  ASSERT_EQ(h.ParsingTLLFile(RecordFixture("full.tll").string()), 1);
  // The reference points into the tree that h holds, so h must outlive it.
  const _TLLFILEFORMAT& t = *CTLLHelperTestAccess::Tree(h);
  EXPECT_EQ(t.bIrregularForm, 1);
  EXPECT_EQ(t.nColumns, 0);
  EXPECT_EQ(t.nRows, 0);
}

}  // namespace
