/*
 * Pins down what callers may expect of the XML reader: children are elements only, CDATA counts as
 * text, a bad index gives an invalid element, and a failed load returns 0. Documents come from
 * memory through the Load helper or from a file in a temporary folder.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <ldutil/LdXML.h>

namespace {

int Load(LdXMLReader& r, const std::string& text, long* err = nullptr) {
  return r.LoadXML(reinterpret_cast<const uint8_t*>(text.data()), text.size(), err);
}

TEST(LdXMLTest, WalksElementChildrenInOrderWithTheirText) {
  LdXMLReader r;
  ASSERT_NE(Load(r, "<?xml version=\"1.0\"?><r><!-- c --><a>1</a>text<b><![CDATA[x<y]]></b><a/><?pi?></r>"), 0);
  LdXMLElement root = r.GetRootElement();
  EXPECT_EQ(root.GetName(), "r");
  // The comment, the loose text and the processing instruction are not counted, which leaves a, b
  // and a.
  ASSERT_EQ(root.GetChildCount(), 3);
  EXPECT_EQ(root.GetChild(0).GetName(), "a");
  EXPECT_EQ(root.GetChild(0).GetVal(), "1");
  EXPECT_EQ(root.GetChild(1).GetVal(), "x<y");
  EXPECT_EQ(root.GetChild(2).GetVal(), "");
  EXPECT_FALSE(root.GetChild(3).IsValid());
  EXPECT_FALSE(root.GetChild(-1).IsValid());
  // An invalid element reports no children, so a loop over them simply does not run.
  EXPECT_EQ(root.GetChild(3).GetChildCount(), 0);
}

TEST(LdXMLTest, ElementsOutliveTheReaderAndFailuresLeaveNothing) {
  LdXMLElement kept;
  {
    LdXMLReader r;
    ASSERT_NE(Load(r, "<r><a>v</a></r>"), 0);
    kept = r.GetRootElement().GetChild(0);
  }
  EXPECT_EQ(kept.GetVal(), "v");

  LdXMLReader r;
  long err = -1;
  EXPECT_EQ(Load(r, "<r><a></r>", &err), 0);
  EXPECT_NE(err, 0);
  EXPECT_FALSE(r.GetRootElement().IsValid());
  EXPECT_EQ(r.LoadXML(nullptr, 0, &err), 0);

  const auto dir = std::filesystem::temp_directory_path() / ("ldxml." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_EQ(r.LoadXML(dir / "missing.xml", &err), 0);
  // UTF-16 with a byte-order mark, as Windows tools write it.
  {
    std::ofstream out(dir / "w.xml", std::ios::binary);
    // U+FEFF in front tells the reader the byte order; each char16_t takes two bytes, hence size()
    // * 2 below.
    const std::u16string text = u"\uFEFF<r><n>\u00e9t\u00e9</n></r>";
    out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size() * 2));
  }
  ASSERT_NE(r.LoadXML(dir / "w.xml", &err), 0);
  EXPECT_EQ(err, 0);
  // U+00E9 comes back as the bytes C3 A9: values are UTF-8 although the file was UTF-16.
  EXPECT_EQ(r.GetRootElement().GetChild(0).GetVal(), "\xc3\xa9t\xc3\xa9");
  std::filesystem::remove_all(dir);
}

}  // namespace
