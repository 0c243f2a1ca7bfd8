// The layout record reader: what it makes of every kind of element, what it requires,
// what it refuses, and what an object keeps between reads.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <platform/DebugOut.h>

#include "CTLLHelperTestSupport.h"

namespace {

// Checks the record tree that ParsingTLLFile builds, first field by field on fixtures, then on
// edited copies of them. An edited layout is written to a ScratchDir, parsed, and judged by the
// result code and the tree; accepted ones can also go through MakeTLLFile and a second parse, with
// the two trees compared as DumpTll text. Further tests cover what a helper keeps between parses,
// long texts and number limits. Tree needs a parse that built a tree, and the reference belongs to
// that helper, so fetch it again after another parse.
const _TLLFILEFORMAT& Tree(const CTLLHelper& h) { return *CTLLHelperTestAccess::Tree(h); }

// Both indexes are positions from 0, not ids: Source(t, 1, 2) is the third source of the second
// group. Neither is checked against the list sizes.
const _MEDIAFILEFORMAT& Source(const _TLLFILEFORMAT& t, size_t group, size_t source) {
  return (*(*t.pMediaContentsList)[group].pMediaSourceList)[source];
}

// The literals mirror full.tll, so a change to that fixture must be made here too. The mutation
// test below depends on the same text.
TEST(CTLLHelperRead, ReadsEveryKindOfElementOfAServerLayout) {
  CTLLHelper h;
  ASSERT_EQ(h.ParsingTLLFile(RecordFixture("full.tll").string()), 1);
  const _TLLFILEFORMAT& t = Tree(h);

  EXPECT_EQ(t.strContentID, "c-atrium-07");
  EXPECT_EQ(t.strVersion, "7");
  EXPECT_EQ(t.strPlayerType, "qPLAYER");  // the layout names none
  EXPECT_EQ(t.strName, "Atrium & lobby");
  EXPECT_EQ(t.bNaturalFill, 1);            // "true"
  EXPECT_EQ(t.bIrregularForm, 1);          // "False", whatever its attributes say
  // The fixture's RegularForm does carry width 3 and height 1, but with the text "False" the grid
  // is not taken and stays 0 by 0.
  EXPECT_EQ(t.nColumns, 0);
  EXPECT_EQ(t.nRows, 0);
  EXPECT_EQ(t.nBoundaryWidth, 5760);
  EXPECT_EQ(t.strWallID, "12");

  ASSERT_EQ(t.pMonitorList->size(), 3u);
  // The third monitor is turned by 90 degrees and gives no device id; the second one is looked at
  // below for a device id that is given.
  const _MONITORFORMAT& c = (*t.pMonitorList)[2];
  EXPECT_EQ(c.strModelName, "Tall43");
  EXPECT_EQ(c.nPanelWidth, 1210);
  EXPECT_EQ(c.nBezelTopBottom, 5);
  EXPECT_EQ(c.strID, "MON-C");
  EXPECT_EQ(c.strMapID, "VM011");
  EXPECT_EQ(c.nPositionX, 3840);
  EXPECT_EQ(c.nAngle, 90);
  EXPECT_EQ(c.strDevID, "");
  EXPECT_EQ((*t.pMonitorList)[1].strDevID, "dev-10");

  ASSERT_TRUE(t.pMatrixSwitcher);
  EXPECT_EQ(t.pMatrixSwitcher->strType, "DVI");
  EXPECT_EQ(t.pMatrixSwitcher->nPort, 23);
  // No login: level and password are not taken.
  EXPECT_EQ(t.pMatrixSwitcher->strAuthorityLevel, "");
  EXPECT_EQ(t.pMatrixSwitcher->strPassword, "");
  ASSERT_EQ(t.pMatrixSwitcher->pOutputList->size(), 3u);
  // The record's order is id, number, name: the element's text 16 becomes the number between its
  // two attributes.
  EXPECT_EQ(t.pMatrixSwitcher->pOutputList->back(), (_MSOUTPUT{"out-c", 16, "Right"}));

  const _MEDIAFILEFORMAT& video = Source(t, 0, 0);
  EXPECT_EQ(video.strFileName, "welcome <hd>.mp4");
  EXPECT_EQ(video.strFileID, "F-WELCOME");
  EXPECT_EQ(video.nMovieVolume, 100);  // none given
  EXPECT_EQ(video.nClipStart, 500);
  EXPECT_EQ(video.nStartTime, 0);
  ASSERT_EQ(video.pEffectList->size(), 2u);
  const _Effect& in = video.pEffectList->front();
  EXPECT_EQ(in.strName, "Qel_Fx_Push2::PushMe");
  EXPECT_EQ(in.nDuration, 800);
  // This is the literal four-letter text from the layout, not a missing value.
  EXPECT_EQ(in.strOption, "null");
  EXPECT_EQ(in.strDiv, "1");
  EXPECT_EQ(in.strDelay, "0");
  EXPECT_EQ(in.strDelayDirection, "L2R");
  EXPECT_EQ(video.pEffectList->back().strDelayDirection, "R2L");
  // A dependency pairs a delay with the PC it applies to: the delay comes from the attribute, the
  // VmID from the element's text.
  ASSERT_EQ(video.pEffectDepList->size(), 1u);
  EXPECT_EQ(video.pEffectDepList->front().nDelay, 250);
  EXPECT_EQ(video.pEffectDepList->front().strVmID, "VM011");

  const _MEDIAFILEFORMAT& image = Source(t, 1, 0);
  // An image has no volume, output mode, clip range or port. The reader marks them with -1, which
  // differs from both the record's default 0 and the 100 a video gets when no volume is given.
  EXPECT_EQ(image.nMovieVolume, -1);
  EXPECT_EQ(image.nOutputMode, -1);
  EXPECT_EQ(image.nClipEnd, -1);
  EXPECT_EQ(image.nPort, -1);
  EXPECT_EQ(image.nDuration, 8000);
  // In the tree, no effects and no dependencies mean null pointers, so code that walks the tree
  // itself must test them first.
  EXPECT_FALSE(image.pEffectList);
  EXPECT_FALSE(image.pEffectDepList);
  EXPECT_EQ(Source(t, 1, 2).strFileID, "f-banner");
  EXPECT_EQ(Source(t, 1, 2).strFileName, "banner.swf");

  // Network sources have no file, so the reader makes a key by joining texts without a separator:
  // address, camera address and port 8554 for the camera, address and port for the other two, as
  // in the PC screen's ending 5900.
  EXPECT_EQ(Source(t, 2, 0).strFileID, "203.0.113.5203.0.113.68554");  // camera
  EXPECT_EQ(Source(t, 2, 1).strFileID, "203.0.113.95900");             // PC screen
  EXPECT_EQ(Source(t, 2, 2).strFileID, "239.0.0.71234");               // stream
  EXPECT_EQ(Source(t, 2, 2).nMovieVolume, 100);
  EXPECT_EQ(Source(t, 2, 2).strFileName, "");
  EXPECT_EQ(Source(t, 3, 0).bRBXTilora, 1);
  EXPECT_EQ(Source(t, 3, 0).bRBXTiloraAbsent, 0);
  const _MEDIAFILEFORMAT& input = Source(t, 3, 1);
  // A 0 alone cannot tell "given as off" from "not given". The second field keeps the two apart,
  // so that writing the layout back does not add an element it never had.
  EXPECT_EQ(input.bRBXTilora, 0);
  EXPECT_EQ(input.bRBXTiloraAbsent, 1);  // the layout gives none
  EXPECT_EQ(input.strInputName, "Studio");
  EXPECT_EQ(input.strInputID, "in-7");
  EXPECT_EQ(input.nInputNumber, 7);
  // For a switcher input the key is simply the input's own id.
  EXPECT_EQ(input.strFileID, "in-7");

  ASSERT_EQ(t.nSceneSize, 3);
  ASSERT_EQ(t.pSceneList->size(), 3u);
  const _SCENEFORMAT& opening = (*t.pSceneList)[0];
  EXPECT_EQ(opening.strDurationPolicy, "");
  EXPECT_EQ((*t.pSceneList)[1].strDurationPolicy, "1");
  EXPECT_EQ(opening.bContinue, 0);  // "false"
  ASSERT_EQ(opening.pScreenList->size(), 3u);
  // The third screen is the richest one: it is turned, has a fractional source area and outputs,
  // and lacks display-control positions.
  const _SCREENFORMAT& live = (*opening.pScreenList)[2];
  EXPECT_EQ(live.nSyncGroupID, -1);
  EXPECT_EQ(live.nAngle, 90);
  // The comparison is exact on purpose: the decimal text must give the very float that the literal
  // gives.
  EXPECT_EQ(live.fSrcX, 0.33333334f);
  EXPECT_EQ(live.fSrcHeight, 0.5f);
  EXPECT_EQ(live.nDestHeight, 1920);
  // The outputs keep the order of the layout, c before a, although the switcher lists a first.
  EXPECT_EQ(*live.pOutputList, (std::vector<std::string>{"out-c", "out-a"}));
  EXPECT_FALSE((*opening.pScreenList)[0].pOutputList);
  // Display-control positions are kept as given; a screen without them has none.
  const _SCREENFORMAT& right = (*opening.pScreenList)[1];
  EXPECT_EQ(right.nRBXTLPosition, 3);
  EXPECT_EQ(right.nRBXTLPositionX, 1);
  EXPECT_EQ(right.nRBXTLPositionY, 2);
  // All three elements were given: 1 | 2 | 4 = 7. The writer goes by these bits, so losing one
  // would drop an element from the written layout.
  EXPECT_EQ(right.nRBXTLGiven, kRBXTLSource | kRBXTLDestinationX | kRBXTLDestinationY);
  EXPECT_EQ(live.nRBXTLPosition, -1);
  EXPECT_EQ(live.nRBXTLGiven, 0);
  ASSERT_EQ(opening.pSectionList->size(), 2u);
  EXPECT_EQ(*opening.pSectionList->front().pMonitorIDList,
            (std::vector<std::string>{"MON-A", "MON-B"}));
  EXPECT_EQ(*opening.pSectionList->front().pMcIDList, (std::vector<std::string>{"1"}));
  // No MediaContentsList gives null, while an element that is there but empty gives an empty list,
  // as a later test shows.
  EXPECT_FALSE(opening.pSectionList->back().pMcIDList);

  const _SCENEFORMAT& gallery = (*t.pSceneList)[1];
  EXPECT_EQ(gallery.bHide, 1);
  EXPECT_EQ(gallery.bContinue, 1);
  // A scene with ScreenSize 0 gets no screen list at all, yet its section list exists and is
  // empty. Code that walks scenes has to handle both forms.
  const _SCENEFORMAT& dark = (*t.pSceneList)[2];
  EXPECT_EQ(dark.nScreenSize, 0);
  EXPECT_FALSE(dark.pScreenList);
  ASSERT_TRUE(dark.pSectionList);
  EXPECT_TRUE(dark.pSectionList->empty());

  ASSERT_EQ(t.pFileItemList->size(), 4u);
  // Five times 2 to the power of 30, which does not fit in 32 bits, so the size must be read as a
  // 64-bit number.
  EXPECT_EQ(t.pFileItemList->front().llFileSize, 5368709120LL);
  EXPECT_EQ(t.pFileItemList->front().strFileName, "welcome <hd>.mp4");
  EXPECT_EQ(t.pFileItemList->front().strFileHashValue, "9e107d9d372bb6826bd81d3542a419d6");
}

TEST(CTLLHelperRead, ALayoutWithoutMonitorsSwitcherOrFiles) {
  CTLLHelper h;
  std::vector<std::string> lines;
  // The sink collects debug lines into a local vector, because the missing switcher shows in the
  // debug output and not in the result code.
  plat::SetDebugSink([&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(h.ParsingTLLFile(RecordFixture("minimal.tll").string()), 1);
  // The sink refers to the local vector, so it is removed before that vector goes out of scope.
  plat::SetDebugSink({});
  const _TLLFILEFORMAT& t = Tree(h);
  // Absent parts take two forms: monitors, groups and scenes become empty lists, while the
  // switcher and the file items stay null.
  ASSERT_TRUE(t.pMonitorList);
  EXPECT_TRUE(t.pMonitorList->empty());
  EXPECT_FALSE(t.pMatrixSwitcher);
  EXPECT_FALSE(t.pFileItemList);
  EXPECT_TRUE(t.pMediaContentsList->empty());
  EXPECT_TRUE(t.pSceneList->empty());
  // A player type named by the layout is taken as it stands; "qPLAYER" is only the fallback when
  // none is given.
  EXPECT_EQ(t.strPlayerType, "qPLAYER-S");
  EXPECT_EQ(t.bIrregularForm, 0);  // "TRUE"
  EXPECT_EQ(t.nColumns, 4);
  EXPECT_EQ(t.nRows, 3);
  bool missingSwitcherSaid = false;
  for (const std::string& l : lines)
    if (l.find("Fail to load Matrix Switcher Map.") != std::string::npos) missingSwitcherSaid = true;
  EXPECT_TRUE(missingSwitcherSaid);
}

// One change to the server layout fixture, and what the reader makes of it.
struct Mutation {
  const char* name;
  // Must match full.tll exactly, tabs and line breaks included, and occur there just once.
  std::string from;
  std::string to;
  int result;
  // May be empty when the result code says enough. It also runs for a refused layout if set, and
  // then sees the tree as far as it was read.
  std::function<void(const _TLLFILEFORMAT&)> check;
  // Written back, the layout reads the same (not so for an empty required text).
  bool roundTrip = true;
};

// The rows show three outcomes. A missing required element refuses the whole layout with 0, a
// faulty switcher is dropped while the layout still loads, and some gaps are filled with a
// default, such as angle 0.
TEST(CTLLHelperRead, WhatTheReaderRequiresAndWhatItLetsPass) {
  const std::string base = ReadText(RecordFixture("full.tll"));
  const std::vector<Mutation> cases = {
      {"no content id", "<Content id=\"c-atrium-07\" version=\"7\">", "<Content version=\"7\">", 0, {}},
      {"no version", "<Content id=\"c-atrium-07\" version=\"7\">", "<Content id=\"c\">", 0, {}},
      {"no Name: the search by name finds the first monitor model's",
       "<Name>Atrium &amp; lobby</Name>", "", 1,
       [](const _TLLFILEFORMAT& t) { EXPECT_EQ(t.strName, "Quad49"); }},
      {"an empty Name counts as missing", "<Name>Atrium &amp; lobby</Name>", "<Name/>", 0, {}},
      {"empty FileID counts as missing", "<FileID>f-atrium</FileID>", "<FileID></FileID>", 0, {}},
      {"no NaturalFill", "<NaturalFill>true</NaturalFill>", "", 0, {}},
      {"flag yes is off", "<NaturalFill>true</NaturalFill>", "<NaturalFill>yes</NaturalFill>", 1,
       [](const _TLLFILEFORMAT& t) { EXPECT_EQ(t.bNaturalFill, 0); }},
      {"flag 1 is off", "<NaturalFill>true</NaturalFill>", "<NaturalFill>1</NaturalFill>", 1,
       [](const _TLLFILEFORMAT& t) { EXPECT_EQ(t.bNaturalFill, 0); }},
      {"flag TRUE is on", "<NaturalFill>true</NaturalFill>", "<NaturalFill>TRUE</NaturalFill>", 1,
       [](const _TLLFILEFORMAT& t) { EXPECT_EQ(t.bNaturalFill, 1); }},
      {"regular wall in lower case takes its grid",
       "<RegularForm width=\"3\" height=\"1\">False</RegularForm>",
       "<RegularForm width=\"3\" height=\"1\">true</RegularForm>", 1,
       [](const _TLLFILEFORMAT& t) {
         // The same width and height that the fixture's "False" made the reader ignore now count:
         // 3 columns and 1 row.
         EXPECT_EQ(t.bIrregularForm, 0);
         EXPECT_EQ(t.nColumns, 3);
         EXPECT_EQ(t.nRows, 1);
       }},
      {"regular wall needs its height", "<RegularForm width=\"3\" height=\"1\">False</RegularForm>",
       "<RegularForm width=\"3\">True</RegularForm>", 0, {}},
      {"no Boundary height", "<Height>1080</Height>\n\t</Boundary>", "</Boundary>", 0, {}},
      {"monitor id in lower case is passed over", "<ID>MON-A</ID>\n\t\t\t<MapID>",
       "<id>MON-A</id>\n\t\t\t<MapID>", 1,
       [](const _TLLFILEFORMAT& t) { EXPECT_EQ(t.pMonitorList->front().strID, ""); }, false},
      {"monitor without Angle turns 0", "<Angle>90</Angle>\n\t\t</Monitor>", "</Monitor>", 1,
       [](const _TLLFILEFORMAT& t) { EXPECT_EQ((*t.pMonitorList)[2].nAngle, 0); }},
      {"monitor model without bezel",
       "<BezelSize>\n\t\t\t\t\t<LeftRight>2</LeftRight>\n\t\t\t\t\t<TopBottom>5</TopBottom>\n"
       "\t\t\t\t</BezelSize>\n\t\t\t</Model>\n\t\t\t<ID>MON-C</ID>",
       "</Model>\n\t\t\t<ID>MON-C</ID>", 0, {}},
      {"login on takes level and password", "<UseAuthority>FALSE</UseAuthority>",
       "<UseAuthority>true</UseAuthority>", 1,
       [](const _TLLFILEFORMAT& t) {
         // The level and password stand in the fixture in both cases; only UseAuthority decides
         // whether they are taken.
         EXPECT_EQ(t.pMatrixSwitcher->strAuthorityLevel, "operator");
         EXPECT_EQ(t.pMatrixSwitcher->strPassword, "unused");
       }},
      {"login on without password drops the switcher, not the layout",
       "<UseAuthority>FALSE</UseAuthority>\n\t\t\t<AuthorityLevel>operator</AuthorityLevel>\n\t\t\t<Password>unused</Password>",
       "<UseAuthority>TRUE</UseAuthority>\n\t\t\t<AuthorityLevel>operator</AuthorityLevel>", 1,
       [](const _TLLFILEFORMAT& t) { EXPECT_FALSE(t.pMatrixSwitcher); }},
      {"switcher without outputs is dropped",
       "<Position>\n\t\t\t\t<Output id=\"out-a\" name=\"Left\">1</Output>\n"
       "\t\t\t\t<Output id=\"out-b\" name=\"Middle\">2</Output>\n"
       "\t\t\t\t<Output id=\"out-c\" name=\"Right\">16</Output>\n\t\t\t</Position>",
       "<Position>\n\t\t\t</Position>", 1,
       [](const _TLLFILEFORMAT& t) { EXPECT_FALSE(t.pMatrixSwitcher); }},
      {"switcher output without name is dropped", "<Output id=\"out-b\" name=\"Middle\">",
       "<Output id=\"out-b\">", 1, [](const _TLLFILEFORMAT& t) { EXPECT_FALSE(t.pMatrixSwitcher); }},
      {"group without id", "<MediaContents id=\"2\">", "<MediaContents>", 0, {}},
      {"group without Size", "<Size>3</Size>\n\t\t<Z-Order>1</Z-Order>", "<Z-Order>1</Z-Order>", 0, {}},
      {"image without Filename",
       "<Filename FileID=\"f-map\"><![CDATA[map.jpg]]></Filename>", "", 0, {}},
      {"image file without FileID", "<Filename FileID=\"f-map\">", "<Filename>", 0, {}},
      {"other file kind without FileID", "<Filename FileID=\"f-banner\">", "<Filename>", 0, {}},
      {"other file kind without Filename keeps an empty name",
       "<Filename FileID=\"f-banner\"><![CDATA[banner.swf]]></Filename>",
       "<Filename FileID=\"f-banner\"/>", 1,
       [](const _TLLFILEFORMAT& t) {
         // The element is there with its FileID but without text. That passes for this kind,
         // whereas an image whose Filename element is missing is refused.
         EXPECT_EQ(Source(t, 1, 2).strFileID, "f-banner");
         EXPECT_EQ(Source(t, 1, 2).strFileName, "");
       }},
      {"video without ClipEnd", "<ClipEnd>42000</ClipEnd>", "", 0, {}},
      {"camera without its own address", "<CameraIPAddress>203.0.113.6</CameraIPAddress>", "", 0, {}},
      {"PC screen without port", "<Port>5900</Port>", "", 0, {}},
      {"stream without protocol", "<Protocol>UDP</Protocol>", "", 0, {}},
      {"stream may carry a FileID; the key replaces it",
       "<MediaSource name=\"feed\" type=\"Content Stream\" typeGUID=\"g-stream\">",
       "<MediaSource name=\"feed\" type=\"Content Stream\" typeGUID=\"g-stream\">"
       "<Filename FileID=\"server-id\"><![CDATA[x]]></Filename>",
       1,
       [](const _TLLFILEFORMAT& t) {
         // The key is the stream's address followed by its port 1234. Neither the FileID nor the
         // file name "x" from the added element is kept.
         EXPECT_EQ(Source(t, 2, 2).strFileID, "239.0.0.71234");
         EXPECT_EQ(Source(t, 2, 2).strFileName, "");
       }},
      {"image without Duration", "<StartTime>8000</StartTime>\n\t\t\t<Duration>8000</Duration>",
       "<StartTime>8000</StartTime>", 0, {}},
      {"switcher input without id", "<InputSource name=\"Studio\" id=\"in-7\">",
       "<InputSource name=\"Studio\">", 0, {}},
      {"effect without duration", "<Effect direction=\"In\" duration=\"800\">",
       "<Effect direction=\"In\">", 0, {}},
      {"dependency without delay", "<MonitorMapID direction=\"In\" delay=\"250\">",
       "<MonitorMapID direction=\"In\">", 0, {}},
      {"no SceneSize", "<SceneSize>3</SceneSize>", "", 0, {}},
      {"scene without name", "<Scene no=\"3\" name=\"Dark\">", "<Scene no=\"3\">", 0, {}},
      {"scene without Hide", "<Hide>True</Hide>", "", 0, {}},
      {"screen without McID", "<McID>4</McID>", "", 0, {}},
      {"screen source without height",
       "<Height>1.00000000</Height>\n\t\t\t</Source>\n\t\t\t<Destination>\n\t\t\t\t<PositionX>960</PositionX>",
       "</Source>\n\t\t\t<Destination>\n\t\t\t\t<PositionX>960</PositionX>", 0, {}},
      {"screen outputs without an output",
       "<Outputs>\n\t\t\t\t\t<Output>out-c</Output>\n\t\t\t\t\t<Output>out-a</Output>\n\t\t\t\t</Outputs>",
       "<Outputs>\n\t\t\t\t</Outputs>", 0, {}},
      {"section without MonitorList",
       "<Section id=\"s2\" name=\"Side\" duration=\"42000\">\n\t\t\t\t<MonitorList>",
       "<Section id=\"s2\" name=\"Side\" duration=\"42000\">\n\t\t\t\t<Monitors>", 0, {}},
      {"section with an empty monitor id", "<ID>MON-C</ID>\n\t\t\t\t</MonitorList>",
       "<ID></ID>\n\t\t\t\t</MonitorList>", 0, {}},
      {"file item without size", "FileSize=\"734003\"", "", 0,
       [](const _TLLFILEFORMAT& t) { EXPECT_FALSE(t.pFileItemList); }},
      {"file item whose text is not CDATA still reads", "<![CDATA[map.jpg]]></FileItem>",
       "map.jpg</FileItem>", 1,
       [](const _TLLFILEFORMAT& t) { EXPECT_EQ((*t.pFileItemList)[2].strFileName, "map.jpg"); }},
      {"not well-formed", "</Content>", "", 0, {}},
      {"a document type is refused", "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><!DOCTYPE Content [<!ENTITY e \"x\">]>", 0, {}},
  };
  // One directory serves all rows: m.tll is overwritten by each row, and w.tll by each one that is
  // written back.
  ScratchDir dir;
  for (const Mutation& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the unchanged text, so the edits do not add up.
    std::string text = base;
    size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    // Together with the check above this guards the table itself. After an edit of the fixture, a
    // text that is gone or occurs twice would otherwise test nothing, or the wrong place.
    ASSERT_EQ(text.find(c.from, at + 1), std::string::npos) << "not unique: " << c.from;
    text.replace(at, c.from.size(), c.to);
    WriteText(dir / "m.tll", text);
    CTLLHelper h;
    EXPECT_EQ(h.ParsingTLLFile((dir / "m.tll").string()), c.result);
    if (c.check) {
      // Tree dereferences the pointer, so it is asserted first. For the row "file item without
      // size" the parse returns 0 and the tree is still there to look at.
      ASSERT_TRUE(CTLLHelperTestAccess::Tree(h));
      c.check(Tree(h));
    }
    // Only an accepted layout can make the round trip. The row with the lower-case monitor id opts
    // out, since its tree holds an empty strID.
    if (c.result == 1 && c.roundTrip) {
      ASSERT_EQ(h.MakeTLLFile(&Tree(h), (dir / "w.tll").string()), 1);
      CTLLHelper again;
      ASSERT_EQ(again.ParsingTLLFile((dir / "w.tll").string()), 1);
      // Compares the two trees and not the two files, so differences in layout of the text, such
      // as spacing, do not matter here.
      EXPECT_EQ(DumpTll(Tree(again)), DumpTll(Tree(h)));
    }
  }
}

TEST(CTLLHelperRead, ScenesMissingWhatTheirSizesPromiseAreKeptWithTheScenesAfterThem) {
  std::string text = ReadText(SharedFixture("wall2x2.tll"));
  // The second scene promises five screens and holds none.
  const std::string from = "<ScreenSize>5</ScreenSize>";
  // The cut runs from just behind ScreenSize to the next SectionList, which takes out the screens
  // and leaves the promised count of 5 and the rest of the scene in place.
  size_t begin = text.find(from) + from.size();
  size_t end = text.find("<SectionList>", begin);
  text.erase(begin, end - begin);
  // The first scene's section lists no monitor and no group.
  text.replace(text.find("<SectionList>"), 13,
               "<SectionList><Section id=\"a\" name=\"b\" duration=\"c\"><MonitorList/>"
               "<MediaContentsList></MediaContentsList></Section>");
  ScratchDir dir;
  WriteText(dir / "l.tll", text);
  CTLLHelper h;
  ASSERT_EQ(h.ParsingTLLFile((dir / "l.tll").string()), 1);
  const _TLLFILEFORMAT& t = Tree(h);
  ASSERT_EQ(t.pSceneList->size(), 3u);
  const _SECTIONFORMAT& section = (*t.pSceneList)[0].pSectionList->front();
  // A MonitorList that is present but empty is accepted as an empty list; the mutation test shows
  // that a missing one refuses the layout.
  EXPECT_TRUE(section.pMonitorIDList->empty());
  ASSERT_TRUE(section.pMcIDList);
  EXPECT_TRUE(section.pMcIDList->empty());
  // The count stays 5 as the layout gives it while the list below is empty, so loops over screens
  // must go by the list's size and not by nScreenSize.
  EXPECT_EQ((*t.pSceneList)[1].nScreenSize, 5);
  ASSERT_TRUE((*t.pSceneList)[1].pScreenList);
  EXPECT_TRUE((*t.pSceneList)[1].pScreenList->empty());
  // The scene after the incomplete one must still be read, with its own name.
  EXPECT_EQ((*t.pSceneList)[2].strName, "Hold");

  // Written and read again, the layout still holds all three scenes.
  ASSERT_EQ(h.MakeTLLFile(&t, (dir / "w.tll").string()), 1);
  const std::string first = DumpTll(t);
  CTLLHelper again;
  ASSERT_EQ(again.ParsingTLLFile((dir / "w.tll").string()), 1);
  EXPECT_EQ(DumpTll(Tree(again)), first);
}

TEST(CTLLHelperRead, AnObjectKeepsOnlyItsLastLayout) {
  CTLLHelper h;
  // Before the first parse there is no tree, so the raw pointer is compared; Tree would
  // dereference null here.
  EXPECT_EQ(CTLLHelperTestAccess::Tree(h), nullptr);
  ASSERT_EQ(h.ParsingTLLFile(RecordFixture("full.tll").string()), 1);
  ASSERT_EQ(h.ParsingTLLFile(RecordFixture("minimal.tll").string()), 1);
  EXPECT_EQ(h.GetContentID(), "c-min");
  // The four groups of full.tll must be gone, not merged with the layout read after it.
  EXPECT_TRUE(Tree(h).pMediaContentsList->empty());

  // A file that cannot be loaded leaves the tree held.
  ScratchDir dir;
  // These four inputs, an absent file, a cut-off one, an empty one and an empty path, all fail
  // while loading, before the tree held is given up.
  EXPECT_EQ(h.ParsingTLLFile((dir / "absent.tll").string()), 0);
  WriteText(dir / "broken.tll", "<Content id=\"x\"");
  EXPECT_EQ(h.ParsingTLLFile((dir / "broken.tll").string()), 0);
  WriteText(dir / "empty.tll", "");
  EXPECT_EQ(h.ParsingTLLFile((dir / "empty.tll").string()), 0);
  EXPECT_EQ(h.ParsingTLLFile(""), 0);
  EXPECT_EQ(h.GetContentID(), "c-min");

  // A layout refused after its head leaves what was read so far; the document goes with
  // Release, and the object reads the next layout as usual.
  std::string text = ReadText(RecordFixture("full.tll"));
  // The 24 is the length of the element removed. The file still loads as XML, so unlike the cases
  // above this parse replaces the old tree and fails only at the scenes.
  text.replace(text.find("<SceneSize>3</SceneSize>"), 24, "");
  WriteText(dir / "partial.tll", text);
  EXPECT_EQ(h.ParsingTLLFile((dir / "partial.tll").string()), 0);
  EXPECT_EQ(h.GetContentID(), "c-atrium-07");
  // The groups come before the point of failure and the scenes after it. A caller that ignores the
  // 0 would get answers from this half-filled tree.
  EXPECT_EQ(Tree(h).pMediaContentsList->size(), 4u);
  EXPECT_FALSE(Tree(h).pSceneList);
  // Release returns 1 and leaves the records alone, so the getters still answer afterwards.
  EXPECT_EQ(h.Release(), 1);
  EXPECT_EQ(h.GetContentID(), "c-atrium-07");
  ASSERT_EQ(h.ParsingTLLFile(RecordFixture("fileid.tll").string()), 1);
  EXPECT_EQ(h.GetContentID(), "c-fileid");
}

TEST(CTLLHelperRead, LongTextsAreKeptWhole) {
  // Longer than the 260-unit buffers of old: a cut name would be written back cut.
  const std::string longName(300, 'n');
  // 280 + 4 = 284 characters. The ending would be the first thing lost if the name were cut.
  const std::string longFile = std::string(280, 'f') + ".mp4";
  std::string text = ReadText(RecordFixture("fileid.tll"));
  text.replace(text.find("Shared file"), 11, longName);
  // The longer search text picks out a source's Filename element; only its first 9 characters,
  // other.png, are replaced.
  text.replace(text.find("other.png]]></Filename>"), 9, longFile);
  ScratchDir dir;
  WriteText(dir / "l.tll", text);
  CTLLHelper h;
  ASSERT_EQ(h.ParsingTLLFile((dir / "l.tll").string()), 1);
  EXPECT_EQ(h.GetFileName(), longName);
  EXPECT_EQ(Source(Tree(h), 1, 1).strFileName, longFile);
}

// Sizes are read leniently: leading blanks are skipped, reading stops at the first character that
// is no digit, a text without a number gives 0, and a value past the range stays at the limit.
TEST(CTLLHelperRead, NumbersAsTheRuntimeReadsThem) {
  struct Case {
    const char* size;
    // The first row is 2 to the power of 32 plus 1, which would come out as 1 if it passed through
    // a 32-bit number.
    long long expected;
  } cases[] = {
      {"4294967297", 4294967297LL},
      {"  12abc", 12},
      {"-5", -5},
      {"x", 0},
      {"9223372036854775807", 9223372036854775807LL},
      {"18446744073709551615", 9223372036854775807LL},  // past the range: stays at the limit
  };
  ScratchDir dir;
  const std::string base = ReadText(RecordFixture("fileid.tll"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text = base;
    // The 14 is the length of the attribute replaced. It belongs to the first file item, the one
    // checked below.
    text.replace(text.find("FileSize=\"100\""), 14, std::string("FileSize=\"") + c.size + "\"");
    WriteText(dir / "n.tll", text);
    CTLLHelper h;
    ASSERT_EQ(h.ParsingTLLFile((dir / "n.tll").string()), 1);
    EXPECT_EQ(Tree(h).pFileItemList->front().llFileSize, c.expected);
  }

  // Starts at 7 so that the first conversion visibly writes its result.
  float out = 7;
  EXPECT_EQ(CTLLHelperTestAccess::BstrToFloat("0.25", out), 1);
  EXPECT_EQ(out, 0.25f);
  // 1e60 fits a double but not a float, whose limit is about 3.4e38. Unlike the sizes above, such
  // a value is refused with 0 and not held at the limit.
  EXPECT_EQ(CTLLHelperTestAccess::BstrToFloat("1e60", out), 0);
  EXPECT_EQ(out, 0.25f);  // a value out of range leaves it
}

}  // namespace
