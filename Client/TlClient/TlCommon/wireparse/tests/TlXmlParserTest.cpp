/*
 * Tests the XML layer that the message parsers share: how a body becomes a tree of named objects,
 * how values are looked up in it, and how built values survive the trip back. Parsing checks the
 * root element, the message id and the group object before the tree can be used, and the tests
 * separate failures that keep the earlier parse from one that leaves the tree empty. TiloraParser
 * stands for one lookup style and WatcherParser for the other, as they differ in flags and in
 * which duplicate wins. Most input is handwritten, so it can be malformed on purpose.
 */
#include <gtest/gtest.h>

#include <wireparse/TiloraParser.h>
#include <wireparse/WatcherParser.h>

#include "XmlTestUtil.h"

namespace {

// Puts the content under a root element, by default that of the wall messages. Nothing is escaped
// or checked, which lets the tests pass broken markup.
std::string Wall(const std::string& inner, const std::string& root = "tilora") {
  return "<" + root + ">" + inner + "</" + root + ">";
}

TEST(XmlTree, GroupObjectSelectionAndNamelessObjects) {
  TiloraParser p;
  // A group of another name first, then the real one with a nameless object inside.
  std::string xml = Wall(
      "<object name=\"Other\"><object name=\"State\"><attribute name=\"Schedule ID\">X</attribute></object></object>"
      "<object name=\"Tilora Management\">"
      "<object><object name=\"Play Contents\"><attribute name=\"VMID\">VM777</attribute></object></object>"
      "<object name=\"Contents Update\"><attribute type=\"string\" name=\"VMID\">VM001</attribute>"
      "<attribute type=\"string\">no name</attribute><attribute name=\"Filename\"><![CDATA[a&b<c>.tll]]></attribute>"
      "</object></object>"
      "<object name=\"Tilora Management\"><object name=\"Contents Update\"><attribute name=\"VMID\">VM002</attribute>"
      "</object></object>");
  ASSERT_TRUE(ParseText(p, 0x1002, xml));
  const auto& tree = p.GetTree();
  // Only one group is kept, although the input has three groups and two of them carry the wanted
  // name.
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree[0].name, "Tilora Management");
  ASSERT_EQ(tree[0].children.size(), 1u);  // the nameless object went with its content
  const auto& cu = tree[0].children[0];
  EXPECT_EQ(cu.name, "Contents Update");
  // Three attributes were written, but the one without a name is dropped. Filename therefore moves
  // up to index 1.
  ASSERT_EQ(cu.attributes.size(), 2u);
  EXPECT_EQ(cu.attributes[1].value, "a&b<c>.tll");
  std::string v;
  ASSERT_TRUE(p.GetVMID(v));
  // VM001 comes from the first matching group; VM002 in the repeated group is not read.
  EXPECT_EQ(v, "VM001");
}

TEST(XmlTree, RefusedBodiesKeepTheEarlierParse) {
  TiloraParser p;
  ASSERT_TRUE(ParseText(p, 0x1013, Wall("<object name=\"Tilora Management\"><object name=\"Play Idle Content\">"
                                        "<attribute name=\"Filename\">idle.tll</attribute></object></object>")));
  const std::string bad[] = {
      "<Tilora><object name=\"Tilora Management\"><object name=\"State\"/></object></Tilora>",  // root case
      Wall("<object name=\"Tilora Management\"", "tilora"),                                     // not well-formed
      Wall("<attribute name=\"x\"/>"),                                                           // no object
      "",                                                                                         // empty
  };
  for (const auto& xml : bad) EXPECT_FALSE(ParseText(p, 0x1002, xml)) << xml;
  // Well-formed content does not help if the message id does not belong to this parser, as with
  // 0x2002.
  EXPECT_FALSE(ParseText(p, 0x2002, Wall("<object name=\"Tilora Management\"><object name=\"X\"/></object>")));
  // After all the refusals the id and the file name are still those of the first message, so the
  // two cannot drift apart.
  EXPECT_EQ(p.GetMessageW(), 0x1013);
  std::string f;
  ASSERT_TRUE(p.GetFilename(f));
  EXPECT_EQ(f, "idle.tll");

  // A group name differing only in case fails later: the tree is then empty.
  EXPECT_FALSE(ParseText(p, 0x1002, Wall("<object name=\"tilora management\"><object name=\"State\"/></object>")));
  // In this late failure only the tree is lost; the id still names the earlier message.
  EXPECT_EQ(p.GetMessageW(), 0x1013);
  EXPECT_TRUE(p.GetTree().empty());
}

TEST(XmlTree, OverlongValuesAndDeepNestingAreRefusedNotCut) {
  TiloraParser p;
  // One character above the longest value that can be read. The 259 characters of VMID in the same
  // body mark the other side of the limit.
  std::string longName(260, 'n');
  ASSERT_TRUE(ParseText(p, 0x1002, Wall("<object name=\"Tilora Management\"><object name=\"Contents Update\">"
                                        "<attribute name=\"Filename\">" + longName + "</attribute>"
                                        "<attribute name=\"VMID\">" + std::string(259, 'v') + "</attribute>"
                                        "</object></object>")));
  std::string v;
  // The body itself parses; only the getter for the overlong value fails, so its neighbours stay
  // readable.
  EXPECT_FALSE(p.GetFilename(v));  // 260 characters do not fit; never a cut name
  ASSERT_TRUE(p.GetVMID(v));
  EXPECT_EQ(v.size(), 259u);

  std::string deep;
  // Forty nested objects have to be refused and ten accepted. The limit keeps a small body from
  // driving the nesting without bound.
  for (int i = 0; i < 40; ++i) deep += "<object name=\"o\">";
  for (int i = 0; i < 40; ++i) deep += "</object>";
  EXPECT_FALSE(ParseText(p, 0x1002, Wall("<object name=\"Tilora Management\">" + deep + "</object>")));
  std::string ok;
  for (int i = 0; i < 10; ++i) ok += "<object name=\"o\">";
  for (int i = 0; i < 10; ++i) ok += "</object>";
  EXPECT_TRUE(ParseText(p, 0x1002, Wall("<object name=\"Tilora Management\">" + ok + "</object>")));
}

TEST(XmlTree, BodyWithoutTerminatorIsReadOnlyToItsLength) {
  TiloraParser p;
  std::string xml = Wall("<object name=\"Tilora Management\"><object name=\"Play Idle Content\">"
                         "<attribute name=\"Filename\">a.tll</attribute></object></object>");
  std::vector<uint8_t> body = plat::Utf8ToUtf16Le(xml);
  // An exact-size heap copy: reading past it would be caught by the sanitizer.
  std::vector<uint8_t> exact(body);
  ASSERT_TRUE(p.Parse(0x1013, exact.data(), static_cast<int>(exact.size())));
  // Two bytes are one UTF-16 unit, so this drops the final ">" and leaves the root element
  // unclosed.
  EXPECT_FALSE(p.Parse(0x1013, exact.data(), static_cast<int>(exact.size()) - 2));  // cut short
  // A null buffer and a negative length must fail before any byte is read.
  EXPECT_FALSE(p.Parse(0x1013, nullptr, 10));
  EXPECT_FALSE(p.Parse(0x1013, exact.data(), -4));
}

TEST(XmlLookup, FlagsAndMatchOrderPerFamily) {
  TiloraParser wall;
  // Two objects of the same name with different ids make the match order visible, and Signage has
  // no value so that flag handling shows.
  std::string objects =
      "<object name=\"State\"><attribute name=\"Signage\"/><attribute name=\"Schedule ID\">S1</attribute></object>"
      "<object name=\"State\"><attribute name=\"Schedule ID\">S2</attribute></object>";
  ASSERT_TRUE(ParseText(wall, 0x1001, Wall("<object name=\"Tilora Management\">" + objects + "</object>")));
  std::string v;
  // In this family a present flag attribute reads as "true" although its text is empty.
  ASSERT_TRUE(wall.GetObjectValue("State", "Signage", v));
  EXPECT_EQ(v, "true");
  ASSERT_TRUE(wall.GetScheduleID(v));
  EXPECT_EQ(v, "S2");  // the last match wins
  EXPECT_TRUE(wall.HasAttribute("Signage"));
  EXPECT_FALSE(wall.HasAttribute("Edit Mode"));

  WatcherParser watcher;
  // The same objects are used under another root, group and message id, so the differing answers
  // come from the parser family alone.
  ASSERT_TRUE(ParseText(watcher, 0x5002, Wall("<object name=\"Heartbeat\">" + objects + "</object>", "programwatcher")));
  ASSERT_TRUE(watcher.Get1stObjectValue("State", "Signage", v));
  EXPECT_EQ(v, "");  // no flags here
  ASSERT_TRUE(watcher.Get1stObjectValue("State", "Schedule ID", v));
  EXPECT_EQ(v, "S1");  // the first match wins
  // An empty object name is refused and does not act as a wildcard; an object that is absent fails
  // the same way.
  EXPECT_FALSE(watcher.Get1stObjectValue("", "Schedule ID", v));
  EXPECT_FALSE(watcher.Get1stObjectValue("Nothing", "Schedule ID", v));
}

TEST(XmlBuild, ValuesWithMarkupRoundTripAndUnfitValuesAreRefused) {
  // Each value attacks one step of the trip: "]]>" would end a CDATA section early, XML parsers
  // turn a plain CR LF into a single LF, and the last name needs a surrogate pair, two UTF-16
  // units for one character.
  const std::string values[] = {"a&b.tll", "x<y>.mp4", "]]>tricky]]>", "line\r\nbreak", "quote\"s'", "\xe6\x97\xa5\xe6\x9c\xac.png",
                                "\xf0\x9f\x8e\xac clip.mp4"};
  for (const auto& name : values) {
    TiloraParser b;
    ASSERT_TRUE(b.SetPlayContents("VM001", "C&1", name, 2)) << name;
    std::vector<uint8_t> body;
    uint16_t len = 0;
    ASSERT_TRUE(b.GetMessageBody(body, len));
    TiloraParser r;
    // The id is taken from the builder, so the reader sees the message under the id it was built
    // for.
    ASSERT_TRUE(r.Parse(b.GetMessageW(), body.data(), len)) << name;
    std::string got;
    ASSERT_TRUE(r.GetFilename(got));
    EXPECT_EQ(got, name);
    ASSERT_TRUE(r.GetContentID(got));
    EXPECT_EQ(got, "C&1");
  }
  TiloraParser b;
  ASSERT_TRUE(b.SetPlayIdleContent("keep.tll"));
  // The bell character 0x07 is not allowed in XML 1.0, not even as a character reference, so no
  // escaping could help.
  EXPECT_FALSE(b.SetPlayIdleContent(std::string("bell\x07.tll")));  // XML cannot carry it
  EXPECT_FALSE(b.SetPlayIdleContent(std::string(15400, 'f')));     // longer than its part
  // Bytes that are no UTF-8 would reach the peer as another name.
  EXPECT_FALSE(b.SetPlayIdleContent(std::string("caf\xe9.tll")));
  // The byte 0xFF never occurs in UTF-8. The stop message fails too, so the check is not limited
  // to file names.
  EXPECT_FALSE(b.SetStopContents("Content", std::string("id\xff")));
  // The refused calls, including the one for another message type, left both the first body and
  // its id in place.
  EXPECT_EQ(BuiltText(b).find("keep.tll") != std::string::npos, true);
  EXPECT_EQ(b.GetMessageW(), 0x1013);
}

}  // namespace
