#pragma once
// The XML wrapper's direct reads of the engine's node records, the load walk that checks and
// indexes a document, and the name scans over that index. Shared by the wrapper's sources and
// the layout reader, which reads texts in line (never installed).
#include "CXmlHandlerEngine.h"

namespace {


// What a name scan compares first: the length (up to 16 bits) and the first and last letters
// with the case bit set. Names of siblings often differ only at the end (PositionX,
// PositionY). A key only picks the names to compare in full, so setting the bit on
// characters that are no letters is harmless, and it costs less than folding.
inline uint32_t NameKey(const char* s, size_t len) {
  if (len == 0) return 0;
  return static_cast<uint32_t>(std::min<size_t>(len, 0xFFFF)) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[0])) | 0x20u) << 16 |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[len - 1])) | 0x20u) << 24;
}

// Whether len bytes at a and b are the same, compared a word at a time in line (names are
// short; a call to the library's compare costs more than the comparing).
inline bool SameBytes(const char* a, const char* b, size_t len) {
  auto word = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  auto half = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (len >= 8) {
    for (size_t k = 0; k + 8 < len; k += 8)
      if (word(a + k) != word(b + k)) return false;
    return word(a + len - 8) == word(b + len - 8);
  }
  if (len >= 4) return half(a) == half(b) && half(a + len - 4) == half(b + len - 4);
  for (size_t k = 0; k < len; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

// Two counted names.
inline bool SameCounted(const char* a, size_t alen, const char* b, size_t blen) {
  return alen == blen && SameBytes(a, b, alen);
}

// Steps through a loaded tree by the library's calls.
struct CallAccess {
  using Node = pugi::xml_node_struct*;
  using Attr = pugi::xml_attribute_struct*;
  static pugi::xml_node_type Type(Node n) { return pugi::xml_node(n).type(); }
  static const char* Name(Node n) { return pugi::xml_node(n).name(); }
  static const char* Value(Node n) { return pugi::xml_node(n).value(); }
  static Node FirstChild(Node n) { return pugi::xml_node(n).first_child().internal_object(); }
  static Node Next(Node n) { return pugi::xml_node(n).next_sibling().internal_object(); }
  static Node Parent(Node n) { return pugi::xml_node(n).parent().internal_object(); }
  static Attr FirstAttr(Node n) { return pugi::xml_node(n).first_attribute().internal_object(); }
  static Attr NextAttr(Attr a) { return pugi::xml_attribute(a).next_attribute().internal_object(); }
  static const char* AttrName(Attr a) { return pugi::xml_attribute(a).name(); }
  static const char* AttrValue(Attr a) { return pugi::xml_attribute(a).value(); }
};

// Steps through a loaded tree by reading the library's node records directly: a walk over a
// large layout would otherwise spend more on calls than on its own work. The record layout
// is the library's own (a header word with the kind in its low bits, name, value, parent,
// first child, previous sibling, next sibling, first attribute; attributes: header, name,
// value, previous, next); MirrorMatches checks it against the calls once per process and
// the walk keeps to the calls when it differs.
struct MirrorAccess {
  using Node = pugi::xml_node_struct*;
  using Attr = pugi::xml_attribute_struct*;
  enum : size_t { kHeader = 0, kName = 1, kValue = 2, kParent = 3, kFirstChild = 4, kNext = 6,
                  kFirstAttr = 7, kAttrName = 1, kAttrValue = 2, kAttrNext = 4 };
  static constexpr uintptr_t kTypeMask = 15;
  template <class T>
  static T Field(const void* record, size_t slot) {
    T v;
    std::memcpy(&v, static_cast<const char*>(record) + slot * sizeof(void*), sizeof v);
    return v;
  }
  static const char* Text(const char* p) { return p ? p : ""; }
  static pugi::xml_node_type Type(Node n) {
    return static_cast<pugi::xml_node_type>(Field<uintptr_t>(n, kHeader) & kTypeMask);
  }
  static const char* Name(Node n) { return Text(Field<const char*>(n, kName)); }
  static const char* Value(Node n) { return Text(Field<const char*>(n, kValue)); }
  static Node FirstChild(Node n) { return Field<Node>(n, kFirstChild); }
  static Node Next(Node n) { return Field<Node>(n, kNext); }
  static Node Parent(Node n) { return Field<Node>(n, kParent); }
  static Attr FirstAttr(Node n) { return Field<Attr>(n, kFirstAttr); }
  static Attr NextAttr(Attr a) { return Field<Attr>(a, kAttrNext); }
  static const char* AttrName(Attr a) { return Text(Field<const char*>(a, kAttrName)); }
  static const char* AttrValue(Attr a) { return Text(Field<const char*>(a, kAttrValue)); }
};

// Whether MirrorAccess reads what the calls answer, on a document with every kind of node.
// Asked on every read, so the answer kept is looked at in line.
inline bool ProbeMirror() {
  static constexpr char kSample[] =
      "<?xml version=\"1.0\"?><!DOCTYPE d><!--c--><?p q?><d a=\"1\" bb=\"2\"><e/>t<![CDATA[x]]>"
      "<!--k--><?r s?> <f g=\"\" h=\"v\">w</f><i/></d>";
  pugi::xml_document doc;
  if (!doc.load_buffer(kSample, sizeof kSample - 1, kParseFlags, pugi::encoding_utf8))
    return false;
  using C = CallAccess;
  using M = MirrorAccess;
  auto same = [](const char* mirror, const char* call) {
    return mirror == call || (!*mirror && !*call);
  };
  size_t nodes = 0;
  std::vector<pugi::xml_node_struct*> todo{doc.internal_object()};
  while (!todo.empty()) {
    pugi::xml_node_struct* n = todo.back();
    todo.pop_back();
    ++nodes;
    if (M::Type(n) != C::Type(n) || !same(M::Name(n), C::Name(n)) ||
        !same(M::Value(n), C::Value(n)) || M::FirstChild(n) != C::FirstChild(n) ||
        M::Next(n) != C::Next(n) || M::Parent(n) != C::Parent(n) ||
        M::FirstAttr(n) != C::FirstAttr(n))
      return false;
    for (auto a = C::FirstAttr(n); a; a = C::NextAttr(a))
      if (M::NextAttr(a) != C::NextAttr(a) || !same(M::AttrName(a), C::AttrName(a)) ||
          !same(M::AttrValue(a), C::AttrValue(a)))
        return false;
    for (auto c = C::FirstChild(n); c; c = C::Next(c)) todo.push_back(c);
  }
  return nodes == 15;
}
inline bool MirrorMatches() {
  static const bool matches = ProbeMirror();
  return matches;
}

// Two NUL-terminated names, compared in line: attribute names are short and mostly differ
// in their first letters.
inline bool SameNames(const char* a, const char* b) {
  while (*a == *b) {
    if (*a == '\0') return true;
    ++a;
    ++b;
  }
  return false;
}

// Whether a name repeats among the attributes of one element. A few are compared pair by
// pair in place (names mostly differ in their first letters, so measuring them would cost
// more); many are sorted.
template <class A>
bool RepeatsName(typename A::Attr first, std::vector<std::string_view>& names) {
  constexpr size_t kFew = 8;
  const char* few[kFew];
  unsigned lead[kFew];  // the first two letters, which tell most names apart
  size_t n = 0;
  typename A::Attr a = first;
  for (; a && n < kFew; a = A::NextAttr(a)) {
    const char* name = A::AttrName(a);
    few[n] = name;
    lead[n++] = name[0] ? static_cast<unsigned char>(name[0]) |
                              static_cast<unsigned>(static_cast<unsigned char>(name[1])) << 8
                        : 0;
  }
  if (!a) {
    for (size_t i = 1; i < n; ++i)
      for (size_t j = 0; j < i; ++j)
        if (lead[i] == lead[j] && SameNames(few[i], few[j])) return true;
    return false;
  }
  names.clear();
  for (a = first; a; a = A::NextAttr(a)) names.emplace_back(A::AttrName(a));
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// The one walk over a loaded document from its root element, in document order. It refuses
// an attribute given twice on an element; with index it gathers, per element, its name and
// extent, so name searches need not go back to the tree. Written as a loop so a deeply
// nested document cannot exhaust the stack; the lists are filled through pointers into
// room made ahead (a push per entry costs more than the entry). Returns the refusal or null.
template <class A>
const char* WalkTree(typename A::Node root, bool index,
                     std::vector<xml_detail::IndexedElement>& elements,
                     std::vector<xml_detail::NameKeyWord>& keyList, std::vector<uint32_t>& openList,
                     std::vector<std::string_view>& names) {
  elements.clear();
  keyList.clear();
  size_t cap = 0;
  size_t openCap = 0;
  if (index) {
    cap = std::max<size_t>(elements.capacity(), 64);
    elements.resize(cap);
    keyList.resize(cap);
    openCap = std::max<size_t>(openList.size(), 64);
    openList.resize(openCap);
  }
  xml_detail::IndexedElement* out = elements.data();
  xml_detail::NameKeyWord* keys = keyList.data();
  uint32_t* open = openList.data();
  size_t n = 0;      // elements met
  size_t depth = 0;  // elements open
  const char* why = nullptr;
  typename A::Node node = root;
  for (;;) {
    if (A::Type(node) == pugi::node_element) {
      if (typename A::Attr a = A::FirstAttr(node)) {
        if (typename A::Attr b = A::NextAttr(a)) {
          // Two is the usual many.
          const bool repeats = A::NextAttr(b) ? RepeatsName<A>(a, names)
                                              : SameNames(A::AttrName(a), A::AttrName(b));
          if (repeats) {
            why = "attribute given twice";
            break;
          }
        }
      }
      if (index) {
        if (n == cap) [[unlikely]] {
          if (n >= UINT32_MAX - 1) {
            why = "document too large";
            break;
          }
          cap *= 2;
          elements.resize(cap);
          keyList.resize(cap);
          out = elements.data();
          keys = keyList.data();
        }
        if (depth == openCap) [[unlikely]] {
          openCap *= 2;
          openList.resize(openCap);
          open = openList.data();
        }
        const char* name = A::Name(node);
        const size_t len = std::strlen(name);
        if (len > UINT32_MAX) {
          why = "document too large";
          break;
        }
        out[n] = {node, name, static_cast<uint32_t>(len), static_cast<uint32_t>(n + 1)};
        keys[n] = NameKey(name, len);
        open[depth++] = static_cast<uint32_t>(n);
        ++n;
      }
      // Only elements matter below: an element whose one child is its text is not entered.
      if (typename A::Node c = A::FirstChild(node);
          c && (A::Type(c) == pugi::node_element || A::Next(c))) {
        node = c;
        continue;
      }
      // An element without child elements ends where it began.
      if (index) --depth;
    }
    // On to the next sibling, ending the elements left on the way up.
    bool finished = false;
    for (;;) {
      if (node == root) {
        finished = true;
        break;
      }
      if (typename A::Node next = A::Next(node)) {
        node = next;
        break;
      }
      node = A::Parent(node);
      if (!node) {
        why = "document cannot be walked";
        finished = true;
        break;
      }
      if (index) out[open[--depth]].end = static_cast<uint32_t>(n);
    }
    if (finished) break;
  }
  elements.resize(why ? 0 : n);
  keyList.resize(why ? 0 : n);
  return why;
}

// The text rule (the first visible child decides) read from the library's records.
[[gnu::always_inline]] inline bool MirrorTextView(pugi::xml_node_struct* n, std::string_view& text) {
  using M = MirrorAccess;
  text = {};
  // Text kept in the element itself (see SetTextInElements) came first.
  if (M::Type(n) == pugi::node_element) {
    const char* own = M::Value(n);
    if (*own && !AllSpace(own)) {
      text = own;
      return true;
    }
  }
  for (M::Node c = M::FirstChild(n); c; c = M::Next(c)) {
    switch (M::Type(c)) {
      case pugi::node_pcdata: {
        const char* v = M::Value(c);
        if (AllSpace(v)) continue;
        text = v;
        return true;
      }
      case pugi::node_cdata:
      case pugi::node_comment:
      case pugi::node_pi:
        text = M::Value(c);
        return true;
      case pugi::node_element:
        if (M::Name(c)[0] == kParkingName[0]) continue;
        return false;
      default:
        return false;
    }
  }
  return false;
}

// The value of an element's first attribute of that name, read from the library's records;
// null when there is none.
inline const char* MirrorAttribute(pugi::xml_node_struct* n, std::string_view name) {
  using M = MirrorAccess;
  for (M::Attr a = M::FirstAttr(n); a; a = M::NextAttr(a))
    if (SameZ(M::AttrName(a), name)) return M::AttrValue(a);
  return nullptr;
}

// The node search's walk over the library's records: pre-order from start (start first),
// entering elements only, never above start; the hidden parking element is passed over
// unless it is the start. visit(node, name) is called for each element and returns true to
// stop. The caller checks start is searched at all.
template <class Visit>
void MirrorWalk(pugi::xml_node_struct* start, Visit&& visit) {
  using M = MirrorAccess;
  M::Node cur = start;
  for (;;) {
    if (M::Type(cur) == pugi::node_element) {
      const char* name = M::Name(cur);
      if (cur == start || name[0] != kParkingName[0]) {
        if (visit(cur, name)) return;
        // An element whose one child is its text holds no element to visit.
        if (M::Node c = M::FirstChild(cur); c && (M::Type(c) == pugi::node_element || M::Next(c))) {
          cur = c;
          continue;
        }
      }
    }
    for (;;) {
      if (cur == start) return;
      if (M::Node next = M::Next(cur)) {
        cur = next;
        break;
      }
      cur = M::Parent(cur);
      if (!cur) return;
    }
  }
}

inline pugi::xml_node_struct* MirrorSearch(pugi::xml_node_struct* start, std::string_view name) {
  pugi::xml_node_struct* hit = nullptr;
  if (name.empty()) return nullptr;
  const char first = Fold(name[0]);
  MirrorWalk(
      start,
      [&](pugi::xml_node_struct* n, const char* nm) {
        if (Fold(nm[0]) != first || !SameNoCaseZ(nm, name)) return false;
        hit = n;
        return true;
      });
  return hit;
}

// Names looked for in one walk: the first element of each (without regard to case). Names
// not yet found are chained by their folded first letter, so most elements are passed over
// with one look-up and the rest compared with the few names of their letter.
struct NameSet {
  static constexpr uint8_t kEnd = 0xFF;
  static constexpr size_t kMost = 32;
  std::span<const std::string_view> names;
  XmlNode* found;
  size_t left = 0;
  uint8_t first[64];   // folded first letter (low six bits) -> first name of that letter
  uint8_t next[kMost];  // -> the next name of the same letter
  // Only for names.size() <= kMost.
  NameSet(std::span<const std::string_view> n, XmlNode* f) : names(n), found(f) {
    std::memset(first, kEnd, sizeof first);
    for (size_t i = names.size(); i-- > 0;) {
      found[i] = {};
      if (names[i].empty()) continue;  // an empty name finds nothing
      ++left;
      uint8_t& head = first[static_cast<unsigned char>(Fold(names[i][0])) & 63];
      next[i] = head;
      head = static_cast<uint8_t>(i);
    }
  }
  [[gnu::always_inline]] void Offer(pugi::xml_node_struct* n, const char* nm) {
    uint8_t* link = &first[static_cast<unsigned char>(Fold(nm[0])) & 63];
    while (*link != kEnd) {
      const size_t i = *link;
      if (SameNoCaseZ(nm, names[i])) {
        found[i] = XmlNode::FromRaw(n);
        --left;
        *link = next[i];  // found: out of the chain
        continue;
      }
      link = &next[i];
    }
  }
};

inline void MirrorFindNodes(pugi::xml_node_struct* start, NameSet& set) {
  if (set.left == 0) return;
  MirrorWalk(
      start,
      [&](pugi::xml_node_struct* n, const char* nm) {
        set.Offer(n, nm);
        return set.left == 0;
      });
}

// The node search, over the library's records when they can be read directly.
inline pugi::xml_node SearchAny(pugi::xml_node start, std::string_view name) {
  if (!Present(start) || NotSearched(start)) return {};
  if (MirrorMatches()) return pugi::xml_node(MirrorSearch(start.internal_object(), name));
  return SearchFrom(start, name);
}



// Whether an element whose key matched is named name without regard to case (the key
// holds the length and the first and last letters).
inline bool NameIs(const xml_detail::IndexedElement& e, std::string_view name) {
  const size_t len = name.size();
  if (e.nameLen != len) return false;
  const char* s = e.name;
  // Names are mostly written as they are asked for.
  if (SameBytes(s, name.data(), len)) return true;
  size_t k = 1;
  while (k < len && (s[k] == name[k] || Fold(s[k]) == Fold(name[k]))) ++k;
  return k >= len;
}



// The first element of [from, to) whose name matches without regard to case, in document
// order; -1 when none. The elements' keys are compared four at a time; a key that matches
// is checked letter by letter.
inline long ScanNoCase(const std::vector<xml_detail::IndexedElement>& e,
                const std::vector<xml_detail::NameKeyWord>& keys,
                size_t from, size_t to, std::string_view name) {
  static_assert(sizeof(xml_detail::NameKeyWord) == sizeof(uint32_t));  // read four at a time
  if (name.empty()) return -1;
  const size_t len = name.size();
  const uint32_t key = NameKey(name.data(), len);
  auto matches = [&](size_t i) { return NameIs(e[i], name); };
  size_t i = from;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi32(static_cast<int>(key));
  for (; i + 4 <= to; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys.data() + i));
    unsigned hits = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, want))));
    while (hits != 0) {
      const size_t at = i + static_cast<size_t>(std::countr_zero(hits));
      if (matches(at)) return static_cast<long>(at);
      hits &= hits - 1;
    }
  }
#endif
  for (; i < to; ++i)
    if (keys[i] == key && matches(i)) return static_cast<long>(i);
  return -1;
}


}  // namespace
