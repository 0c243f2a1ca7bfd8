// CXmlHandler: finding nodes and lists, and writing into the document.
#include <layoutcore/CXmlHandler.h>

#include "CXmlHandlerIndex.h"

// ---- Finding nodes and lists ----


long CXmlHandler::SearchIndexed(XmlNode start, std::string_view name) const {
  // Three outcomes: a position in m_elements, -1 when the index shows the name is not there, -2
  // when the index cannot answer. The range scanned begins with the start element itself, so the
  // start can be its own hit, as in SearchFrom.
  const long at = IndexedAt(start);
  if (at < 0) return -2;
  return ScanNoCase(m_elements, m_keys, static_cast<size_t>(at), m_elements[at].end, name);
}

XmlNode CXmlHandler::Search(XmlNode start, std::string_view name) const {
  const long hit = SearchIndexed(start, name);
  if (hit >= 0) {
    m_hint.store(static_cast<uint32_t>(hit), std::memory_order_relaxed);  // read next
    return XmlNode::FromRaw(m_elements[hit].raw);
  }
  // -1 is a final answer, so the tree is not walked a second time; -2 falls through to the walk.
  if (hit == -1) return {};
  return W(SearchAny(P(start), name));
}

// Looks for several names in one pass. The caller provides room in found for names.size() entries;
// a name without a match ends up as a null node.
void CXmlHandler::FindNodes(XmlNode start, std::span<const std::string_view> names,
                            XmlNode* found) const {
  // Bounds the keys array on the stack; a request for 17 names does not use the index at all.
  constexpr size_t kMost = 16;
  const long at = names.size() <= kMost ? IndexedAt(start) : -1;
  if (at < 0) {
    // Without the index: one walk over the library's records when they can be read.
    if (start && MirrorMatches() && names.size() <= NameSet::kMost) {
      NameSet set(names, found);
      if (!NotSearched(P(start))) MirrorFindNodes(start.Raw(), set);
      return;
    }
    for (size_t i = 0; i < names.size(); ++i) found[i] = FindNode(start, names[i]);
    return;
  }
  uint32_t keys[kMost];
  size_t left = 0;
  // One bit per key asked for, so that most elements are passed over with one test; a bit
  // of one name only leads straight to that name.
  auto bitOf = [](uint32_t key) { return (key * 0x9E3779B9u) >> 26; };
  // Both marks lie above the highest name position possible here, 15, so a slot holds either a
  // mark or a position.
  constexpr uint8_t kNone = 0xFF, kSeveral = 0xFE;
  uint8_t only[64];
  std::memset(only, kNone, sizeof only);
  uint64_t wanted = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    found[i] = {};
    // An empty name finds nothing; no element's key is 0.
    keys[i] = NameKey(names[i].data(), names[i].size());
    // Such a name must not count in left, or the scan could not stop early once the others are
    // found.
    if (keys[i] == 0) continue;
    ++left;
    const uint32_t b = bitOf(keys[i]);
    wanted |= uint64_t{1} << b;
    // If names 0 and 3 share bit 9, only[9] becomes 0 and then kSeveral; a further name on that
    // bit leaves it at kSeveral.
    only[b] = only[b] == kNone ? static_cast<uint8_t>(i) : kSeveral;
  }
  // The key test is the cheap one; NameIs then settles whether the names really agree. Passing
  // over a name already found keeps its first match in document order and keeps left from being
  // lowered twice for it.
  auto take = [&](size_t i, size_t e) {
    if (keys[i] != m_keys[e] || found[i] || !NameIs(m_elements[e], names[i])) return;
    found[i] = XmlNode::FromRaw(m_elements[e].raw);
    --left;
  };
  const size_t end = m_elements[static_cast<size_t>(at)].end;
  for (size_t e = static_cast<size_t>(at); e < end && left > 0; ++e) {
    const uint32_t b = bitOf(m_keys[e]);
    if (!(wanted >> b & 1)) continue;
    if (only[b] != kSeveral) {
      take(only[b], e);
      continue;
    }
    // Names sharing the bit are all tried, so a name asked for twice gets the same element in both
    // places.
    for (size_t i = 0; i < names.size(); ++i) take(i, e);
  }
}

XmlNode CXmlHandler::DocumentSearch(std::string_view name) const {
  if (!m_doc) return {};
  if (IndexUsable()) {
    // The root element is the only place an element can be.
    const long hit = ScanNoCase(m_elements, m_keys, 0, m_elements.size(), name);
    return hit >= 0 ? XmlNode::FromRaw(m_elements[hit].raw) : XmlNode();
  }
  // The walk begins at the visible top-level nodes, since the document node itself counts as not
  // searched.
  for (pugi::xml_node n = VisFirst(*m_doc); n; n = VisNext(n))
    if (pugi::xml_node hit = SearchAny(n, name)) return W(hit);
  return {};
}

// The two forms differ in more than their starting point: with a start node case is ignored and
// the whole subtree is searched, while a plain name without one must match the root element's name
// exactly.
XmlNode CXmlHandler::FindNode(XmlNode start, std::string_view name) const {
  if (start) return Search(start, name);
  if (!m_doc) return {};
  // Without a start node the name is an XPath step from the document.
  XmlNodeList list;
  long count = 0;
  pugi::xml_node doc = *m_doc;
  if (SelectNodes(W(doc), name, list, count) != S_OK) return {};
  // S_OK from SelectNodes means at least one hit, so the list is not empty here.
  return list.front();
}

HRESULT CXmlHandler::GetNode(XmlNode start, std::string_view name, XmlNode& found) const {
  found = FindNode(start, name);
  return found ? S_OK : E_FAIL;
}

// The child is looked for at any depth, beginning with the parent element itself, not just among
// its direct children.
HRESULT CXmlHandler::FindChildElement(std::string_view parentName, std::string_view childName,
                                      XmlNode& found) const {
  found = {};
  XmlNode parent = DocumentSearch(parentName);
  if (!parent) return E_FAIL;
  found = Search(parent, childName);
  return found ? S_OK : E_FAIL;
}

// The list takes visible children of every kind, comments and text included. An element with none
// gives E_FAIL, just like an element that was not found.
HRESULT CXmlHandler::GetElementChildren(std::string_view elementName, XmlNodeList& list,
                                        long& count) const {
  list.clear();
  count = 0;
  if (!m_doc) return E_FAIL;
  XmlNode element = DocumentSearch(elementName);
  if (!element) return E_FAIL;
  for (pugi::xml_node c = VisFirst(P(element)); c; c = VisNext(c)) list.push_back(W(c));
  count = static_cast<long>(list.size());
  return count > 0 ? S_OK : E_FAIL;
}

HRESULT CXmlHandler::GetChildNodes(XmlNode node, XmlNodeList& list, long& count) {
  list.clear();
  count = 0;
  if (!node) return E_POINTER;
  for (pugi::xml_node c = VisFirst(P(node)); c; c = VisNext(c)) list.push_back(W(c));
  count = static_cast<long>(list.size());
  return count > 0 ? S_OK : E_FAIL;
}

// E_POINTER means no node was given; E_FAIL covers both a pattern without hits and one that cannot
// be evaluated.
HRESULT CXmlHandler::SelectNodes(XmlNode node, std::string_view pattern, XmlNodeList& list,
                                 long& count) {
  list.clear();
  count = 0;
  if (!node) return E_POINTER;
  if (IsBareName(pattern)) {
    // The common case, a child step by name, without compiling a query.
    if (MirrorMatches()) {
      using M = MirrorAccess;
      // No check for the parking element is needed: its name starts with a control character,
      // which IsBareName does not let into a pattern.
      for (M::Node c = M::FirstChild(node.Raw()); c; c = M::Next(c))
        if (M::Type(c) == pugi::node_element && SameZ(M::Name(c), pattern))
          list.push_back(XmlNode::FromRaw(c));
      count = static_cast<long>(list.size());
      return count > 0 ? S_OK : E_FAIL;
    }
    for (pugi::xml_node c = VisFirst(P(node)); c; c = VisNext(c))
      if (c.type() == pugi::node_element && SameZ(c.name(), pattern)) list.push_back(W(c));
    count = static_cast<long>(list.size());
    return count > 0 ? S_OK : E_FAIL;
  }
  try {
    // The copy supplies the terminating zero that a string_view does not promise.
    pugi::xpath_node_set hits = P(node).select_nodes(std::string(pattern).c_str());
    for (const pugi::xpath_node& h : hits) {
      pugi::xml_node n = h.node();
      // A query such as a descendant search also reaches created nodes that have not been placed
      // yet; they are not part of the visible document. Attribute hits have no node to return.
      if (!n || h.attribute() || Hidden(n) || InsideParking(n)) continue;
      list.push_back(W(n));
    }
  } catch (const std::exception& e) {
    TL_DBG("bad node pattern [%.*s]: %s\n", static_cast<int>(pattern.size()), pattern.data(),
           e.what());
    list.clear();
  }
  count = static_cast<long>(list.size());
  return count > 0 ? S_OK : E_FAIL;
}

// Unlike the other list methods this one returns S_OK with an empty list when nothing matches.
// Names are compared exactly, and "*" takes every element.
HRESULT CXmlHandler::GetElementsByTagName(std::string_view name, XmlNodeList& list,
                                          long& count) const {
  list.clear();
  count = 0;
  if (!m_doc) return E_FAIL;
  bool any = name == "*";
  if (IndexUsable()) {
    if (any) {
      for (const IndexedElement& e : m_elements) list.push_back(XmlNode::FromRaw(e.raw));
    } else {
      // A name that matches exactly also matches without regard to case: the scan by keys
      // finds the candidates.
      const size_t n = m_elements.size();
      for (long at = ScanNoCase(m_elements, m_keys, 0, n, name); at >= 0;
           at = ScanNoCase(m_elements, m_keys, static_cast<size_t>(at) + 1, n, name)) {
        const IndexedElement& e = m_elements[static_cast<size_t>(at)];
        // Asked for "Item", the scan also stops at "item"; this test drops it. The next scan
        // starts one past the last candidate, so none is visited twice.
        if (SameBytes(e.name, name.data(), name.size())) list.push_back(XmlNode::FromRaw(e.raw));
      }
    }
    count = static_cast<long>(list.size());
    return S_OK;
  }
  pugi::xml_node root = *m_doc;
  if (MirrorMatches()) {
    for (pugi::xml_node top = VisFirst(root); top; top = VisNext(top)) {
      if (top.type() != pugi::node_element) continue;
      MirrorWalk(
          top.internal_object(),
          [&](pugi::xml_node_struct* n, const char* nm) {
            if (any || SameZ(nm, name)) list.push_back(XmlNode::FromRaw(n));
            return false;
          });
    }
    count = static_cast<long>(list.size());
    return S_OK;
  }
  pugi::xml_node cur = VisFirst(root);
  while (cur) {
    bool element = cur.type() == pugi::node_element;
    if (element && (any || name == cur.name())) list.push_back(W(cur));
    pugi::xml_node next = element ? VisFirst(cur) : pugi::xml_node();
    // Climbs until a node has a further visible sibling. At the document node the climb stops with
    // next still null, which ends the outer loop too.
    while (!next && cur && cur != root) {
      next = VisNext(cur);
      if (!next) cur = cur.parent();
    }
    cur = next;
  }
  count = static_cast<long>(list.size());
  return S_OK;
}

// ---- Writing ----

bool CXmlHandler::SetNodeValue(XmlNode node, const XmlValue& value) {
  pugi::xml_node n = P(node);
  if (!n) return false;
  // An index keeps the text it gathered; one written here is not in it.
  TreeChangedElsewhere();
  // The value goes into the first visible child if there is one. With an element b as the first
  // child of a, writing to a replaces everything inside b and leaves a's other children alone.
  pugi::xml_node first = VisFirst(n);
  return SetTypedValue(first ? first : n, value.Text());
}

bool CXmlHandler::SetNodeText(std::string_view text, XmlNode node) {
  return SetNodeValue(node, XmlValue(text));
}

// A pugixml node cannot exist outside a tree, so a new one hangs under the hidden parking element
// until AppendChild moves it. The parking element is made on first use and remembered in
// m_parking.
XmlNode CXmlHandler::NewOrphan(int type, std::string_view name) {
  if (!m_doc) return {};
  DropIndex();
  pugi::xml_node parking(m_parking);
  if (!parking) {
    parking = m_doc->prepend_child(pugi::node_element);
    if (!parking || !parking.set_name(kParkingName)) return {};
    m_parking = parking.internal_object();
  }
  pugi::xml_node n = parking.append_child(static_cast<pugi::xml_node_type>(type));
  if (!n) return {};
  if (!name.empty() && !n.set_name(std::string(name).c_str())) {
    // A node that could not be named is taken out again, so a failed call leaves none behind in
    // the parking element.
    parking.remove_child(n);
    return {};
  }
  return W(n);
}

XmlNode CXmlHandler::CreateElement(std::string_view name) {
  if (!ValidName(name)) return {};
  return NewOrphan(pugi::node_element, name);
}

XmlNode CXmlHandler::CreateTextElement(std::string_view name, std::string_view text) {
  XmlNode e = CreateElement(name);
  // The new element has no children yet, so the text is written into the element itself.
  if (e && !SetNodeText(text, e)) {
    P(e).parent().remove_child(P(e));
    return {};
  }
  return e;
}

XmlNode CXmlHandler::CreateIntElement(std::string_view name, int value) {
  XmlNode e = CreateElement(name);
  if (e && !SetNodeValue(e, XmlValue(value))) {
    P(e).parent().remove_child(P(e));
    return {};
  }
  return e;
}

XmlNode CXmlHandler::CreateElementWithAttribute(std::string_view elementName,
                                                std::string_view attrName,
                                                const XmlValue& value) {
  XmlNode e = CreateElement(elementName);
  if (!e) return {};
  std::optional<XmlAttribute> a = CreateAttribute(attrName, value);
  // The element is discarded if its attribute is refused, so the caller gets both or nothing.
  if (!a || AddAttributeNode(e, *a) != S_OK) {
    P(e).parent().remove_child(P(e));
    return {};
  }
  return e;
}

// The result is a detached name and value; the tree changes when AddAttributeNode writes it to an
// element.
std::optional<XmlAttribute> CXmlHandler::CreateAttribute(std::string_view name,
                                                         const XmlValue& value) {
  if (!m_doc || !ValidName(name)) return std::nullopt;
  return XmlAttribute{std::string(name), value.Text()};
}

XmlNode CXmlHandler::CreateCDataSection(std::string_view text) {
  // Checked before NewOrphan, so a refused text leaves no empty section parked.
  if (!FitsCData(text)) return {};
  XmlNode n = NewOrphan(pugi::node_cdata, {});
  if (n) P(n).set_value(std::string(text).c_str());
  return n;
}

XmlNode CXmlHandler::CreateTextNode(std::string_view text) {
  XmlNode n = NewOrphan(pugi::node_pcdata, {});
  if (n) P(n).set_value(std::string(text).c_str());
  return n;
}

XmlNode CXmlHandler::CreateProcessingInstruction(std::string_view target, std::string_view data) {
  // The data may not hold the closing mark: on reading back, the instruction would end there and
  // the rest would become stray text.
  if (!ValidName(target) || data.find("?>") != std::string_view::npos) return {};
  XmlNode n = NewOrphan(pugi::node_pi, target);
  if (n) P(n).set_value(std::string(data).c_str());
  return n;
}

// Moves the child rather than copying it, whether it was parked or already placed. pugixml refuses
// a move into the child's own subtree, which gives false.
bool CXmlHandler::AppendChild(XmlNode child, XmlNode parent) {
  if (!child || !parent || !m_doc) return false;
  if (P(parent).type() == pugi::node_document) return AppendToDocument(child);
  Changed(parent);
  Changed(child);
  return static_cast<bool>(P(parent).append_move(P(child)));
}

bool CXmlHandler::AppendToDocument(XmlNode node) {
  if (!m_doc || !node) return false;
  pugi::xml_node n = P(node);
  switch (n.type()) {
    case pugi::node_element:
      // One root element only.
      for (pugi::xml_node c = VisFirst(*m_doc); c; c = VisNext(c))
        if (c.type() == pugi::node_element && c != n) return false;
      break;
    case pugi::node_pi:
    case pugi::node_declaration:
    case pugi::node_comment:
      break;
    // Text and CDATA are among the kinds refused here, as TopLevelRefusal does not accept text
    // outside the root either.
    default:
      return false;
  }
  DropIndex();
  // The node goes last, so the order of calls is the order in the document: a declaration must be
  // appended before the root to stand ahead of it.
  return static_cast<bool>(m_doc->append_move(n));
}

HRESULT CXmlHandler::AddAttributeNode(XmlNode element, const XmlAttribute& attribute) {
  pugi::xml_node e = P(element);
  if (e.type() != pugi::node_element || !ValidName(attribute.name)) return E_FAIL;
  TreeChangedElsewhere();  // the index holds the attributes as loaded
  // An attribute already there under this exact name gets the new value, so the element never
  // receives a second one from here.
  pugi::xml_attribute a = e.attribute(attribute.name.c_str());
  if (!a) a = e.append_attribute(attribute.name.c_str());
  return a && a.set_value(attribute.value.c_str()) ? S_OK : E_FAIL;
}
