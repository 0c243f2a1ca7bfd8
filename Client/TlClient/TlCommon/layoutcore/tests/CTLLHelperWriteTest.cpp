// The layout record writer: fixture layouts read, written and read again; the written
// text against golden files and the outside checker; the writer's choices on records
// built from nothing; the file replaced only by a finished write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "CTLLHelperTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Valid only after a successful parse, since the pointer is dereferenced unchecked. The reference
// lives no longer than the helper's tree.
const _TLLFILEFORMAT& WriteTree(const CTLLHelper& h) { return *CTLLHelperTestAccess::Tree(h); }

// The name serves twice, as the golden file's base name and as the test's suffix, so it must be
// unique and made of characters gtest accepts in a test name.
struct GoldenCase {
  const char* name;
  fs::path input;
};

// TLL_UPDATE_GOLDEN=1 rewrites the golden files from the writer's output (then review them).
bool UpdateGolden() {
  const char* v = std::getenv("TLL_UPDATE_GOLDEN");
  // Only the exact value 1 switches updating on; unset, empty or "true" leaves the golden files
  // alone.
  return v && std::string(v) == "1";
}

class RecordsRoundTrip : public ::testing::TestWithParam<GoldenCase> {};

// Two properties are checked for each fixture: the records survive a write and a read, and the
// text survives a second write. The first compares dumps, the second raw bytes, so a change in
// layout or spacing fails even when the records still agree.
TEST_P(RecordsRoundTrip, ReadWriteReadGivesEqualRecordsAndTheGoldenText) {
  const GoldenCase& c = GetParam();
  ScratchDir dir;
  const fs::path first = dir / "first.tll", second = dir / "second.tll";
  const fs::path golden = RecordFixture(std::string("golden/") + c.name + ".tll");

  CTLLHelper reader;
  ASSERT_EQ(reader.ParsingTLLFile(c.input.string()), 1) << c.input;
  // Dumped before the write, so the later comparison is against what the first read gave.
  const std::string read1 = DumpTll(WriteTree(reader));
  ASSERT_EQ(reader.MakeTLLFile(&WriteTree(reader), first.string()), 1);

  const std::string text = ReadText(first);
  // In update mode the golden file has just been given this text, so the next check holds by
  // itself. The xmllint check and the second read still test the output.
  if (UpdateGolden()) WriteText(golden, text);
  EXPECT_EQ(text, ReadText(golden)) << "written layout differs from " << golden;
  EXPECT_EQ(RunXmllint(first), 0) << "xmllint refuses " << first;

  // A fresh helper, so nothing held by the first one can stand in for a value the written file
  // lacks.
  CTLLHelper again;
  ASSERT_EQ(again.ParsingTLLFile(first.string()), 1);
  EXPECT_EQ(read1, DumpTll(WriteTree(again)));
  // Written once more, the layout does not drift.
  ASSERT_EQ(again.MakeTLLFile(&WriteTree(again), second.string()), 1);
  EXPECT_EQ(text, ReadText(second));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RecordsRoundTrip,
                         ::testing::Values(GoldenCase{"full", RecordFixture("full.tll")},
                                           GoldenCase{"wall2x2", SharedFixture("wall2x2.tll")},
                                           GoldenCase{"minimal", RecordFixture("minimal.tll")},
                                           GoldenCase{"fileid", RecordFixture("fileid.tll")}),
                         [](const auto& info) { return std::string(info.param.name); });

// A small layout built from nothing: one monitor, one group per kind, two scenes.
_TLLFILEFORMAT BuiltLayout() {
  // Each call builds new records and new lists. As lists are shared between copies, a common
  // layout changed by one case would leak into the next. Wall id, device id and duration policy
  // stay unset, which the case "none given, none written" relies on.
  _TLLFILEFORMAT t;
  t.strContentID = "c-built";
  t.strPlayerType = "qPLAYER";
  t.strName = "Built";
  t.strFileID = "f-built";
  t.strVersion = "1";
  t.bIrregularForm = 0;
  t.nColumns = 2;
  t.nRows = 1;
  t.nBoundaryWidth = 3840;
  t.nBoundaryHeight = 1080;
  t.pMonitorList = NewTllList<_MONITORFORMAT>();
  _MONITORFORMAT m;
  m.strModelName = "P";
  m.strID = "MON-1";
  m.strMapID = "VM001";
  t.pMonitorList->push_back(m);

  _MEDIACONTENTSFORMAT g;
  g.nID = 1;
  g.strName = "Group";
  // Kept in step by hand with the three sources pushed below.
  g.nSize = 3;
  g.pMediaSourceList = NewTllList<_MEDIAFILEFORMAT>();
  _MEDIAFILEFORMAT image;
  image.strName = "img";
  image.strType = "Image";
  image.strTypeGUID = "g1";
  image.strFileID = "f-img";
  image.strFileName = "a.png";
  image.nStartTime = 10;
  image.nDuration = 20;
  // The copy keeps the image's type GUID, start time 10 and duration 20. The text expected for the
  // video has the GUID but neither time, which shows that the writer picks the children by type
  // and not by which fields are filled.
  _MEDIAFILEFORMAT video = image;
  video.strName = "vid";
  video.strType = "Video";
  video.strFileID = "f-vid";
  video.strFileName = "b.mp4";
  video.nClipStart = 1;
  video.nClipEnd = 2;
  video.nOutputMode = 3;
  video.nMovieVolume = 4;
  _MEDIAFILEFORMAT stream;
  stream.strName = "cs";
  stream.strType = "Content Stream";
  stream.strTypeGUID = "g3";
  // Set on purpose: a Content Stream is written without a file name, and the test looks for this
  // text to be absent.
  stream.strFileName = "never written";
  stream.strProtocol = "RTP";
  stream.strIPAddress = "239.1.2.3";
  stream.nPort = 5004;
  stream.nMovieVolume = 70;
  g.pMediaSourceList->push_back(image);
  g.pMediaSourceList->push_back(video);
  g.pMediaSourceList->push_back(stream);
  t.pMediaContentsList = NewTllList<_MEDIACONTENTSFORMAT>();
  t.pMediaContentsList->push_back(g);

  t.pSceneList = NewTllList<_SCENEFORMAT>();
  // Three scenes numbered from 1, so that cases can ask for fewer scenes than the list holds, or
  // for more.
  for (int no = 1; no <= 3; ++no) {
    _SCENEFORMAT s;
    s.nNo = no;
    s.strName = "scene " + std::to_string(no);
    s.nScreenSize = 1;
    s.pScreenList = NewTllList<_SCREENFORMAT>();
    _SCREENFORMAT screen;
    screen.strName = "screen";
    screen.strDuration = "1000";
    screen.strID = "MON-1";
    screen.nMcID = 1;
    // 1.5 and 0.5 are exact in binary, so their eight decimals come out as 1.50000000 and
    // 0.50000000 with no rounding.
    screen.fSrcWidth = 1.5f;
    screen.fSrcHeight = 0.5f;
    // A new screen starts at 0, which is a position the writer puts out, so "no position" has to
    // be set as -1.
    screen.nRBXTLPosition = -1;
    s.pScreenList->push_back(screen);
    t.pSceneList->push_back(s);
  }
  t.nSceneSize = 3;
  return t;
}

// The text is read into the return value before dir goes out of scope and removes the file. A
// failed write gives a marker text instead, which a failing check then prints.
std::string Written(const _TLLFILEFORMAT& t) {
  ScratchDir dir;
  CTLLHelper h;
  if (h.MakeTLLFile(&t, (dir / "w.tll").string()) != 1) return "<write failed>";
  return ReadText(dir / "w.tll");
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CTLLHelperWrite, WriterChoicesOnRecordsBuiltFromNothing) {
  // Each case changes a fresh layout and names pieces of text that must or must not appear. Pieces
  // that span several lines also pin the order of the elements and their tabs. The change is a
  // plain function pointer, so its lambda cannot capture anything.
  struct Case {
    const char* name;
    void (*change)(_TLLFILEFORMAT&);
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"regular wall carries columns then rows", [](_TLLFILEFORMAT&) {},
       {"<RegularForm width=\"2\" height=\"1\">True</RegularForm>"}, {}},
      {"irregular wall has no attributes",
       [](_TLLFILEFORMAT& t) {
         // The column count is filled in although the wall is irregular, to show that the flag
         // alone decides whether the attributes are written.
         t.bIrregularForm = 1;
         t.nColumns = 5;
       },
       {"<RegularForm>False</RegularForm>"}, {"width=\"5\""}},
      {"no switcher record, no map", [](_TLLFILEFORMAT&) {}, {}, {"MatrixSwitcherMap"}},
      {"switcher without outputs has an empty Position",
       [](_TLLFILEFORMAT& t) {
         t.pMatrixSwitcher = std::make_shared<_MATRIXSWITCHERFORMAT>();
         t.pMatrixSwitcher->strName = "m";
       },
       {"<MatrixSwitcher name=\"m\" model=\"\" type=\"\">", "\t\t\t<Position>\n\t\t\t</Position>\n"},
       {"<Output id"}},
      {"screen without display-control positions", [](_TLLFILEFORMAT&) {}, {},
       {"RBXTLPosition"}},
      {"screen at display-control position 0 has all three",
       [](_TLLFILEFORMAT& t) { (*(*t.pSceneList)[0].pScreenList)[0].nRBXTLPosition = 0; },
       {"<RBXTLPosition>0</RBXTLPosition>", "<RBXTLPositionX>0</RBXTLPositionX>",
        "<RBXTLPositionY>0</RBXTLPositionY>"},
       {}},
      {"a screen read with wall columns and rows only writes those two",
       [](_TLLFILEFORMAT& t) {
         _SCREENFORMAT& s = (*(*t.pSceneList)[0].pScreenList)[0];
         // The position itself is still -1 from BuiltLayout, so the two flags alone bring out the
         // X and Y elements. The different values 4 and 5 would reveal a swap.
         s.nRBXTLGiven = kRBXTLDestinationX | kRBXTLDestinationY;
         s.nRBXTLPositionX = 4;
         s.nRBXTLPositionY = 5;
       },
       {"<Height>0</Height>\n\t\t\t\t<RBXTLPositionX>4</RBXTLPositionX>\n"
        "\t\t\t\t<RBXTLPositionY>5</RBXTLPositionY>\n\t\t\t</Destination>"},
       {"<RBXTLPosition>"}},
      {"wall id, device id and duration policy only where given",
       [](_TLLFILEFORMAT& t) {
         // The expected pieces include the neighbours of each optional element, so they fix its
         // place as well: the wall id between RegularForm and Boundary, the device id between
         // MapID and PositionX, the policy between Continue and ScreenSize.
         t.strWallID = "12";
         t.pMonitorList->front().strDevID = "dev-1";
         (*t.pSceneList)[1].strDurationPolicy = "1";
       },
       {"<RegularForm width=\"2\" height=\"1\">True</RegularForm>\n\t<WallID>12</WallID>\n"
        "\t<Boundary>",
        "<MapID>VM001</MapID>\n\t\t\t<DevID>dev-1</DevID>\n\t\t\t<PositionX>",
        "<Continue>FALSE</Continue>\n\t\t<DurationPolicy>1</DurationPolicy>\n"
        "\t\t<ScreenSize>"},
       {}},
      {"none given, none written", [](_TLLFILEFORMAT&) {}, {},
       {"WallID", "DevID", "DurationPolicy"}},
      {"a display input whose layout gave no wall-mode flag gets none",
       [](_TLLFILEFORMAT& t) {
         _MEDIAFILEFORMAT& s = (*t.pMediaContentsList)[0].pMediaSourceList->front();
         s.strType = "InputSource";
         // The flag's own value would be lost as a plain "false" without this mark, which keeps
         // "not given" apart from "given as false".
         s.bRBXTiloraAbsent = 1;
       },
       {"<MediaSource name=\"img\" type=\"InputSource\""}, {"RBXTilora"}},
      {"screen outputs in list order; an empty list writes none",
       [](_TLLFILEFORMAT& t) {
         (*(*t.pSceneList)[0].pScreenList)[0].pOutputList =
             std::make_shared<std::vector<std::string>>(std::vector<std::string>{"o2", "o1"});
         (*(*t.pSceneList)[1].pScreenList)[0].pOutputList = NewTllList<std::string>();
       },
       {"\t\t\t\t<Outputs>\n\t\t\t\t\t<Output>o2</Output>\n\t\t\t\t\t<Output>o1</Output>\n"
        "\t\t\t\t</Outputs>\n\t\t\t</Destination>"},
       {"<Outputs>\n\t\t\t\t</Outputs>"}},
      {"a float keeps eight decimals", [](_TLLFILEFORMAT&) {},
       {"<Width>1.50000000</Width>", "<Height>0.50000000</Height>"}, {}},
      {"image, video and stream children",
       [](_TLLFILEFORMAT&) {},
       {"<MediaSource name=\"img\" type=\"Image\" typeGUID=\"g1\">\n"
        "\t\t\t<Filename FileID=\"f-img\"><![CDATA[a.png]]></Filename>\n"
        "\t\t\t<StartTime>10</StartTime>\n\t\t\t<Duration>20</Duration>\n\t\t</MediaSource>",
        "<MediaSource name=\"vid\" type=\"Video\" typeGUID=\"g1\">\n"
        "\t\t\t<Filename FileID=\"f-vid\"><![CDATA[b.mp4]]></Filename>\n"
        "\t\t\t<ClipStart>1</ClipStart>\n\t\t\t<ClipEnd>2</ClipEnd>\n"
        "\t\t\t<OutputMode>3</OutputMode>\n\t\t\t<MovieVolume>4</MovieVolume>\n\t\t</MediaSource>",
        "<MediaSource name=\"cs\" type=\"Content Stream\" typeGUID=\"g3\">\n"
        "\t\t\t<Protocol>RTP</Protocol>\n\t\t\t<IPAddress>239.1.2.3</IPAddress>\n"
        "\t\t\t<Port>5004</Port>\n\t\t\t<MovieVolume>70</MovieVolume>\n"
        "\t\t\t<StartTime>0</StartTime>\n\t\t\t<Duration>0</Duration>\n\t\t</MediaSource>"},
       {"never written"}},
      {"no file items, empty FileItems", [](_TLLFILEFORMAT&) {},
       {"\t<FileItems>\n\t</FileItems>\n</Content>"}, {"<FileItem "}},
      {"empty file-item list, empty FileItems",
       [](_TLLFILEFORMAT& t) { t.pFileItemList = NewTllList<_FILEITEMFORMAT>(); },
       {"\t<FileItems>\n\t</FileItems>\n</Content>"}, {"<FileItem "}},
      {"a size past 32 bits, and a negative one as its unsigned bits",
       [](_TLLFILEFORMAT& t) {
         t.pFileItemList = NewTllList<_FILEITEMFORMAT>();
         // 3 times 4294967296 is 12884901888, which needs more than 32 bits. The -1 below has all
         // 64 bits set and is written as 2 to the power 64, less 1.
         t.pFileItemList->push_back({"a", "h", 4294967296LL * 3, "a.png"});
         t.pFileItemList->push_back({"b", "h", -1, "b.png"});
       },
       {"FileSize=\"12884901888\"", "FileSize=\"18446744073709551615\""}, {}},
      {"SceneSize 1 of three records writes the first only",
       [](_TLLFILEFORMAT& t) { t.nSceneSize = 1; },
       {"<SceneSize>1</SceneSize>", "<Scene no=\"1\""}, {"<Scene no=\"2\"", "<Scene no=\"3\""}},
      {"SceneSize past the records stops at the list and says so",
       [](_TLLFILEFORMAT& t) { t.nSceneSize = 9; },
       {"<SceneSize>3</SceneSize>", "<Scene no=\"3\""}, {"<SceneSize>9"}},
      {"no scene list at all", [](_TLLFILEFORMAT& t) { t.pSceneList.reset(); },
       {"<SceneSize>0</SceneSize>"}, {"<Scene "}},
      {"flags: Hide and Continue in capitals, the others in title case",
       [](_TLLFILEFORMAT& t) {
         t.bNaturalFill = 1;
         (*t.pSceneList)[0].bHide = 1;
         (*t.pMediaContentsList)[0].pMediaSourceList->front().strType = "InputSource";
         (*t.pMediaContentsList)[0].pMediaSourceList->front().bRBXTilora = 1;
       },
       {"<NaturalFill>True</NaturalFill>", "<Hide>TRUE</Hide>", "<Continue>FALSE</Continue>",
        "<RBXTilora>True</RBXTilora>"},
       {}},
      {"a section without lists: empty MonitorList, no MediaContentsList",
       [](_TLLFILEFORMAT& t) {
         (*t.pSceneList)[0].pSectionList = NewTllList<_SECTIONFORMAT>();
         (*t.pSceneList)[0].pSectionList->push_back({"s", "n", "d", nullptr, nullptr});
       },
       {"\t\t\t<Section id=\"s\" name=\"n\" duration=\"d\">\n\t\t\t\t<MonitorList>\n"
        "\t\t\t\t</MonitorList>\n\t\t\t</Section>"},
       {"MediaContentsList"}},
  };
  // The layout is rebuilt for each case, and the whole written text goes into the message when a
  // piece is missing or unwanted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _TLLFILEFORMAT t = BuiltLayout();
    c.change(t);
    const std::string text = Written(t);
    for (const std::string& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << p << "\n" << text;
    for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << a << "\n" << text;
  }
}

TEST(CTLLHelperWrite, SceneSizeStaysTheNumberOfScenesWritten) {
  // Against three scenes in the list, -2 and 0 give 0, 2 gives 2, and 3 and 7 give 3. The number
  // in the file, the elements written and the records read back must all agree on that.
  for (int size : {-2, 0, 2, 3, 7}) {
    SCOPED_TRACE(size);
    _TLLFILEFORMAT t = BuiltLayout();
    t.nSceneSize = size;
    ScratchDir dir;
    CTLLHelper h;
    ASSERT_EQ(h.MakeTLLFile(&t, (dir / "w.tll").string()), 1);
    const int expected = std::clamp(size, 0, 3);
    const std::string text = ReadText(dir / "w.tll");
    // The space after Scene keeps SceneSize from being counted.
    EXPECT_EQ(Count(text, "<Scene "), static_cast<size_t>(expected));
    ASSERT_EQ(h.ParsingTLLFile((dir / "w.tll").string()), 1);
    EXPECT_EQ(WriteTree(h).nSceneSize, expected);
    // Sizes -2 and 0 come through here too, so the parser has to give an empty list, not a null
    // one, for a layout without scenes.
    EXPECT_EQ(WriteTree(h).pSceneList->size(), static_cast<size_t>(expected));
  }
}

// The target holds a known text first, so a failed write that touched it would show. Only then
// does a good layout replace it.
TEST(CTLLHelperWrite, ReplacesTheFileOnlyWhenTheWriteFinished) {
  ScratchDir dir;
  const fs::path target = dir / "layout.tll";
  WriteText(target, "earlier layout");
  CTLLHelper h;

  // A file name that cannot stand in a CDATA section fails the write before the save.
  _TLLFILEFORMAT bad = BuiltLayout();
  bad.pFileItemList = NewTllList<_FILEITEMFORMAT>();
  // The characters "]]>" end a CDATA section, so this name cannot be written inside one as it
  // stands.
  bad.pFileItemList->push_back({"x", "h", 1, "a]]>b.png"});
  EXPECT_EQ(h.MakeTLLFile(&bad, target.string()), 0);
  EXPECT_EQ(ReadText(target), "earlier layout");

  EXPECT_EQ(h.MakeTLLFile(nullptr, target.string()), 0);
  EXPECT_EQ(h.MakeTLLFile(&bad, (dir / "missing" / "x.tll").string()), 0);

  _TLLFILEFORMAT good = BuiltLayout();
  ASSERT_EQ(h.MakeTLLFile(&good, target.string()), 1);
  // Searching backwards from position 0 can match only at the start, so the result 0 means that
  // the file begins with the declaration.
  EXPECT_EQ(ReadText(target).rfind("<?xml version='1.0' encoding='utf-8'?>", 0), 0u);
  // Nothing but the layout is left in the folder: the temporary file was renamed over it.
  std::vector<std::string> names;
  // One entry is expected, so the unspecified order of a directory listing does not matter.
  for (const auto& e : fs::directory_iterator(dir.Path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"layout.tll"});
  EXPECT_EQ(RunXmllint(target), 0);

  // The document of a write is released: the same object reads the result at once.
  ASSERT_EQ(h.ParsingTLLFile(target.string()), 1);
  // GetFileName returns the strName of the layout, here "Built", and not the path that was parsed.
  EXPECT_EQ(h.GetFileName(), "Built");
}

// Each text goes through a write, xmllint and a read. xmllint shows that the markup characters
// were escaped well enough to parse, and the read shows that the escaping is undone exactly, with
// UTF-8 letters kept byte for byte.
TEST(CTLLHelperWrite, TextsNeedingEscapesComeBackAsTheyWere) {
  _TLLFILEFORMAT t = BuiltLayout();
  // The literal is split before the d because a hex escape takes in every hex digit that follows,
  // and d is one. Adjacent literals are joined only after the escapes are read.
  t.strName = "Caf\xC3\xA9 <Nord> & \"S\xC3\xBC" "d\" 'x'";
  t.strContentID = "id with \"quotes\" & <tags>";
  (*t.pMediaContentsList)[0].pMediaSourceList->front().strFileName = "r\xC3\xA9sum\xC3\xA9 & <1>.png";
  ScratchDir dir;
  CTLLHelper h;
  ASSERT_EQ(h.MakeTLLFile(&t, (dir / "w.tll").string()), 1);
  EXPECT_EQ(RunXmllint(dir / "w.tll"), 0);
  ASSERT_EQ(h.ParsingTLLFile((dir / "w.tll").string()), 1);
  EXPECT_EQ(h.GetFileName(), t.strName);
  EXPECT_EQ(h.GetContentID(), t.strContentID);
  EXPECT_EQ((*WriteTree(h).pMediaContentsList)[0].pMediaSourceList->front().strFileName,
            "r\xC3\xA9sum\xC3\xA9 & <1>.png");
}

}  // namespace
