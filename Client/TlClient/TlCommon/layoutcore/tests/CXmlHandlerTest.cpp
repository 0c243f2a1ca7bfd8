#include <layoutcore/CXmlHandler.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include <platform/Text.h>

namespace fs = std::filesystem;

namespace {

struct Loaded {
  CXmlHandler xml;
  explicit Loaded(std::string_view text, bool keepWhitespace = true, bool textInElements = false) {
    xml.SetKeepWhitespace(keepWhitespace);
    xml.SetTextInElements(textInElements);
    EXPECT_EQ(xml.CreateDocument(), S_OK);
    EXPECT_EQ(xml.LoadXml(text), S_OK) << text;
  }
};

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "tlxml.XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// ---- Searches and the text rule, as one table of documents and expectations ----

struct TextCase {
  const char* what;
  const char* doc;
  const char* parent;  // GetElementText parent
  const char* child;   // and child
  bool found;
  const char* text;
};

TEST(CXmlHandlerTest, ElementTextRules) {
  const TextCase cases[] = {
      {"plain text", "<a><b>hello</b></a>", "a", "b", true, "hello"},
      {"names ignore case", "<Layout><Content>x</Content></Layout>", "layout", "content", true,
       "x"},
      {"comment first wins over later text", "<a><b><!--note--><c/>text</b></a>", "a", "b", true,
       "note"},
      {"CDATA unchanged, markup kept", "<a><b><![CDATA[<i>&amp;</i>]]></b></a>", "a", "b", true,
       "<i>&amp;</i>"},
      {"empty element", "<a><b></b></a>", "a", "b", false, ""},
      {"self-closed element", "<a><b/></a>", "a", "b", false, ""},
      {"whitespace-only text is dropped", "<a><b>  \n\t </b></a>", "a", "b", false, ""},
      {"leading whitespace then comment", "<a><b>\n  <!--c-->t</b></a>", "a", "b", true, "c"},
      {"first child an element", "<a><b><c>t</c></b></a>", "a", "b", false, ""},
      {"mixed text keeps its blanks", "<a><b>  x y </b></a>", "a", "b", true, "  x y "},
      {"escapes decoded", "<a><b>1 &lt; 2 &amp; &#x41;</b></a>", "a", "b", true, "1 < 2 & A"},
      {"only the second A holds B", "<r><A><x>1</x></A><A><B>2</B></A></r>", "A", "B", false, ""},
      {"deep child found", "<r><a><p><q><b>deep</b></q></p></a></r>", "a", "b", true, "deep"},
      {"parent equal to child finds itself", "<r><a>self<a>inner</a></a></r>", "a", "a", true,
       "self"},
      {"missing parent", "<r><b>1</b></r>", "zz", "b", false, ""},
      {"text before a comment", "<a><b>t<!--c--></b></a>", "a", "b", true, "t"},
      {"text before an element", "<a><b>t<c>u</c>v</b></a>", "a", "b", true, "t"},
      {"CDATA before text", "<a><b><![CDATA[x]]>t</b></a>", "a", "b", true, "x"},
      {"element before text", "<a><b><c/>t</b></a>", "a", "b", false, ""},
      {"whitespace then text", "<a><b> \n t</b></a>", "a", "b", true, " \n t"},
      {"text after a child's end", "<a><b><c>u</c>t</b></a>", "a", "b", false, ""},
      {"line ends made plain", "<a><b>x\r\ny</b></a>", "a", "b", true, "x\ny"},
  };
  // A reader that drops whitespace-only text on loading, or keeps texts in their elements,
  // reads the same; so does a document large enough to be indexed.
  const std::string pad = "<!--" + std::string(5000, ' ') + "-->";
  for (auto [keep, inElements] :
       {std::pair{true, false}, {false, false}, {false, true}, {true, true}}) {
    for (const TextCase& c : cases) {
      for (const std::string& doc : {std::string(c.doc), pad + c.doc}) {
        Loaded l(doc, keep, inElements);
        const std::string how = std::string(c.what) + (keep ? " kept" : "") +
                                (inElements ? " in elements" : "") +
                                (doc.size() > 4096 ? " indexed" : "");
        std::string text = "stale";
        EXPECT_EQ(l.xml.GetElementText(c.parent, c.child, text), c.found) << how;
        EXPECT_EQ(text, c.text) << how;
        // The same text by the other ways of reading it.
        XmlNode child = l.xml.FindNode(l.xml.FindNode({}, c.parent), c.child);
        if (!child) continue;
        EXPECT_EQ(CXmlHandler::GetNodeText(child, text), c.found) << how;
        EXPECT_EQ(text, c.text) << how;
        EXPECT_EQ(l.xml.ReadText(child, text), c.found) << how;
        EXPECT_EQ(text, c.text) << how;
        std::string_view view;
        EXPECT_EQ(l.xml.ReadTextView(child, view), c.found) << how;
        EXPECT_EQ(view, c.text) << how;
      }
    }
  }
}

TEST(CXmlHandlerTest, FindNodeReturnsStartBeforeDescendants) {
  Loaded l("<root><item id='outer'><item id='inner'/></item></root>");
  XmlNode outer = l.xml.FindNode({}, "root");
  ASSERT_TRUE(outer);
  outer = l.xml.FindNode(outer, "ITEM");
  ASSERT_TRUE(outer);
  std::string id;
  EXPECT_TRUE(CXmlHandler::GetAttribute(outer, "id", id));
  EXPECT_EQ(id, "outer");
  EXPECT_EQ(l.xml.FindNode(outer, "item"), outer);
  // A text, comment or processing-instruction start is not searched.
  Loaded t("<r><!--item--><?item x?>item</r>");
  XmlNodeList kids;
  long n = 0;
  ASSERT_EQ(CXmlHandler::GetChildNodes(t.xml.FindNode({}, "r"), kids, n), S_OK);
  ASSERT_EQ(n, 3);
  for (XmlNode k : kids) EXPECT_FALSE(t.xml.FindNode(k, "item")) << k.Name();
}

TEST(CXmlHandlerTest, DocumentSearchAndNullStart) {
  // The document search walks the top-level nodes in order and ignores case; a null start
  // asks the document for an exact name step.
  Loaded l("<?xml version='1.0'?><!--x--><Root><a>1</a></Root>");
  XmlNode found;
  EXPECT_EQ(l.xml.FindChildElement("ROOT", "A", found), S_OK);
  EXPECT_EQ(found.Name(), "a");
  EXPECT_EQ(l.xml.GetNode({}, "Root", found), S_OK);
  EXPECT_EQ(l.xml.GetNode({}, "root", found), E_FAIL);
  EXPECT_FALSE(found);
  EXPECT_EQ(l.xml.GetNode({}, "bad[[", found), E_FAIL);
}

TEST(CXmlHandlerTest, FindNodeTextIsShallow) {
  Loaded l("<r><x>top</x><y><x>grand</x></y></r>");
  XmlNode r = l.xml.FindNode({}, "r");
  XmlNode y = l.xml.FindNode(r, "y");
  std::string t;
  EXPECT_TRUE(CXmlHandler::FindNodeText(r, "X", t));
  EXPECT_EQ(t, "top");
  Loaded g("<r><y><x>grand</x></y></r>");
  EXPECT_FALSE(CXmlHandler::FindNodeText(g.xml.FindNode({}, "r"), "x", t));
  EXPECT_TRUE(CXmlHandler::FindNodeText(y, "y", t) || t.empty());
  EXPECT_FALSE(CXmlHandler::FindNodeText({}, "x", t));
}

TEST(CXmlHandlerTest, AttributesAndCapacity) {
  Loaded l("<r><dev name='Wall &amp; Co' size='1920'/><other/></r>");
  std::string v;
  EXPECT_TRUE(l.xml.GetElementAttribute("DEV", "name", v));
  EXPECT_EQ(v, "Wall & Co");
  // Attribute names are exact.
  EXPECT_FALSE(l.xml.GetElementAttribute("dev", "NAME", v));
  EXPECT_EQ(v, "");
  EXPECT_TRUE(l.xml.GetChildAttribute(l.xml.FindNode({}, "r"), "dev", "size", v));
  EXPECT_EQ(v, "1920");
  EXPECT_FALSE(l.xml.GetChildAttribute(l.xml.FindNode({}, "r"), "other", "size", v));
  // A value longer than the buffer is cut, never split inside a character.
  EXPECT_TRUE(l.xml.GetElementAttribute("dev", "name", v, 5));
  EXPECT_EQ(v, "Wall");
  Loaded u("<r a='\xF0\x9F\x98\x80x'/>");  // one surrogate pair, then x
  EXPECT_TRUE(u.xml.GetElementAttribute("r", "a", v, 2));
  EXPECT_EQ(v, "");
  EXPECT_TRUE(u.xml.GetElementAttribute("r", "a", v, 3));
  EXPECT_EQ(v, "\xF0\x9F\x98\x80");
  EXPECT_FALSE(u.xml.GetElementAttribute("r", "a", v, 0));
}

TEST(CXmlHandlerTest, ListsAndSelections) {
  Loaded l("<r><list>\n  <i>1</i>\n  <!--c-->\n  <i>2</i>\n  <j/>\n</list><empty>  </empty></r>");
  XmlNodeList list;
  long count = -1;
  EXPECT_EQ(l.xml.GetElementChildren("LIST", list, count), S_OK);
  EXPECT_EQ(count, 4);  // i, comment, i, j: whitespace is not a child
  EXPECT_EQ(l.xml.GetElementChildren("empty", list, count), E_FAIL);
  EXPECT_EQ(count, 0);
  XmlNode listNode = l.xml.FindNode({}, "r");
  listNode = l.xml.FindNode(listNode, "list");
  EXPECT_EQ(CXmlHandler::SelectNodes(listNode, "i", list, count), S_OK);
  ASSERT_EQ(count, 2);
  std::string t;
  EXPECT_TRUE(CXmlHandler::GetNodeText(list[1], t));
  EXPECT_EQ(t, "2");
  // No matching child: E_FAIL and an empty list.
  EXPECT_EQ(CXmlHandler::SelectNodes(listNode, "zz", list, count), E_FAIL);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(CXmlHandler::SelectNodes({}, "i", list, count), E_POINTER);
  EXPECT_EQ(CXmlHandler::GetChildNodes(l.xml.FindNode({}, "r"), list, count), S_OK);
  EXPECT_EQ(count, 2);
  XmlNode empty = l.xml.FindNode(l.xml.FindNode({}, "r"), "empty");
  EXPECT_EQ(CXmlHandler::GetChildNodes(empty, list, count), E_FAIL);
  EXPECT_EQ(CXmlHandler::GetChildNodes({}, list, count), E_POINTER);
  // Tag names are exact in the document-wide list.
  EXPECT_EQ(l.xml.GetElementsByTagName("i", list, count), S_OK);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(l.xml.GetElementsByTagName("I", list, count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(l.xml.GetElementsByTagName("*", list, count), S_OK);
  EXPECT_EQ(count, 6);
}

TEST(CXmlHandlerTest, RefusesWithoutDocument) {
  CXmlHandler xml;
  std::string t;
  XmlNode n;
  XmlNodeList list;
  long count = 7;
  EXPECT_EQ(xml.LoadXml("<a/>"), E_FAIL);
  EXPECT_EQ(xml.LoadFile("/etc/hostname"), E_FAIL);
  EXPECT_EQ(xml.Save("/tmp/never-written.xml"), S_FALSE);
  EXPECT_EQ(xml.GetDocumentElement(n), E_FAIL);
  EXPECT_EQ(xml.GetElementChildren("a", list, count), E_FAIL);
  EXPECT_EQ(xml.GetElementsByTagName("a", list, count), E_FAIL);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(xml.CreateElement("a"));
  EXPECT_FALSE(xml.GetElementText("a", "b", t));
  EXPECT_FALSE(xml.FindNode({}, "a"));
  ASSERT_EQ(xml.CreateDocument(), S_OK);
  EXPECT_EQ(xml.LoadXml(""), E_FAIL);
  EXPECT_EQ(xml.LoadXml(std::u16string_view()), E_FAIL);
}

TEST(CXmlHandlerTest, MalformedAndUnsafeDocumentsAreRefused) {
  const char* bad[] = {
      "<a>",
      "<a></b>",
      "text only",
      "<a/><b/>",
      "<a x='1' x='2'/>",
      "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
      "<!DOCTYPE a><a/>",
      // An XML declaration holds a version 1.x, then an encoding name and standalone, and
      // nothing that would end it early when written back.
      "<?xml version=\"1?>x\"?><a/>",
      "<?xml version=\"2.0\"?><a/>",
      "<?xml encoding=\"utf-8\"?><a/>",
      "<?xml version=\"1.0\" encoding=\"utf 8\"?><a/>",
      "<?xml version=\"1.0\" standalone=\"maybe\"?><a/>",
      "<?xml version=\"1.0\" other=\"x\"?><a/>",
      "<?xml version=\"1.0\" standalone=\"yes\" encoding=\"utf-8\"?><a/>",
  };
  // Refused alike whether whitespace-only text is kept or not.
  for (bool keep : {true, false}) {
    for (const char* text : bad) {
      CXmlHandler xml;
      xml.SetKeepWhitespace(keep);
      ASSERT_EQ(xml.CreateDocument(), S_OK);
      EXPECT_EQ(xml.LoadXml(text), S_FALSE) << text << keep;
      XmlNode root;
      EXPECT_NE(xml.GetDocumentElement(root), S_OK) << text << keep;
      EXPECT_FALSE(root);
    }
  }
}

TEST(CXmlHandlerTest, DeclarationsThatAreKept) {
  const char* good[] = {
      "<?xml version=\"1.0\"?><a/>",
      "<?xml version='1.0' encoding='utf-8'?><a/>",
      "<?xml version=\"1.1\" encoding=\"ISO-8859-1\" standalone=\"no\"?><a/>",
      "<?xml version=\"1.0\" standalone='yes'?><a/>",
  };
  for (const char* text : good) {
    CXmlHandler xml;
    ASSERT_EQ(xml.CreateDocument(), S_OK);
    ASSERT_EQ(xml.LoadXml(text), S_OK) << text;
    std::string out;
    ASSERT_EQ(xml.GetXml(out), S_OK);
    CXmlHandler again;
    ASSERT_EQ(again.CreateDocument(), S_OK);
    EXPECT_EQ(again.LoadXml(out), S_OK) << out;
  }
}

TEST(CXmlHandlerTest, LoadFileResultsAndSource) {
  TempDir dir;
  std::string good = dir.File("good.xml");
  std::string bad = dir.File("bad.xml");
  WriteBytes(good, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a><b>v</b></a>\n");
  WriteBytes(bad, "<a><b>v</a>");
  CXmlHandler xml;
  ASSERT_EQ(xml.CreateDocument(), S_OK);
  EXPECT_EQ(xml.Source(), "");
  EXPECT_EQ(xml.LoadFile(""), E_FAIL);
  EXPECT_EQ(xml.LoadFile(dir.File("missing.xml")), E_INVALIDARG);
  EXPECT_EQ(xml.LoadFile(good), S_OK);
  EXPECT_EQ(xml.Source(), good);
  EXPECT_EQ(xml.LoadFile(bad), S_FALSE);
  EXPECT_EQ(xml.Source(), good);  // the earlier source stays
  std::string t;
  EXPECT_FALSE(xml.GetElementText("a", "b", t));  // a failed load leaves no document content
  EXPECT_EQ(xml.LoadFile(good), S_OK);
  EXPECT_TRUE(xml.GetElementText("a", "b", t));
  EXPECT_EQ(xml.ReleaseDocument(), S_OK);
  EXPECT_EQ(xml.Source(), "");
}

TEST(CXmlHandlerTest, Utf16Text) {
  const std::string utf8 = "<msg><name>Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC</name></msg>";
  CXmlHandler xml;
  ASSERT_EQ(xml.CreateDocument(), S_OK);
  // Wide text as units, with a byte-order mark.
  std::u16string wide = u"\xFEFF" + plat::Utf8ToUtf16(utf8);
  ASSERT_EQ(xml.LoadXml(std::u16string_view(wide)), S_OK);
  std::string t;
  EXPECT_TRUE(xml.GetElementText("msg", "name", t));
  EXPECT_EQ(t, "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC");
  // Wire bytes: UTF-16LE, ending in a NUL unit and padding that are not part of the text.
  std::vector<uint8_t> bytes = plat::Utf8ToUtf16Le(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><msg><name>x\xC3\xA9</name></msg>");
  bytes.insert(bytes.end(), {0, 0, 'j', 0, 'k'});
  ASSERT_EQ(xml.LoadXmlUtf16Le(bytes.data(), bytes.size()), S_OK);
  EXPECT_TRUE(xml.GetElementText("MSG", "NAME", t));
  EXPECT_EQ(t, "x\xC3\xA9");
  EXPECT_EQ(xml.LoadXmlUtf16Le(bytes.data(), 1), E_FAIL);
  // The text ends at its first zero unit wherever that falls, or at the end of the bytes.
  for (size_t k = 0; k <= 80; ++k) {
    std::vector<uint8_t> body = plat::Utf8ToUtf16Le("<m>" + std::string(k, 'v') + "</m>");
    for (bool terminated : {true, false}) {
      std::vector<uint8_t> wire = body;
      if (terminated) wire.insert(wire.end(), {0, 0, '<', 0, 'x', 0, 0, 0});
      ASSERT_EQ(xml.LoadXmlUtf16Le(wire.data(), wire.size()), S_OK) << k << " " << terminated;
      EXPECT_EQ(xml.GetElementText("m", "m", t), k > 0) << k;
      EXPECT_EQ(t, std::string(k, 'v')) << k << " " << terminated;
    }
  }
  const uint8_t broken[] = {'<', 0, 'a', 0, '>', 0};
  EXPECT_EQ(xml.LoadXmlUtf16Le(broken, sizeof broken), S_FALSE);
}

// Wide text becomes UTF-8 unit by unit: a surrogate without its partner is left out, every
// other unit kept, around and across runs of ASCII of any length.
TEST(CXmlHandlerTest, Utf16UnitsToText) {
  const std::u16string run16(16, u'a'), run17(17, u'b'), run33(33, u'c');
  const struct {
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {u"x\xD800y", "xy"},
      {u"x\xDC00y", "xy"},
      {u"x\xD83C\xDFACy", "x\xF0\x9F\x8E\xACy"},
      {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
      {u"x\xD800\xD83C\xDFAC", "x\xF0\x9F\x8E\xAC"},
      {u"x\xDFAC\xD83C", "x"},
      {u"\x7F\x80\x7FF\x800\xD7FF\xE000\xFFFD",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD"},
      {run16 + u"\xE9" + run17, std::string(16, 'a') + "\xC3\xA9" + std::string(17, 'b')},
      {run33 + u"\xD800" + run16, std::string(33, 'c') + std::string(16, 'a')},
      {run17 + run33, std::string(17, 'b') + std::string(33, 'c')},
  };
  for (const auto& c : cases) {
    const std::u16string doc = u"<m>" + c.text + u"</m>";
    CXmlHandler xml;
    ASSERT_EQ(xml.CreateDocument(), S_OK);
    ASSERT_EQ(xml.LoadXml(std::u16string_view(doc)), S_OK) << c.utf8;
    std::string t;
    XmlNode m;
    ASSERT_EQ(xml.GetDocumentElement(m), S_OK);
    EXPECT_EQ(CXmlHandler::GetNodeText(m, t), !c.utf8.empty());
    EXPECT_EQ(t, c.utf8);
    std::vector<uint8_t> bytes;
    for (char16_t u : doc) bytes.insert(bytes.end(), {uint8_t(u & 0xFF), uint8_t(u >> 8)});
    ASSERT_EQ(xml.LoadXmlUtf16Le(bytes.data(), bytes.size()), S_OK) << c.utf8;
    ASSERT_EQ(xml.GetDocumentElement(m), S_OK);
    CXmlHandler::GetNodeText(m, t);
    EXPECT_EQ(t, c.utf8);
  }
  // A lone surrogate after the root is left out like any other.
  CXmlHandler xml;
  ASSERT_EQ(xml.CreateDocument(), S_OK);
  EXPECT_EQ(xml.LoadXml(std::u16string_view(u"<m>v</m>\xD800")), S_OK);
}

TEST(CXmlHandlerTest, LoadSaveRoundTripKeepsLayout) {
  TempDir dir;
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
      "<!-- settings -->\r\n"
      "<tilora>\n\t<mode>Signage</mode>\n\t<player>\n\t\t<vmid>VM999</vmid>\n\t\t<note><![CDATA[a<b]]></note>\n"
      "\t\t<empty></empty>\n\t</player>\n</tilora>\r\n";
  std::string path = dir.File("tilora.cfg");
  WriteBytes(path, text);
  ::chmod(path.c_str(), 0640);
  CXmlHandler xml;
  ASSERT_EQ(xml.CreateDocument(), S_OK);
  ASSERT_EQ(xml.LoadFile(path), S_OK);
  ASSERT_EQ(xml.Save(path), S_OK);
  std::string expected = text;
  // An empty element is written in its short form.
  expected.replace(expected.find("<empty></empty>"), 15, "<empty/>");
  EXPECT_EQ(ReadBytes(path), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A changed value is read back by a fresh handler, and nothing else moved.
  std::string t;
  XmlNode vmid;
  ASSERT_EQ(xml.FindChildElement("player", "vmid", vmid), S_OK);
  ASSERT_TRUE(CXmlHandler::SetNodeText("VM007", vmid));
  XmlNode note;
  ASSERT_EQ(xml.FindChildElement("player", "note", note), S_OK);
  EXPECT_FALSE(CXmlHandler::SetNodeText("x]]>y", note));  // a CDATA section cannot hold it
  ASSERT_TRUE(CXmlHandler::SetNodeText("x<y", note));     // stays a CDATA section
  ASSERT_EQ(xml.Save(path), S_OK);
  CXmlHandler again;
  ASSERT_EQ(again.CreateDocument(), S_OK);
  ASSERT_EQ(again.LoadFile(path), S_OK);
  EXPECT_TRUE(again.GetElementText("player", "vmid", t));
  EXPECT_EQ(t, "VM007");
  EXPECT_TRUE(again.GetElementText("player", "note", t));
  EXPECT_EQ(t, "x<y");
  XmlNode n;
  ASSERT_EQ(again.FindChildElement("player", "note", n), S_OK);
  EXPECT_EQ(n.FirstChild().Type(), XmlNodeType::CData);
  // No temporary file is left beside it.
  int files = 0;
  for (auto& e : fs::directory_iterator(fs::path(path).parent_path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
  // A folder that does not exist fails cleanly.
  EXPECT_EQ(xml.Save(dir.File("no/such/dir.xml")), E_FAIL);
}

TEST(CXmlHandlerTest, BuildDocumentAndSave) {
  TempDir dir;
  CXmlHandler xml;
  ASSERT_EQ(xml.CreateDocument(), S_OK);
  XmlNode pi = xml.CreateProcessingInstruction("xml", "version='1.0' encoding='utf-8'");
  ASSERT_TRUE(pi);
  ASSERT_TRUE(xml.AppendToDocument(pi));
  XmlNode root = xml.CreateElementWithAttribute("Layout", "version", 3);
  ASSERT_TRUE(root);
  // Children may be added before or after the parent is placed.
  XmlNode screen = xml.CreateElement("Screen");
  ASSERT_TRUE(xml.AppendChild(screen, root));
  ASSERT_TRUE(xml.AppendToDocument(root));
  ASSERT_TRUE(xml.AppendChild(xml.CreateTextElement("Name", "A & B"), screen));
  ASSERT_TRUE(xml.AppendChild(xml.CreateIntElement("Left", -20), screen));
  XmlNode rate = xml.CreateElement("Rate");
  ASSERT_TRUE(CXmlHandler::SetNodeValue(rate, 0.1f));
  ASSERT_TRUE(xml.AppendChild(rate, screen));
  ASSERT_TRUE(xml.AppendChild(xml.CreateCDataSection("<raw>"), screen));
  EXPECT_FALSE(xml.CreateCDataSection("a]]>b"));
  std::optional<XmlAttribute> id = xml.CreateAttribute("id", "s1");
  ASSERT_TRUE(id);
  EXPECT_EQ(CXmlHandler::AddAttributeNode(screen, *id), S_OK);
  EXPECT_EQ(CXmlHandler::AddAttributeNode(screen, XmlAttribute{"id", "s2"}), S_OK);  // replaces
  // A second root, a node into itself and invalid names are refused.
  EXPECT_FALSE(xml.AppendToDocument(xml.CreateElement("Other")));
  EXPECT_FALSE(xml.AppendChild(root, screen));
  EXPECT_FALSE(xml.CreateElement("a b"));
  EXPECT_FALSE(xml.CreateElement(""));
  EXPECT_FALSE(xml.CreateAttribute("x\"y", 1));
  // Nodes created and never placed are not part of the document.
  XmlNode loose = xml.CreateElement("Screen");
  EXPECT_FALSE(loose.Parent());
  XmlNodeList list;
  long count = 0;
  EXPECT_EQ(xml.GetElementsByTagName("Screen", list, count), S_OK);
  EXPECT_EQ(count, 1);
  std::string text;
  ASSERT_EQ(xml.GetXml(text), S_OK);
  EXPECT_EQ(text,
            "<?xml version='1.0' encoding='utf-8'?>\r\n"
            "<Layout version=\"3\"><Screen id=\"s2\"><Name>A &amp; B</Name><Left>-20</Left>"
            "<Rate>0.1</Rate><![CDATA[<raw>]]></Screen></Layout>\r\n");
  std::string path = dir.File("out.tll");
  ASSERT_EQ(xml.Save(path), S_OK);
  EXPECT_EQ(ReadBytes(path), text);
  // Moving an existing node puts it at the end of its new parent.
  ASSERT_TRUE(xml.AppendChild(xml.FindNode(root, "name"), root));
  ASSERT_EQ(xml.GetXml(text), S_OK);
  EXPECT_NE(text.find("</Screen><Name>A &amp; B</Name></Layout>"), std::string::npos) << text;
}

TEST(CXmlHandlerTest, SetValueGoesToFirstChild) {
  Loaded l("<r><a><!--old-->text</a><b>x</b><c/><d><e>1</e></d></r>");
  XmlNode r = l.xml.FindNode({}, "r");
  std::string t;
  ASSERT_TRUE(CXmlHandler::SetNodeText("new", l.xml.FindNode(r, "a")));
  EXPECT_TRUE(l.xml.GetElementText("r", "a", t));
  EXPECT_EQ(t, "new");  // the comment took it
  ASSERT_TRUE(CXmlHandler::SetNodeValue(l.xml.FindNode(r, "b"), 42));
  ASSERT_TRUE(CXmlHandler::SetNodeText("v", l.xml.FindNode(r, "c")));
  ASSERT_TRUE(CXmlHandler::SetNodeText("z", l.xml.FindNode(r, "d")));
  EXPECT_FALSE(CXmlHandler::SetNodeText("z", XmlNode()));
  ASSERT_EQ(l.xml.GetXml(t), S_OK);
  EXPECT_EQ(t, "<r><a><!--new-->text</a><b>42</b><c>v</c><d><e>z</e></d></r>\r\n");
}

TEST(CXmlHandlerTest, Utf16DeclarationSavesUtf16) {
  TempDir dir;
  CXmlHandler xml;
  ASSERT_EQ(xml.CreateDocument(), S_OK);
  ASSERT_EQ(xml.LoadXml(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\u00e9</a>"), S_OK);
  std::string path = dir.File("w.xml");
  ASSERT_EQ(xml.Save(path), S_OK);
  std::string bytes = ReadBytes(path);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFE<\0", 4));
  CXmlHandler back;
  ASSERT_EQ(back.CreateDocument(), S_OK);
  ASSERT_EQ(back.LoadFile(path), S_OK);
  std::string t;
  EXPECT_TRUE(back.GetElementText("a", "a", t));
  EXPECT_EQ(t, "\xC3\xA9");
}

// Searches of a loaded document must follow every later change of its tree, whichever way
// the change was made.
TEST(CXmlHandlerTest, SearchesFollowChangesAfterLoad) {
  Loaded l("<r><a><b id='1'/></a><b id='2'/><c/></r>");
  XmlNode r = l.xml.FindNode({}, "r");
  XmlNode a = l.xml.FindNode(r, "a");
  std::string id;
  ASSERT_TRUE(CXmlHandler::GetAttribute(l.xml.FindNode(r, "B"), "id", id));
  EXPECT_EQ(id, "1");

  // A value written over an element's children takes the first b away.
  ASSERT_TRUE(CXmlHandler::SetNodeValue(r, XmlValue("gone")));
  EXPECT_FALSE(l.xml.FindNode(a, "b"));
  ASSERT_TRUE(CXmlHandler::GetAttribute(l.xml.FindNode(r, "b"), "id", id));
  EXPECT_EQ(id, "2");
  XmlNodeList list;
  long n = 0;
  ASSERT_EQ(l.xml.GetElementsByTagName("b", list, n), S_OK);
  EXPECT_EQ(n, 1);

  // Nodes added and moved by the wrapper are found where they now are.
  XmlNode d = l.xml.CreateElement("d");
  ASSERT_TRUE(l.xml.AppendChild(d, a));
  EXPECT_EQ(l.xml.FindNode(a, "D"), d);
  XmlNode c = l.xml.FindNode(r, "c");
  ASSERT_TRUE(l.xml.AppendChild(c, d));
  EXPECT_EQ(l.xml.FindNode(a, "c"), c);
  EXPECT_EQ(l.xml.FindNode(d, "c"), c);

  // A node of this document placed through another wrapper.
  Loaded m("<r><x><y/></x><z/></r>");
  XmlNode x = m.xml.FindNode({}, "r");
  x = m.xml.FindNode(x, "x");
  ASSERT_TRUE(m.xml.FindNode(x, "y"));
  CXmlHandler other;
  ASSERT_EQ(other.CreateDocument(), S_OK);
  XmlNode z = m.xml.FindNode(m.xml.FindNode({}, "r"), "z");
  ASSERT_TRUE(other.AppendChild(z, x));
  EXPECT_EQ(m.xml.FindNode(x, "z"), z);
  ASSERT_TRUE(other.AppendChild(m.xml.FindNode(x, "y"), z));
  EXPECT_EQ(m.xml.FindNode(z, "y"), m.xml.FindNode(x, "y"));
  EXPECT_TRUE(m.xml.FindNode(z, "y"));
}

// Reads answered from what a load gathered must equal reads of the tree, for small
// documents (no index) and large ones, and again after the tree is changed.
TEST(CXmlHandlerTest, GatheredReadsMatchTheTree) {
  const std::string body =
      "<r k='0'>"
      "<a id='1' name='n1'>  text after blanks</a>"
      "<b><!--note-->after comment</b>"
      "<c><![CDATA[<raw>]]></c>"
      "<d><e/>tail</d>"
      "<f/>"
      "<g>\n  \n</g>"
      "<h><?pi data?></h>"
      "<i a='' b='x' c='y'><i>inner</i><j/><i>second</i></i>"
      // Names whose first bytes differ in the case bit alone, though no letters.
      "<\u00e9xa>1</\u00e9xa><\u30a2a>2</\u30a2a>"
      "</r>";
  // The same elements, then enough of them to be worth an index.
  std::string large = body.substr(0, body.size() - 4);
  for (int n = 0; large.size() < 8192; ++n)
    large += "<p n='" + std::to_string(n) + "'>v" + std::to_string(n) + "</p>";
  large += "</r>";

  const char* const attrNames[] = {"id", "name", "k", "a", "b", "c", "n", "missing"};
  const char* const childNames[] = {"i", "j", "p", "e", "nothing"};
  // Elements read in document order, or scattered through the document (a reader far from
  // where it read last), from one thread or several at once.
  auto compare = [&](const CXmlHandler& xml, const std::string& what, unsigned scatter = 0) {
    XmlNodeList all;
    long count = 0;
    ASSERT_EQ(xml.GetElementsByTagName("*", all, count), S_OK);
    if (scatter != 0) std::shuffle(all.begin(), all.end(), std::mt19937(scatter));
    for (XmlNode n : all) {
      std::string tree, gathered, name = n.Name();
      const bool t = CXmlHandler::GetNodeText(n, tree);
      EXPECT_EQ(xml.ReadText(n, gathered), t) << what << " <" << name << ">";
      EXPECT_EQ(gathered, tree) << what << " <" << name << ">";
      for (const char* a : attrNames) {
        const bool got = CXmlHandler::GetAttribute(n, a, tree);
        EXPECT_EQ(xml.ReadAttribute(n, a, gathered), got) << what << " <" << name << "> @" << a;
        EXPECT_EQ(gathered, tree) << what << " <" << name << "> @" << a;
      }
      // The in-place reads give the same as the copies, all names in one call.
      std::string_view textView;
      EXPECT_EQ(xml.ReadTextView(n, textView), t) << what << " <" << name << ">";
      CXmlHandler::GetNodeText(n, tree);
      EXPECT_EQ(textView, tree) << what << " <" << name << ">";
      std::vector<std::string_view> names(std::begin(attrNames), std::end(attrNames));
      std::string_view views[std::size(attrNames)];
      bool found[std::size(attrNames)];
      size_t hits = xml.ReadAttributeViews(n, names, views, found);
      size_t expectHits = 0;
      for (size_t i = 0; i < names.size(); ++i) {
        const bool got = CXmlHandler::GetAttribute(n, names[i], tree);
        expectHits += got;
        EXPECT_EQ(found[i], got) << what << " <" << name << "> @" << names[i];
        EXPECT_EQ(views[i], tree) << what << " <" << name << "> @" << names[i];
      }
      EXPECT_EQ(hits, expectHits);
      // One walk over the child elements gives what the node-by-node reads give.
      for (const char* a : attrNames) {
        std::vector<XmlNode> seen;
        xml.ForEachChildView(n, a, [&](const XmlChildView& c) {
          std::string value;
          EXPECT_EQ(c.name, c.node.Name());
          EXPECT_EQ(c.hasAttr, CXmlHandler::GetAttribute(c.node, a, value)) << c.name << " @" << a;
          EXPECT_EQ(c.attr, value) << c.name << " @" << a;
          EXPECT_EQ(c.hasText, CXmlHandler::GetNodeText(c.node, value)) << c.name;
          EXPECT_EQ(c.text, value) << c.name;
          seen.push_back(c.node);
          return true;
        });
        std::vector<XmlNode> elements;
        for (XmlNode c = n.FirstChild(); c; c = c.NextSibling())
          if (c.Type() == XmlNodeType::Element) elements.push_back(c);
        EXPECT_EQ(seen, elements) << what << " <" << name << ">";
      }
      for (const char* c : childNames) {
        std::string_view childView;
        const bool got = xml.GetChildText(n, c, tree);
        EXPECT_EQ(xml.ChildTextView(n, c, childView), got) << what << " <" << name << "> / " << c;
        EXPECT_EQ(childView, tree) << what << " <" << name << "> / " << c;
      }
      // Several names found at once give what each found alone gives: names of one key or
      // written twice, in another case, empty, and more than one pass takes.
      for (const std::vector<std::string_view>& many :
           {std::vector<std::string_view>{"i", "j", "p", "I", "i", "", "nothing", "e", "a",
                                          "\u30a2a", "\u00e9XA", "\u00e9xa"},
            std::vector<std::string_view>{"p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z",
                                          "b", "c", "d", "f", "g", "h"}}) {
        std::vector<XmlNode> gathered(many.size());
        xml.FindNodes(n, many, gathered.data());
        for (size_t k = 0; k < many.size(); ++k)
          EXPECT_EQ(gathered[k], xml.FindNode(n, many[k]))
              << what << " <" << name << "> " << many[k];
      }
      for (const char* c : childNames) {
        XmlNodeList fromTree, fromIndex;
        long nt = 0, ni = 0;
        EXPECT_EQ(xml.SelectChildren(n, c, fromIndex, ni), CXmlHandler::SelectNodes(n, c, fromTree, nt));
        EXPECT_EQ(fromIndex, fromTree) << what << " <" << name << "> / " << c;
        EXPECT_EQ(ni, nt);
      }
      // A short buffer cuts the same way.
      const bool cut = CXmlHandler::GetNodeText(n, tree, 4);
      EXPECT_EQ(xml.ReadText(n, gathered, 4), cut);
      EXPECT_EQ(gathered, tree);
    }
  };

  for (const std::string* text : {&body, static_cast<const std::string*>(&large)}) {
    const std::string what = text == &body ? "small" : "large";
    Loaded l(*text);
    compare(l.xml, what);
    compare(l.xml, what + " scattered", 7);
    // Lists by name match the name exactly, case and all.
    XmlNodeList all, byName;
    long count = 0;
    ASSERT_EQ(l.xml.GetElementsByTagName("*", all, count), S_OK);
    for (const char* tag : {"p", "P", "i", "r", "nothing", ""}) {
      XmlNodeList expected;
      for (XmlNode n : all)
        if (n.Name() == tag) expected.push_back(n);
      ASSERT_EQ(l.xml.GetElementsByTagName(tag, byName, count), S_OK);
      EXPECT_EQ(byName, expected) << what << " <" << tag << ">";
      EXPECT_EQ(count, static_cast<long>(expected.size()));
    }
    {
      Loaded fresh(*text);
      std::vector<std::thread> readers;
      for (unsigned seed : {1u, 2u, 3u})
        readers.emplace_back([&, seed] { compare(fresh.xml, what + " side by side", seed); });
      for (std::thread& t : readers) t.join();
      // The same handler with another document: nothing of the first one's lookups is left.
      std::string other = "<r>";
      for (int n = 0; other.size() < 3 * text->size(); ++n)
        other += "<q><p n='" + std::to_string(n) + "'>w" + std::to_string(n) + "</p></q>";
      other += "</r>";
      ASSERT_EQ(fresh.xml.LoadXml(other), S_OK);
      compare(fresh.xml, what + " then another", 11);
    }
    // The walk stops when asked to.
    int visits = 0;
    l.xml.ForEachChildView(l.xml.FindNode({}, "r"), "id", [&](const XmlChildView&) { return ++visits < 2; });
    EXPECT_EQ(visits, 2);
    std::string v;
    ASSERT_TRUE(l.xml.GetChildText(l.xml.FindNode({}, "r"), "A", v));
    EXPECT_EQ(v, "  text after blanks");

    // Values written after the load are what is read (longer ones take new storage).
    XmlNode a = l.xml.FindNode(l.xml.FindNode({}, "r"), "a");
    const std::string longer = "changed to a value longer than the text it replaces";
    ASSERT_TRUE(CXmlHandler::SetNodeValue(a, XmlValue(longer)));
    EXPECT_TRUE(l.xml.ReadText(a, v));
    EXPECT_EQ(v, longer) << what;
    ASSERT_EQ(CXmlHandler::AddAttributeNode(a, XmlAttribute{"id", longer}), S_OK);
    EXPECT_TRUE(l.xml.ReadAttribute(a, "id", v));
    EXPECT_EQ(v, longer) << what;
    XmlNode f = l.xml.FindNode(l.xml.FindNode({}, "r"), "f");
    ASSERT_EQ(CXmlHandler::AddAttributeNode(f, XmlAttribute{"new", "yes"}), S_OK);
    EXPECT_TRUE(l.xml.GetChildAttribute(l.xml.FindNode({}, "r"), "F", "new", v));
    EXPECT_EQ(v, "yes") << what;
    compare(l.xml, what + " changed");
  }
}

TEST(CXmlHandlerTest, RepeatedAttributeRefusedInAnyDocument) {
  std::string filler;
  while (filler.size() < 8192) filler += "<p>filler</p>";
  for (const std::string& attrs :
       {std::string("a='1' b='2' a='3'"),
        std::string("a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8='' a9='' a5='x'"),
        std::string("ab='1' cd='2' ef='3' cd='4'"), std::string("x='' y='' z='' w='' v='' x=''")}) {
    for (bool large : {false, true}) {
      // On an empty element and on one holding only its text (the load's walk does not
      // step into such text).
      for (const char* end : {"/>", ">t</e>"}) {
        CXmlHandler xml;
        ASSERT_EQ(xml.CreateDocument(), S_OK);
        const std::string text = "<r>" + (large ? filler : "") + "<e " + attrs + end + "</r>";
        EXPECT_EQ(xml.LoadXml(text), S_FALSE) << attrs << end << (large ? " large" : " small");
      }
    }
  }
  // Names of one length, or sharing their start, are still different names.
  for (const std::string& attrs : {std::string("ab='1' cd='2' ef='3' abc='4' ab2='5'"),
                                   std::string("a='' b='' c='' d='' e='' f='' g='' h='' i=''")}) {
    for (bool large : {false, true}) {
      CXmlHandler xml;
      ASSERT_EQ(xml.CreateDocument(), S_OK);
      const std::string text = "<r>" + (large ? filler : "") + "<e " + attrs + "/></r>";
      ASSERT_EQ(xml.LoadXml(text), S_OK) << attrs << (large ? " large" : " small");
      std::string v;
      EXPECT_TRUE(xml.GetElementAttribute("e", attrs.substr(0, attrs.find('=')), v)) << attrs;
    }
  }
}

TEST(CXmlHandlerTest, DeepNestingDoesNotExhaustTheStack) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<n>";
  deep += "<leaf>x</leaf>";
  for (int i = 0; i < 200000; ++i) deep += "</n>";
  Loaded l(deep);
  std::string t;
  EXPECT_TRUE(l.xml.GetElementText("n", "LEAF", t));
  EXPECT_EQ(t, "x");
  EXPECT_FALSE(l.xml.FindNode(l.xml.FindNode({}, "n"), "nothing"));
}

}  // namespace
