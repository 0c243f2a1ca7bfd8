#pragma once
// The one XML document wrapper of the wall family: every reader and writer of layouts,
// messages, configuration files and switcher scripts goes through it.
//
// What it keeps of the classic DOM the files were written for:
//  - element names are searched without regard to case (FindNode and everything built on it);
//  - the text of an element is the content of its first child only (a leading comment wins);
//  - whitespace-only text is invisible to reading and searching, but kept for saving so a
//    hand-edited file keeps its layout;
//  - a document type declaration is refused, so no entity is ever resolved.
// Node handles stay valid while the document lives; a load or ReleaseDocument ends them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <layoutcore/HResult.h>

namespace pugi {
struct xml_node_struct;
class xml_document;
}  // namespace pugi

// Node kinds with the classic DOM numbers the callers test.
enum class XmlNodeType : int {
  Null = 0,
  Element = 1,
  Text = 3,
  CData = 4,
  ProcessingInstruction = 7,
  Comment = 8,
  Document = 9,
  DocumentType = 10,
};

// A light handle on one node of a CXmlHandler's document (not owning).
class XmlNode {
 public:
  XmlNode() = default;
  explicit operator bool() const { return m_node != nullptr; }
  bool IsNull() const { return m_node == nullptr; }
  XmlNodeType Type() const;
  // The DOM node name: the tag of an element, "#text", "#cdata-section", "#comment",
  // "#document", the target of a processing instruction.
  std::string Name() const;
  // The DOM node value: text of text, CDATA, comment and processing-instruction nodes;
  // nothing for elements and documents.
  std::optional<std::string> Value() const;
  // True for an element whose tag is exactly name (without building a text).
  bool IsElementNamed(std::string_view name) const;
  // Visible neighbours (whitespace-only text is skipped).
  XmlNode FirstChild() const;
  XmlNode NextSibling() const;
  XmlNode Parent() const;
  bool operator==(const XmlNode& other) const = default;

  pugi::xml_node_struct* Raw() const { return m_node; }
  static XmlNode FromRaw(pugi::xml_node_struct* raw) { return XmlNode(raw); }

 private:
  explicit XmlNode(pugi::xml_node_struct* raw) : m_node(raw) {}
  pugi::xml_node_struct* m_node = nullptr;
};

using XmlNodeList = std::vector<XmlNode>;

// One child element as ForEachChildView gives it: views into the document.
struct XmlChildView {
  XmlNode node;
  std::string_view name;  // exactly as written
  bool hasAttr = false;   // the attribute asked for, GetAttribute's answer
  std::string_view attr;
  bool hasText = false;   // GetNodeText's answer
  std::string_view text;
};

// An attribute made by CreateAttribute, waiting to be added to an element.
struct XmlAttribute {
  std::string name;
  std::string value;
};

// A value written into the document: text as it stands, numbers as the DOM writes them
// (decimal integers; 7 significant digits for a 32-bit float, 15 for a double).
class XmlValue {
 public:
  XmlValue(std::string_view text) : m_text(text) {}
  XmlValue(const char* text) : m_text(text ? text : "") {}
  XmlValue(const std::string& text) : m_text(text) {}
  XmlValue(int v);
  XmlValue(long v);
  XmlValue(long long v);
  XmlValue(unsigned v);
  XmlValue(unsigned long v);
  XmlValue(float v);
  XmlValue(double v);
  const std::string& Text() const { return m_text; }

 private:
  std::string m_text;
};

namespace xml_detail {
// One element of a loaded document, in document order. Its text and attributes are read
// from the tree when asked for: most are never asked for.
struct IndexedElement {
  // Room is made for many at once and the load walk writes every field, so nothing is
  // cleared ahead of it.
  IndexedElement() {}
  IndexedElement(pugi::xml_node_struct* r, const char* n, uint32_t nl, uint32_t e)
      : raw(r), name(n), nameLen(nl), end(e) {}
  pugi::xml_node_struct* raw;
  const char* name;
  uint32_t nameLen;
  uint32_t end;  // one past the last element below it

  XmlNode Node() const { return XmlNode::FromRaw(raw); }
  std::string_view Name() const { return {name, nameLen}; }
  // The name compared as FindNode compares it (without regard to case).
  // Names of one length mostly differ in their first letter, told apart here without a call.
  bool NamedNoCase(std::string_view n) const {
    return nameLen == n.size() && (n.empty() || ((name[0] ^ n[0]) & ~0x20) == 0) &&
           SameLengthNoCase(n);
  }
  bool SameLengthNoCase(std::string_view n) const;
};

// What a name scan compares first for one element; room for many is made without clearing
// it, since the load walk writes every one.
struct NameKeyWord {
  NameKeyWord() {}
  NameKeyWord(uint32_t v) : value(v) {}
  operator uint32_t() const { return value; }
  uint32_t value;
};

// The elements below one element of a loaded document, in document order, as the load
// indexed them. Stepping from an element to the one after its last descendant walks its
// siblings.
struct IndexedRange {
  const IndexedElement* first = nullptr;
  size_t size = 0;
  size_t base = 0;  // index position of first
  const IndexedElement& operator[](size_t i) const { return first[i]; }
  // Position in the range just after the elements below element i.
  size_t After(size_t i) const { return first[i].end - base; }
};
}  // namespace xml_detail

class CXmlHandler {
 public:
  // Capacity of a caller's text buffer in UTF-16 units with the terminator; no limit by default.
  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

  CXmlHandler();
  ~CXmlHandler();
  CXmlHandler(const CXmlHandler&) = delete;
  CXmlHandler& operator=(const CXmlHandler&) = delete;

  // Lifetime and document.
  HRESULT CreateDocument();
  HRESULT ReleaseDocument();
  bool HasDocument() const { return m_doc != nullptr; }
  // S_OK loaded; S_FALSE not well-formed; E_INVALIDARG missing file; E_FAIL without a
  // document or for an empty path.
  HRESULT LoadFile(std::string_view path);
  // Whether the loads that follow keep whitespace-only text (on by default), which only a
  // document saved again needs: reading never sees it.
  void SetKeepWhitespace(bool keep) { m_keepWhitespace = keep; }
  // Whether the loads that follow keep an element's leading text in the element itself
  // instead of a text node below it (off by default): a smaller tree, loaded and walked
  // faster, for a document that is only read. The texts read are the same; a document
  // loaded so is never changed or saved.
  void SetTextInElements(bool in) { m_textInElements = in; }
  // Text in the process's code (UTF-8).
  HRESULT LoadXml(std::string_view text);
  // Wide text: UTF-16 units, or UTF-16LE bytes (a byte-order mark is skipped).
  HRESULT LoadXml(std::u16string_view text);
  HRESULT LoadXmlUtf16Le(const uint8_t* data, size_t byteLen);
  // Writes the document to a path: a temporary file beside it, flushed, then renamed over
  // it, so a crash never leaves half a file. S_FALSE without a document, E_FAIL when it
  // cannot be written.
  HRESULT Save(std::string_view path) const;
  // The document as text (UTF-8), as Save would write it in UTF-8.
  HRESULT GetXml(std::string& out) const;
  HRESULT GetDocumentElement(XmlNode& element) const;
  // The path of the last successful LoadFile; empty when none.
  const std::string& Source() const { return m_source; }

  // Reading.
  static HRESULT GetNodeName(XmlNode node, std::string& name);
  static bool GetNodeText(XmlNode node, std::string& text, size_t capacity = kNoLimit);
  // A null node searches the whole document, as FindNode does.
  bool GetChildText(XmlNode node, std::string_view childName, std::string& text,
                    size_t capacity = kNoLimit) const;
  bool GetElementText(std::string_view parentName, std::string_view childName,
                      std::string& text, size_t capacity = kNoLimit) const;
  static bool FindNodeText(XmlNode node, std::string_view name, std::string& text,
                           size_t capacity = kNoLimit);
  static bool GetAttribute(XmlNode node, std::string_view attrName, std::string& value,
                           size_t capacity = kNoLimit);
  bool GetChildAttribute(XmlNode node, std::string_view elementName,
                         std::string_view attrName, std::string& value,
                         size_t capacity = kNoLimit) const;
  bool GetElementAttribute(std::string_view elementName, std::string_view attrName,
                           std::string& value, size_t capacity = kNoLimit) const;
  // GetAttribute, GetNodeText and SelectNodes with a bare name, answered from what the load
  // gathered when the node is an element of this loaded document (no walk of the tree).
  bool ReadAttribute(XmlNode node, std::string_view attrName, std::string& value,
                     size_t capacity = kNoLimit) const;
  bool ReadText(XmlNode node, std::string& text, size_t capacity = kNoLimit) const;
  // ReadAttribute for several names of one element, finding the element once: values[i]
  // gets the value of names[i] and found[i] whether it is there. Returns how many were.
  size_t ReadAttributes(XmlNode node, std::span<const std::string_view> names,
                        std::string* values, bool* found, size_t capacity = kNoLimit) const;
  HRESULT SelectChildren(XmlNode node, std::string_view name, XmlNodeList& list,
                         long& count) const;
  // ReadAttributes, ReadText and GetChildText as views into the document, with no length
  // limit; a view lasts until the document is changed, released or loaded again.
  size_t ReadAttributeViews(XmlNode node, std::span<const std::string_view> names,
                            std::string_view* values, bool* found) const;
  bool ReadTextView(XmlNode node, std::string_view& text) const;
  // The elements below node as the load indexed them, for a reader that finds several
  // things in one pass; false when the index cannot answer (a short or changed document,
  // a node that is no element of it).
  bool IndexedBelow(XmlNode node, xml_detail::IndexedRange& below) const;
  bool ChildTextView(XmlNode node, std::string_view childName, std::string_view& text) const;
  // Each visible child element of node in document order with its name, one attribute and
  // its text, in one walk; visit returns false to stop.
  template <class Visit>
  void ForEachChildView(XmlNode node, std::string_view attrName, Visit&& visit) const {
    using V = std::remove_reference_t<Visit>;
    ForEachChildViewOf(node, attrName,
                       [](void* v, const XmlChildView& c) { return (*static_cast<V*>(v))(c); },
                       const_cast<void*>(static_cast<const void*>(&visit)));
  }

  // Finding nodes and lists.
  XmlNode FindNode(XmlNode start, std::string_view name) const;
  HRESULT GetNode(XmlNode start, std::string_view name, XmlNode& found) const;
  // FindNode for several names at once, in one pass over the subtree: found[i] gets what
  // FindNode(start, names[i]) gives.
  void FindNodes(XmlNode start, std::span<const std::string_view> names, XmlNode* found) const;
  HRESULT FindChildElement(std::string_view parentName, std::string_view childName,
                           XmlNode& found) const;
  HRESULT GetElementChildren(std::string_view elementName, XmlNodeList& list,
                             long& count) const;
  static HRESULT GetChildNodes(XmlNode node, XmlNodeList& list, long& count);
  // The callers pass a bare element name (children of that name); any XPath works.
  static HRESULT SelectNodes(XmlNode node, std::string_view pattern, XmlNodeList& list,
                             long& count);
  HRESULT GetElementsByTagName(std::string_view name, XmlNodeList& list, long& count) const;

  // Writing. New nodes belong to the document and are placed with AppendChild or
  // AppendToDocument.
  static bool SetNodeValue(XmlNode node, const XmlValue& value);
  static bool SetNodeText(std::string_view text, XmlNode node);
  XmlNode CreateElement(std::string_view name);
  XmlNode CreateTextElement(std::string_view name, std::string_view text);
  XmlNode CreateIntElement(std::string_view name, int value);
  XmlNode CreateElementWithAttribute(std::string_view elementName, std::string_view attrName,
                                     const XmlValue& value);
  std::optional<XmlAttribute> CreateAttribute(std::string_view name, const XmlValue& value);
  XmlNode CreateCDataSection(std::string_view text);
  XmlNode CreateTextNode(std::string_view text);
  XmlNode CreateProcessingInstruction(std::string_view target, std::string_view data);
  bool AppendChild(XmlNode child, XmlNode parent);
  bool AppendToDocument(XmlNode node);
  static HRESULT AddAttributeNode(XmlNode element, const XmlAttribute& attribute);

 private:
  using IndexedElement = xml_detail::IndexedElement;

  static void ForEachChildViewOf(XmlNode node, std::string_view attrName,
                                 bool (*visit)(void*, const XmlChildView&), void* context);
  HRESULT LoadBuffer(const void* data, size_t bytes, int encoding, bool owned);
  HRESULT LoadUtf16Le(const uint8_t* data, size_t units);
  // Checks what the classic parser refused and indexes the elements; the refusal or null.
  const char* CheckAndIndex(bool index);
  void DropIndex();
  bool IndexUsable() const;
  // Position of an indexed element; -1 when the node is not one.
  long IndexOf(pugi::xml_node_struct* raw) const;
  void MakeSlots() const;
  // Position of the node in a usable index; -1 when there is none or the node is not in it.
  long IndexedAt(XmlNode node) const;
  bool AttributeAt(long at, std::string_view attrName, std::string& value, size_t capacity) const;
  bool TextAt(long at, std::string& text, size_t capacity) const;
  bool TextViewAt(long at, std::string_view& text) const;
  // The node search from start (which must not be null).
  XmlNode Search(XmlNode start, std::string_view name) const;
  // The same search as a position in the index: -1 none, -2 the index cannot answer.
  long SearchIndexed(XmlNode start, std::string_view name) const;
  XmlNode DocumentSearch(std::string_view name) const;
  XmlNode NewOrphan(int type, std::string_view name);
  // A change to the tree ends the index of the document it belongs to.
  void Changed(XmlNode node);

  std::unique_ptr<pugi::xml_document> m_doc;
  // Name searches over a loaded document run over this flat list instead of the tree; it
  // lives from a load until the document changes (then the tree is walked, as before).
  std::vector<IndexedElement> m_elements;
  std::vector<xml_detail::NameKeyWord> m_keys;  // per element: what a name scan compares first
  // node -> position + 1, open addressing; made when a read first needs it (most reads are
  // answered from the hint or a short look about it).
  mutable std::vector<uint32_t> m_slots;
  mutable std::mutex m_slotsLock;
  mutable std::atomic<bool> m_slotsMade{false};
  std::vector<uint32_t> m_open;   // room for the load walk's elements not yet ended
  // Position of the element read last; a guess checked before use, so a stale one is harmless.
  mutable std::atomic<uint32_t> m_hint{0};
  uint64_t m_indexEpoch = 0;
  bool m_indexed = false;
  bool m_keepWhitespace = true;
  bool m_textInElements = false;
  // Nodes created but not yet placed wait under this hidden node of the same document.
  pugi::xml_node_struct* m_parking = nullptr;
  std::string m_source;
};
