#pragma once
// What the XML body parsers share: the parse into the object tree, the value lookups
// and the body writer of the builders.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string>
#include <string_view>
#include <vector>

#include <wireparse/IMsgParser.h>
#include <wireparse/TlObject.h>
#include <wireparse_records.h>

class CXmlHandler;
class XmlNode;

// Writes one XML body on one line: declaration, root, objects and attributes. Every
// value is escaped, so the peer reads back exactly the value given; a value that XML
// cannot carry, or a part longer than its buffer, makes the whole build fail.
class TlBodyWriter {
 public:
  // partUnits: UTF-16 units (terminator included) one formatted attribute part may take.
  explicit TlBodyWriter(size_t partUnits = 15360) : m_partUnits(partUnits) {}

  TlBodyWriter& Declaration();
  TlBodyWriter& OpenRoot(std::string_view root);
  TlBodyWriter& CloseRoot(std::string_view root);
  // <object name="...">
  TlBodyWriter& OpenObject(std::string_view name);
  TlBodyWriter& CloseObject();
  // <attribute type="..." name="...">value</attribute>; in a CDATA section when cdata
  // (falls back to escaped text for a value a CDATA section cannot hold as one node).
  // partUnits overrides the writer's part buffer for this one attribute (0: the writer's).
  TlBodyWriter& Attribute(std::string_view type, std::string_view name, std::string_view value, bool cdata = false,
                          size_t partUnits = 0);
  TlBodyWriter& Integer(std::string_view name, long long value) { return Attribute("integer", name, std::to_string(value)); }
  TlBodyWriter& String(std::string_view name, std::string_view value) { return Attribute("string", name, value); }
  // <attribute name="..."/>
  TlBodyWriter& Flag(std::string_view name);
  // Raw markup of the caller (constant text only).
  TlBodyWriter& Raw(std::string_view markup);

  bool ok() const { return m_ok; }
  const std::string& text() const { return m_text; }

 private:
  void Part(const std::string& part, size_t limitUnits);
  size_t m_partUnits;
  std::string m_text;
  bool m_ok = true;
};

// Escapes text for element content or a double-quoted attribute; false when the text
// holds a character that XML 1.0 cannot carry.
bool XmlEscape(std::string_view value, std::string& out);

class TlXmlParser : public IMsgParser {
 public:
  static constexpr size_t kMaxObjectDepth = 32;  // nesting of object elements taken
  static constexpr size_t kNoLimit = static_cast<size_t>(-1);

  uint16_t GetMessageW() override { return m_messageId; }
  bool GetMessageBody(std::vector<uint8_t>& out, uint16_t& length) override;

  const std::vector<_TlObject>& GetTree() const { return m_tree; }

  // Frees the tree.
  static void DeleteObject(std::vector<_TlObject>& tree) { tree.clear(); }
  // Appends the object built from an <object> node (with its attributes and child
  // objects) to the list. Names and values longer than workUnits-1 UTF-16 units drop
  // their element; an object nested deeper than kMaxObjectDepth fails the whole add.
  static bool AddObject(CXmlHandler& xml, std::vector<_TlObject>& list, const XmlNode& node, size_t workUnits,
                        size_t depth = 0);

 protected:
  enum class LookupKind {
    Wall,     // last match wins; the wall flag names read "true"
    Family,   // last match wins; "Schedule Update" and "Scene Control" read "true"
    Watcher,  // first match wins; no flags
    Plain,    // last match wins; no flags
  };

  // The shared parse: id already tested by the caller.
  bool ParseXml(uint16_t id, const uint8_t* body, int length, std::string_view root,
                std::initializer_list<std::string_view> groups, size_t workUnits);
  bool Lookup(std::string_view object, std::string_view attribute, std::string& out, int depth,
              LookupKind kind) const;
  // Stores the built text as UTF-16LE (with a terminator when asked); false, and the
  // previous body kept, when the writer failed or the body exceeds 65535 bytes.
  bool StoreBody(uint16_t id, const TlBodyWriter& writer, bool withTerminator = false, size_t maxBytes = 0xFFFF);

  // The object reached from the group by stepping depth times to a first child
  // (staying put where there is none), with its later siblings: the list it lies in.
  const std::vector<_TlObject>* LevelAt(int depth, size_t& first) const;
  // Every object of that name on the level reached at that depth, in document order.
  std::vector<const _TlObject*> ObjectsAt(std::string_view name, int depth) const;
  // The first child of the group object with that name, or null.
  const _TlObject* GroupChild(std::string_view name) const;

  uint16_t m_messageId = kNoMessage;
  std::vector<_TlObject> m_tree;
  std::vector<uint8_t> m_body;
};
