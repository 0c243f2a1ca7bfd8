#include "wireparse/TlXmlParser.h"

#include <algorithm>
#include <array>

#include <layoutcore/CXmlHandler.h>
#include <platform/DebugOut.h>
#include <platform/Text.h>

namespace {

constexpr size_t kObjectHeaderUnits = 260;  // buffer of one formatted <object name="..."> part
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

constexpr std::array<std::string_view, 6> kWallFlags = {"Contents Update", "Schedule Update", "Text Update",
                                                         "Scene Control",   "Signage",         "Edit Mode"};
constexpr std::array<std::string_view, 2> kFamilyFlags = {"Schedule Update", "Scene Control"};

bool XmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Every code point of the text, or false when one cannot travel in XML 1.0 or the
// bytes are no UTF-8 (the converter would send U+FFFD, another name for the peer).
bool CheckXmlText(std::string_view text) {
  std::u16string wide = plat::Utf8ToUtf16(text);
  if (plat::Utf16ToUtf8(wide) != text) return false;
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
      ++i;  // a pair from the converter is always whole
      continue;
    }
    if (!XmlChar(c)) return false;
  }
  return true;
}

bool Fits(std::string_view text, size_t units) {
  // No text has more UTF-16 units than bytes.
  return units == static_cast<size_t>(-1) || text.size() < units || plat::Utf16Units(text) < units;
}

}  // namespace

bool XmlEscape(std::string_view value, std::string& out) {
  out.clear();
  if (!CheckXmlText(value)) return false;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r': out += "&#13;"; break;  // a raw CR would reach the reader as LF
      default: out += c;
    }
  }
  return true;
}

// ---- TlBodyWriter ----

void TlBodyWriter::Part(const std::string& part, size_t limitUnits) {
  if (!m_ok) return;
  if (!Fits(part, limitUnits)) {
    TL_DBG("value too long for its part of the body (%zu units)\n", plat::Utf16Units(part));
    m_ok = false;
    return;
  }
  m_text += part;
}

TlBodyWriter& TlBodyWriter::Declaration() {
  Part(std::string(kDeclaration), kObjectHeaderUnits);
  return *this;
}

TlBodyWriter& TlBodyWriter::OpenRoot(std::string_view root) {
  Part("<" + std::string(root) + ">", kObjectHeaderUnits);
  return *this;
}

TlBodyWriter& TlBodyWriter::CloseRoot(std::string_view root) {
  Part("</" + std::string(root) + ">", kObjectHeaderUnits);
  return *this;
}

TlBodyWriter& TlBodyWriter::OpenObject(std::string_view name) {
  std::string esc;
  if (!XmlEscape(name, esc)) {
    m_ok = false;
    return *this;
  }
  Part("<object name=\"" + esc + "\">", kObjectHeaderUnits);
  return *this;
}

TlBodyWriter& TlBodyWriter::CloseObject() {
  Part("</object>", kObjectHeaderUnits);
  return *this;
}

TlBodyWriter& TlBodyWriter::Attribute(std::string_view type, std::string_view name, std::string_view value,
                                      bool cdata, size_t partUnits) {
  std::string escName;
  if (!XmlEscape(name, escName)) {
    m_ok = false;
    return *this;
  }
  std::string part = "<attribute type=\"" + std::string(type) + "\" name=\"" + escName + "\">";
  // One CDATA section keeps markup characters as they are; a value that would end
  // the section early, or a CR that the reader would turn into LF, goes as escaped text.
  if (cdata && value.find("]]>") == std::string_view::npos && value.find('\r') == std::string_view::npos) {
    if (!CheckXmlText(value)) {
      TL_DBG("value of \"%s\" holds a character XML cannot carry\n", escName.c_str());
      m_ok = false;
      return *this;
    }
    part += "<![CDATA[";
    part += value;
    part += "]]>";
  } else {
    std::string esc;
    if (!XmlEscape(value, esc)) {
      TL_DBG("value of \"%s\" holds a character XML cannot carry\n", escName.c_str());
      m_ok = false;
      return *this;
    }
    part += esc;
  }
  part += "</attribute>";
  Part(part, partUnits != 0 ? partUnits : m_partUnits);
  return *this;
}

TlBodyWriter& TlBodyWriter::Flag(std::string_view name) {
  std::string esc;
  if (!XmlEscape(name, esc)) {
    m_ok = false;
    return *this;
  }
  Part("<attribute name=\"" + esc + "\"/>", m_partUnits);
  return *this;
}

TlBodyWriter& TlBodyWriter::Raw(std::string_view markup) {
  if (m_ok) m_text += markup;
  return *this;
}

// ---- TlXmlParser ----

bool TlXmlParser::GetMessageBody(std::vector<uint8_t>& out, uint16_t& length) {
  if (m_body.empty()) return false;
  out = m_body;
  length = static_cast<uint16_t>(m_body.size());
  return true;
}

bool TlXmlParser::StoreBody(uint16_t id, const TlBodyWriter& writer, bool withTerminator, size_t maxBytes) {
  if (!writer.ok()) return false;
  std::vector<uint8_t> bytes = plat::Utf8ToUtf16Le(writer.text());
  if (withTerminator) bytes.insert(bytes.end(), {0, 0});
  if (bytes.size() > maxBytes) {
    TL_DBG("built body of %zu bytes exceeds %zu\n", bytes.size(), maxBytes);
    return false;
  }
  m_body = std::move(bytes);
  m_messageId = id;
  return true;
}

bool TlXmlParser::AddObject(CXmlHandler& xml, std::vector<_TlObject>& list, const XmlNode& node, size_t workUnits,
                            size_t depth) {
  if (depth >= kMaxObjectDepth) {
    TL_DBG("objects nested deeper than %zu levels\n", kMaxObjectDepth);
    return false;
  }
  _TlObject obj;
  if (!xml.ReadAttribute(node, "name", obj.name)) return true;  // nameless: dropped with its content
  if (!Fits(obj.name, workUnits)) {
    TL_DBG("drop object: name longer than %zu characters\n", workUnits - 1);
    return true;
  }
  // One walk takes the attributes in document order, read in place, and sets the child
  // objects aside for after them.
  std::vector<XmlNode> objects;
  xml.ForEachChildView(node, "name", [&](const XmlChildView& c) {
    if (c.name != "attribute") {
      if (c.name == "object") objects.push_back(c.node);
      return true;
    }
    if (!c.hasAttr) return true;
    if (!Fits(c.attr, workUnits)) {
      TL_DBG("drop attribute: name longer than %zu characters\n", workUnits - 1);
      return true;
    }
    const std::string_view value = c.hasText ? c.text : std::string_view();
    if (!Fits(value, workUnits)) {
      // A cut value would name something else; leave it out.
      TL_DBG("drop attribute \"%.*s\": value longer than %zu characters\n", static_cast<int>(c.attr.size()),
             c.attr.data(), workUnits - 1);
      return true;
    }
    if (obj.attributes.capacity() == 0) obj.attributes.reserve(4);  // one allocation for the usual few
    obj.attributes.push_back({std::string(c.attr), std::string(value)});
    return true;
  });
  obj.children.reserve(objects.size());
  for (const XmlNode& c : objects)
    if (!AddObject(xml, obj.children, c, workUnits, depth + 1)) return false;
  list.push_back(std::move(obj));
  return true;
}

bool TlXmlParser::ParseXml(uint16_t id, const uint8_t* body, int length, std::string_view root,
                           std::initializer_list<std::string_view> groups, size_t workUnits) {
  if (body == nullptr || length < 2) return false;
  // The text ends at its first zero character or at the end of the body (the load
  // stops there); an empty text is no message.
  const size_t units = static_cast<size_t>(length) / 2;
  if (plat::LoadU16(body) == 0) return false;

  CXmlHandler xml;
  // The body is only read: its texts stay in their elements (a smaller tree).
  xml.SetTextInElements(true);
  if (xml.CreateDocument() != S_OK) return false;
  if (xml.LoadXmlUtf16Le(body, 2 * units) != S_OK) {
    TL_DBG("drop body of 0x%04X: not well-formed XML\n", id);
    return false;
  }
  XmlNode top;
  if (xml.GetDocumentElement(top) != S_OK || !top.IsElementNamed(root)) return false;
  // The first object named as one of the groups is read; without any object the tree
  // read before stays.
  bool anyObject = false;
  XmlNode group;
  xml.ForEachChildView(top, "name", [&](const XmlChildView& o) {
    if (o.name != "object") return true;
    anyObject = true;
    if (!o.hasAttr || std::find(groups.begin(), groups.end(), o.attr) == groups.end()) return true;
    group = o.node;
    return false;
  });
  if (!anyObject) return false;

  DeleteObject(m_tree);
  if (group) {
    m_tree.reserve(1);
    if (!AddObject(xml, m_tree, group, workUnits)) DeleteObject(m_tree);
  }
  if (m_tree.empty()) return false;
  m_messageId = id;
  return true;
}

const std::vector<_TlObject>* TlXmlParser::LevelAt(int depth, size_t& first) const {
  first = 0;
  if (m_tree.empty()) return nullptr;
  const std::vector<_TlObject>* list = &m_tree;
  for (int d = 0; d < depth; ++d)
    if (!(*list)[0].children.empty()) list = &(*list)[0].children;
  return list;
}

std::vector<const _TlObject*> TlXmlParser::ObjectsAt(std::string_view name, int depth) const {
  std::vector<const _TlObject*> out;
  size_t first = 0;
  const std::vector<_TlObject>* list = LevelAt(depth, first);
  if (list == nullptr) return out;
  for (const _TlObject& o : *list)
    if (o.name == name) out.push_back(&o);
  return out;
}

const _TlObject* TlXmlParser::GroupChild(std::string_view name) const {
  if (m_tree.empty()) return nullptr;
  for (const _TlObject& o : m_tree[0].children)
    if (o.name == name) return &o;
  return nullptr;
}

bool TlXmlParser::Lookup(std::string_view object, std::string_view attribute, std::string& out, int depth,
                         LookupKind kind) const {
  out.clear();
  if (m_tree.empty() || object.empty() || attribute.empty()) return false;
  size_t first = 0;
  const std::vector<_TlObject>* list = LevelAt(depth, first);

  bool found = false;
  for (const _TlObject& o : *list) {
    if (o.name != object) continue;
    for (const _TlAttribute& a : o.attributes) {
      if (a.name != attribute) continue;
      bool flag = false;
      if (kind == LookupKind::Wall)
        flag = std::find(kWallFlags.begin(), kWallFlags.end(), a.name) != kWallFlags.end();
      else if (kind == LookupKind::Family)
        flag = std::find(kFamilyFlags.begin(), kFamilyFlags.end(), a.name) != kFamilyFlags.end();
      out = flag ? "true" : a.value;
      found = true;
      break;
    }
    if (found && kind == LookupKind::Watcher) break;
  }
  return found;
}
