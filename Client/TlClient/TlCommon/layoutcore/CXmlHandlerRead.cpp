// CXmlHandler: reading names, texts and attributes, from the element index where it answers.
#include <layoutcore/CXmlHandler.h>

#include "CXmlHandlerIndex.h"

// ---- Reading ----

HRESULT CXmlHandler::GetNodeName(XmlNode node, std::string& name) {
  // Cleared before the null check, so a caller that ignores E_POINTER reads an empty name and not
  // the one from its last call.
  name.clear();
  if (!node) return E_POINTER;
  name = node.Name();
  return S_OK;
}

// Text kept in the element wins; otherwise the first child that is neither blank text nor the
// parking element decides alone. With <a> <b/>x</a> the blank run is skipped, b ends the search
// with false, and x is not reached.
bool CXmlHandler::GetNodeText(XmlNode node, std::string& text, size_t capacity) {
  text.clear();
  if (!node) return false;
  // Text kept in the element itself (see SetTextInElements) came first.
  if (const char* own = OwnText(P(node))) return Deliver(own, text, capacity);
  // The first visible child, asking its kind and value once each.
  for (pugi::xml_node c = P(node).first_child(); Present(c); c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_pcdata: {
        const char* v = c.value();
        if (AllSpace(v)) continue;
        return Deliver(v, text, capacity);
      }
      // Unlike plain text, these are delivered without the blank test, so an empty CDATA section
      // or comment still decides the result and hides any text after it.
      case pugi::node_cdata:
      case pugi::node_comment:
      case pugi::node_pi:
        return Deliver(c.value(), text, capacity);
      case pugi::node_element:
        if (IsParking(c)) continue;
        return false;
      default:
        return DeliverValue(c, text, capacity);
    }
  }
  return false;
}

// Hands visit a view of each child element in document order until visit returns false. Name,
// attribute and text are views into the tree's own strings, so a visitor that keeps them past a
// change to the document must copy them.
void CXmlHandler::ForEachChildViewOf(XmlNode node, std::string_view attrName,
                                     bool (*visit)(void*, const XmlChildView&), void* context) {
  pugi::xml_node n = P(node);
  if (!Present(n)) return;
  if (MirrorMatches()) {
    // The same walk on the library's records: a message is mostly such walks.
    using M = MirrorAccess;
    for (M::Node c = M::FirstChild(node.Raw()); c; c = M::Next(c)) {
      if (M::Type(c) != pugi::node_element) continue;
      XmlChildView v;
      v.name = M::Name(c);
      // The first character alone marks the parking element. The emptiness test has to come first,
      // because indexing an empty view is undefined.
      if (!v.name.empty() && v.name[0] == kParkingName[0]) continue;
      v.node = XmlNode::FromRaw(c);
      for (M::Attr a = M::FirstAttr(c); a; a = M::NextAttr(a)) {
        if (!SameZ(M::AttrName(a), attrName)) continue;
        // hasAttr tells an attribute written as "" from one that is absent; attr is empty in both
        // cases.
        v.hasAttr = true;
        v.attr = M::AttrValue(a);
        break;
      }
      v.hasText = MirrorTextView(c, v.text);
      if (!visit(context, v)) return;
    }
    return;
  }
  // The same walk through the library's calls, for when the records do not match. A change to the
  // rules in one loop has to be made in the other too.
  for (pugi::xml_node c = n.first_child(); Present(c); c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    XmlChildView v;
    v.name = c.name();
    if (!v.name.empty() && v.name[0] == kParkingName[0]) continue;
    v.node = W(c);
    for (pugi::xml_attribute a = c.first_attribute(); Present(a); a = a.next_attribute()) {
      if (!SameZ(a.name(), attrName)) continue;
      v.hasAttr = true;
      v.attr = a.value();
      break;
    }
    v.hasText = NodeTextView(c, v.text);
    if (!visit(context, v)) return;
  }
}

// The position must come from the current index: it is not checked here, and a -1 would read far
// outside the list.
bool CXmlHandler::TextViewAt(long at, std::string_view& text) const {
  pugi::xml_node_struct* raw = m_elements[static_cast<size_t>(at)].raw;
  return MirrorMatches() ? MirrorTextView(raw, text) : NodeTextView(pugi::xml_node(raw), text);
}

bool CXmlHandler::ReadTextView(XmlNode node, std::string_view& text) const {
  if (!node) {
    text = {};
    return false;
  }
  return MirrorMatches() ? MirrorTextView(node.Raw(), text) : NodeTextView(P(node), text);
}

// Gives the elements below node as one run of the index, which works because the list is in
// document order and end is one past the last descendant. An element at 3 with end 7 yields first
// at 4, size 3 and base 4; a childless one at 3 has end 4 and yields size 0. The pointer lasts
// until m_elements is refilled or resized.
bool CXmlHandler::IndexedBelow(XmlNode node, xml_detail::IndexedRange& below) const {
  below = {};
  const long at = IndexedAt(node);
  if (at < 0) return false;
  const size_t from = static_cast<size_t>(at) + 1;
  below.first = m_elements.data() + from;
  below.size = m_elements[static_cast<size_t>(at)].end - from;
  below.base = from;
  return true;
}

bool CXmlHandler::ChildTextView(XmlNode node, std::string_view childName,
                                std::string_view& text) const {
  text = {};
  if (node) {
    const long hit = SearchIndexed(node, childName);
    if (hit >= 0) return TextViewAt(hit, text);
    // The search has three outcomes: a position, -1 for a sure miss, and any other negative value
    // when the index cannot answer. Just the last goes on to the slower FindNode; treating it as a
    // miss would lose elements that exist.
    if (hit == -1) return false;
  }
  return NodeTextView(P(FindNode(node, childName)), text);
}

// Both values and found need room for names.size() entries, and all of them are reset first, so an
// early return leaves no stale results. The views point into the tree.
size_t CXmlHandler::ReadAttributeViews(XmlNode node, std::span<const std::string_view> names,
                                       std::string_view* values, bool* found) const {
  for (size_t i = 0; i < names.size(); ++i) {
    values[i] = {};
    found[i] = false;
  }
  size_t hits = 0;
  if (!node) return 0;
  if (MirrorMatches()) {
    if (MirrorAccess::Type(node.Raw()) != pugi::node_element) return 0;
    // One pass over the element's attributes; the first of a name counts, as GetAttribute
    // has it.
    using M = MirrorAccess;
    // Where the next match is expected. Asked for x, y on an element written y, x: y fails at 0,
    // is found by the full loop at 1 and sets next to 2; that is past the end, so x goes straight
    // to the full loop and is found at 0.
    size_t next = 0;
    for (M::Attr a = M::FirstAttr(node.Raw()); a && hits < names.size(); a = M::NextAttr(a)) {
      // Measured once, the name is then compared with the names of its length only.
      const char* an = M::AttrName(a);
      size_t len = 0;
      while (an[len] != '\0') ++len;
      // Attributes are mostly written in the order they are asked for: the name after the
      // last one found is tried first.
      auto take = [&](size_t i) {
        // The found test keeps the first value and stops hits from counting a name twice, which
        // would end the outer loop too early. Lengths must agree before SameBytes, which reads len
        // bytes from both sides.
        if (found[i] || names[i].size() != len || !SameBytes(an, names[i].data(), len))
          return false;
        values[i] = M::AttrValue(a);
        found[i] = true;
        ++hits;
        next = i + 1;
        return true;
      };
      if (next < names.size() && take(next)) continue;
      for (size_t i = 0; i < names.size(); ++i) take(i);
    }
    return hits;
  }
  pugi::xml_node n = P(node);
  if (n.type() != pugi::node_element) return 0;
  for (size_t i = 0; i < names.size(); ++i) {
    for (pugi::xml_attribute a = n.first_attribute(); Present(a); a = a.next_attribute()) {
      if (!SameZ(a.name(), names[i])) continue;
      values[i] = a.value();
      found[i] = true;
      ++hits;
      break;
    }
  }
  return hits;
}

bool CXmlHandler::GetChildText(XmlNode node, std::string_view childName, std::string& text,
                               size_t capacity) const {
  text.clear();
  if (node) {
    const long hit = SearchIndexed(node, childName);
    if (hit >= 0) return TextAt(hit, text, capacity);
    if (hit == -1) return false;
  }
  return GetNodeText(FindNode(node, childName), text, capacity);
}

// Takes the first element named parentName in the whole document, then the first match for
// childName within its extent. If that parent holds no match the answer is false, even when a
// later element of the same name would have one.
bool CXmlHandler::GetElementText(std::string_view parentName, std::string_view childName,
                                 std::string& text, size_t capacity) const {
  text.clear();
  if (m_doc && IndexUsable()) {
    const long parent = ScanNoCase(m_elements, m_keys, 0, m_elements.size(), parentName);
    if (parent < 0) return false;
    // The scan starts at the parent itself, not one past it, so a parent whose own name matches
    // childName is its own answer.
    const long child = ScanNoCase(m_elements, m_keys, static_cast<size_t>(parent),
                                  m_elements[parent].end, childName);
    return child >= 0 && TextAt(child, text, capacity);
  }
  XmlNode parent = DocumentSearch(parentName);
  if (!parent) return false;
  XmlNode child = Search(parent, childName);
  if (!child) return false;
  return GetNodeText(child, text, capacity);
}

// Looks at node itself and then at its visible direct children, no deeper. The first name that
// matches settles the result, even when that element has no text.
bool CXmlHandler::FindNodeText(XmlNode node, std::string_view name, std::string& text,
                               size_t capacity) {
  text.clear();
  pugi::xml_node n = P(node);
  if (!n || NotSearched(n)) return false;
  if (NameMatches(n, name)) return GetNodeText(node, text, capacity);
  for (pugi::xml_node c = VisFirst(n); c; c = VisNext(c))
    if (NameMatches(c, name)) return GetNodeText(W(c), text, capacity);
  return false;
}

bool CXmlHandler::GetAttribute(XmlNode node, std::string_view attrName, std::string& value,
                               size_t capacity) {
  value.clear();
  if (!node) return false;
  if (MirrorMatches()) {
    // An XML declaration carries attributes too, so without this test version or encoding could be
    // read from a node that is no element.
    if (MirrorAccess::Type(node.Raw()) != pugi::node_element) return false;
    const char* v = MirrorAttribute(node.Raw(), attrName);
    return v && Deliver(v, value, capacity);
  }
  pugi::xml_node n = P(node);
  if (n.type() != pugi::node_element) return false;
  // Elements carry few attributes: comparing in place beats terminating the name for the
  // library's own lookup.
  for (pugi::xml_attribute a = n.first_attribute(); Present(a); a = a.next_attribute())
    if (SameZ(a.name(), attrName)) return Deliver(a.value(), value, capacity);
  return false;
}

bool CXmlHandler::GetChildAttribute(XmlNode node, std::string_view elementName,
                                    std::string_view attrName, std::string& value,
                                    size_t capacity) const {
  value.clear();
  if (node) {
    const long hit = SearchIndexed(node, elementName);
    if (hit >= 0) return AttributeAt(hit, attrName, value, capacity);
    if (hit == -1) return false;
  }
  return GetAttribute(FindNode(node, elementName), attrName, value, capacity);
}

// The first element of that name decides: if it lacks the attribute the answer is false, and later
// elements of the same name are not tried.
bool CXmlHandler::GetElementAttribute(std::string_view elementName, std::string_view attrName,
                                      std::string& value, size_t capacity) const {
  value.clear();
  if (m_doc && IndexUsable()) {
    const long hit = ScanNoCase(m_elements, m_keys, 0, m_elements.size(), elementName);
    return hit >= 0 && AttributeAt(hit, attrName, value, capacity);
  }
  return GetAttribute(DocumentSearch(elementName), attrName, value, capacity);
}

// Turns a node into its position in the index, or -1 when it is null, not indexed or the index
// cannot be used. The hint is just a guess shared between const reads: each candidate is compared
// with raw before it is returned, so a stale or racing hint costs time but not correctness, and
// relaxed ordering is enough.
long CXmlHandler::IndexedAt(XmlNode node) const {
  if (!node || !IndexUsable()) return -1;
  pugi::xml_node_struct* raw = node.Raw();
  // Reads mostly ask about the element asked about last, its next sibling or its first
  // child; those are tried before the hash.
  const size_t n = m_elements.size();
  const uint32_t h = m_hint.load(std::memory_order_relaxed);
  // A hint left from a larger document may lie past the end of the present list.
  if (h < n) {
    if (m_elements[h].raw == raw) return h;
    // The end of an element is the position of whatever follows its subtree. With a at 0, b at 1,
    // c inside b at 2 and d at 3, b ends at 3, which is its sibling d. For a last child it is
    // instead the element after an ancestor, or n.
    const uint32_t next = m_elements[h].end;
    if (next < n && m_elements[next].raw == raw) {
      m_hint.store(next, std::memory_order_relaxed);
      return next;
    }
    if (h + 1 < n && m_elements[h + 1].raw == raw) {
      m_hint.store(h + 1, std::memory_order_relaxed);
      return h + 1;
    }
  }
  // An element a little further on (the next of a list after the elements below the last)
  // or a little before (a reader going back to the node whose children it read), nearest
  // first, or the root; the hash only when none of those.
  long at = -1;
  constexpr size_t kNear = 64;
  for (size_t d = 1; d <= kNear && h < n && at < 0; ++d) {
    if (h + d < n && m_elements[h + d].raw == raw)
      at = static_cast<long>(h + d);
    else if (d <= h && m_elements[h - d].raw == raw)
      at = static_cast<long>(h - d);
  }
  if (at < 0 && n > 0 && m_elements[0].raw == raw) at = 0;
  if (at < 0) at = IndexOf(raw);
  // A miss leaves the hint where it was, so one failed look-up does not spoil the reads that
  // follow.
  if (at >= 0) m_hint.store(static_cast<uint32_t>(at), std::memory_order_relaxed);
  return at;
}

bool CXmlHandler::AttributeAt(long at, std::string_view attrName, std::string& value,
                              size_t capacity) const {
  return GetAttribute(XmlNode::FromRaw(m_elements[static_cast<size_t>(at)].raw), attrName, value,
                      capacity);
}

// On the direct path a miss leaves text as it was, so callers clear it before they come here. The
// position must be valid, as for TextViewAt.
bool CXmlHandler::TextAt(long at, std::string& text, size_t capacity) const {
  pugi::xml_node_struct* raw = m_elements[static_cast<size_t>(at)].raw;
  if (!MirrorMatches()) return GetNodeText(XmlNode::FromRaw(raw), text, capacity);
  std::string_view v;
  return MirrorTextView(raw, v) && Deliver(v, text, capacity);
}

bool CXmlHandler::ReadAttribute(XmlNode node, std::string_view attrName, std::string& value,
                                size_t capacity) const {
  return GetAttribute(node, attrName, value, capacity);
}

// Runs one look-up per name, each from the element's first attribute, and copies the values out. A
// name that is missing gets an empty string and found false.
size_t CXmlHandler::ReadAttributes(XmlNode node, std::span<const std::string_view> names,
                                   std::string* values, bool* found, size_t capacity) const {
  size_t hits = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    found[i] = GetAttribute(node, names[i], values[i], capacity);
    hits += found[i];
  }
  return hits;
}

bool CXmlHandler::ReadText(XmlNode node, std::string& text, size_t capacity) const {
  text.clear();
  const long at = IndexedAt(node);
  // Nodes without a position, such as text nodes or a null node, are still answered from the tree.
  if (at < 0) return GetNodeText(node, text, capacity);
  return TextAt(at, text, capacity);
}

// Lists the direct children of that exact name, case included, unlike the scans that ignore case.
// Names that are not bare, and nodes outside the index, go to SelectNodes. No match gives E_FAIL
// with an empty list and a count of 0.
HRESULT CXmlHandler::SelectChildren(XmlNode node, std::string_view name, XmlNodeList& list,
                                    long& count) const {
  const long at = IndexedAt(node);
  if (at < 0 || !IsBareName(name)) return SelectNodes(node, name, list, count);
  list.clear();
  list.reserve(8);
  const size_t end = m_elements[static_cast<size_t>(at)].end;
  // Going from end to end visits the children and skips what lies below them: for children at 1, 4
  // and 5 under an element ending at 6, i takes just those values. Each end is past its own
  // position, so the loop must finish.
  for (size_t i = static_cast<size_t>(at) + 1; i < end; i = m_elements[i].end) {
    const IndexedElement& e = m_elements[i];
    if (e.nameLen != name.size() || !SameBytes(e.name, name.data(), name.size())) continue;
    // The list is read next, from its first node on.
    if (list.empty()) m_hint.store(static_cast<uint32_t>(i), std::memory_order_relaxed);
    list.push_back(XmlNode::FromRaw(e.raw));
  }
  count = static_cast<long>(list.size());
  return count > 0 ? S_OK : E_FAIL;
}

