#include <gtest/gtest.h>

#include "CTLLHelperTestSupport.h"

TEST(Scratch, Dump) {
  CTLLHelper h;
  ScratchDir dir;
  for (auto f : {RecordFixture("full.tll"), SharedFixture("wall2x2.tll"), RecordFixture("minimal.tll")}) {
    ASSERT_EQ(h.ParsingTLLFile(f.string()), 1) << f;
    ASSERT_EQ(h.MakeTLLFile(CTLLHelperTestAccess::Tree(h), (dir / "out.tll").string()), 1);
    std::string first = DumpTll(*CTLLHelperTestAccess::Tree(h));
    std::cout << ReadText(dir / "out.tll");
    ASSERT_EQ(h.ParsingTLLFile((dir / "out.tll").string()), 1);
    EXPECT_EQ(first, DumpTll(*CTLLHelperTestAccess::Tree(h)));
    if (f.filename() == "full.tll") std::cerr << first;
  }
}
