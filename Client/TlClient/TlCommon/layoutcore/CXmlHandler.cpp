// CXmlHandler on pugixml. The engine stays in this file; callers see only XmlNode handles.
#include <layoutcore/CXmlHandler.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <pugixml.hpp>

#include <platform/DebugOut.h>
#include <platform/FileWrite.h>
#include <platform/Text.h>

namespace {

// Keep whitespace-only text so a saved file keeps its layout; it is hidden from reading.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_comments | pugi::parse_pi |
                                 pugi::parse_declaration | pugi::parse_doctype |
                                 pugi::parse_ws_pcdata;
constexpr unsigned kPrintFlags = pugi::format_raw;
// Name of the hidden element that holds created nodes until they are placed; no parsed or
// created name can start with a control character.
constexpr char kParkingName[] = "\x01parking";
// Top-level nodes are written one per line, as the classic DOM saved them.
constexpr char kTopLevelBreak[] = "\r\n";
// Up to this many elements the index is looked through rather than hashed.
constexpr size_t kLinearIndex = 32;
// Documents shorter than this many bytes get no index.
constexpr size_t kIndexFromBytes = 4096;

pugi::xml_node P(XmlNode n) { return pugi::xml_node(n.Raw()); }

// Whether a node or attribute handle holds anything, read from the handle itself: the
// handles are one pointer each, and asking the library costs a call per step of a walk.
template <class Handle>
bool Present(const Handle& h) {
  static_assert(sizeof(Handle) == sizeof(void*) && std::is_trivially_copyable_v<Handle>);
  void* p;
  std::memcpy(&p, &h, sizeof p);
  return p != nullptr;
}
XmlNode W(pugi::xml_node n) { return XmlNode::FromRaw(n.internal_object()); }

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool AllSpace(const char* s) {
  for (; *s; ++s)
    if (!IsXmlSpace(*s)) return false;
  return true;
}

bool IsParking(pugi::xml_node n) {
  return n.type() == pugi::node_element && n.name()[0] == kParkingName[0];
}

// Whitespace-only text and the parking element are not part of the visible document.
bool Hidden(pugi::xml_node n) {
  switch (n.type()) {
    case pugi::node_pcdata:
      return AllSpace(n.value());
    case pugi::node_element:
      return n.name()[0] == kParkingName[0];
    default:
      return false;
  }
}

// Counts changes to the tree made where the document's own wrapper cannot see them (a
// value written over an element's children, a node of one wrapper's document placed by
// another wrapper); an element index built before such a change is no longer trusted.
std::atomic<uint64_t> g_treeEpoch{0};
void TreeChangedElsewhere() { g_treeEpoch.fetch_add(1, std::memory_order_relaxed); }

// ASCII case folding, as names are compared throughout.
inline char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
// A NUL-terminated name against a counted one, without measuring the first.
[[gnu::always_inline]] inline bool SameNoCaseZ(const char* a, std::string_view b) {
  for (size_t i = 0; i < b.size(); ++i)
    if (a[i] == '\0' || Fold(a[i]) != Fold(b[i])) return false;
  return a[b.size()] == '\0';
}
[[gnu::always_inline]] inline bool SameZ(const char* a, std::string_view b) {
  for (size_t i = 0; i < b.size(); ++i)
    if (a[i] == '\0' || a[i] != b[i]) return false;
  return a[b.size()] == '\0';
}

pugi::xml_node VisibleFrom(pugi::xml_node n) {
  while (Present(n) && Hidden(n)) n = n.next_sibling();
  return n;
}
pugi::xml_node VisFirst(pugi::xml_node n) { return VisibleFrom(n.first_child()); }
pugi::xml_node VisNext(pugi::xml_node n) { return VisibleFrom(n.next_sibling()); }

bool InsideParking(pugi::xml_node n) {
  for (; n; n = n.parent())
    if (IsParking(n)) return true;
  return false;
}

// Names of elements and attributes we create: no empty name, no markup, blank or control
// character (the document could not be read back otherwise).
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == ' ' || c == '<' || c == '>' || c == '&' || c == '"' || c == '\'' ||
        c == '=' || c == '/' || c == '?' || c == '!' || c == 0x7f)
      return false;
  }
  unsigned char first = static_cast<unsigned char>(name[0]);
  return !(first == '-' || first == '.' || (first >= '0' && first <= '9'));
}

// A plain element name as an XPath step: letters, digits, '-', '_', '.' and non-ASCII,
// not starting with a digit, '-' or '.'.
constexpr auto kNameChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c >= 0x80;
  return t;
}();
bool IsBareName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!kNameChars[c]) return false;
  unsigned char first = static_cast<unsigned char>(s[0]);
  return !((first >= '0' && first <= '9') || first == '-' || first == '.');
}

std::string DeclarationValue(pugi::xml_node n) {
  std::string out;
  for (pugi::xml_attribute a : n.attributes()) {
    if (!out.empty()) out += ' ';
    out += a.name();
    out += "=\"";
    out += a.value();
    out += '"';
  }
  return out;
}

std::optional<std::string> NodeValue(pugi::xml_node n) {
  switch (n.type()) {
    case pugi::node_pcdata:
    case pugi::node_cdata:
    case pugi::node_comment:
    case pugi::node_pi:
      return std::string(n.value());
    case pugi::node_declaration:
      return DeclarationValue(n);
    default:
      return std::nullopt;
  }
}

bool Deliver(std::string_view value, std::string& out, size_t capacity) {
  if (capacity == 0) return false;
  // A text of fewer bytes than the capacity has fewer UTF-16 units too.
  if (capacity == CXmlHandler::kNoLimit || value.size() < capacity) {
    // Appending to an emptied text is a plain copy; assigning checks for overlap first.
    out.clear();
    out.append(value);
  } else
    out = plat::TruncateUtf16Units(value, capacity - 1);
  return true;
}

// NodeValue straight into the caller's text, without a copy in between.
bool DeliverValue(pugi::xml_node n, std::string& out, size_t capacity) {
  switch (n.type()) {
    case pugi::node_pcdata:
    case pugi::node_cdata:
    case pugi::node_comment:
    case pugi::node_pi:
      return Deliver(n.value(), out, capacity);
    case pugi::node_declaration:
      return Deliver(DeclarationValue(n), out, capacity);
    default:
      return false;
  }
}

// Text, processing instructions, comments and documents are never searched into.
bool NotSearched(pugi::xml_node n) {
  switch (n.type()) {
    case pugi::node_pcdata:
    case pugi::node_pi:
    case pugi::node_declaration:
    case pugi::node_comment:
    case pugi::node_document:
    case pugi::node_null:
      return true;
    default:
      return false;
  }
}

bool NameMatches(pugi::xml_node n, std::string_view name) {
  if (n.type() != pugi::node_element) return false;
  return SameNoCaseZ(n.name(), name);
}

// Pre-order, depth first, the start node first. Written as a loop so a deeply nested
// document cannot exhaust the stack.
pugi::xml_node SearchFrom(pugi::xml_node start, std::string_view name) {
  if (!start || NotSearched(start)) return {};
  pugi::xml_node cur = start;
  while (cur) {
    if (NameMatches(cur, name)) return cur;
    pugi::xml_node next;
    if (cur.type() == pugi::node_element) {
      next = VisFirst(cur);
      while (next && NotSearched(next)) next = VisNext(next);
    }
    if (!next) {
      // Up until a node with a further searchable sibling, never above the start.
      pugi::xml_node up = cur;
      while (up && up != start) {
        next = VisNext(up);
        while (next && NotSearched(next)) next = VisNext(next);
        if (next) break;
        up = up.parent();
      }
      if (!next) return {};
    }
    cur = next;
  }
  return {};
}

// A CDATA section cannot hold its own end marker; such a value is refused, not split.
bool FitsCData(std::string_view text) { return text.find("]]>") == std::string_view::npos; }

bool SetTypedValue(pugi::xml_node n, const std::string& text) {
  switch (n.type()) {
    case pugi::node_cdata:
      return FitsCData(text) && n.set_value(text.c_str());
    case pugi::node_pcdata:
    case pugi::node_comment:
    case pugi::node_pi:
      return n.set_value(text.c_str());
    case pugi::node_element: {
      bool elementGone = false;
      while (pugi::xml_node c = n.first_child()) {
        elementGone = elementGone || c.type() == pugi::node_element;
        n.remove_child(c);
      }
      if (elementGone) TreeChangedElsewhere();
      if (text.empty()) return true;
      pugi::xml_node t = n.append_child(pugi::node_pcdata);
      return t && t.set_value(text.c_str());
    }
    default:
      return false;
  }
}

// The encoding named by the document's declaration (or an "xml" processing instruction).
bool DeclaresUtf16(pugi::xml_node doc) {
  pugi::xml_node first = VisFirst(doc);
  std::string enc;
  if (first.type() == pugi::node_declaration) {
    enc = first.attribute("encoding").value();
  } else if (first.type() == pugi::node_pi && plat::EqualsNoCase(first.name(), "xml")) {
    std::string v = first.value();
    size_t at = v.find("encoding");
    if (at != std::string::npos) {
      size_t q = v.find_first_of("'\"", at);
      if (q != std::string::npos) {
        size_t e = v.find(v[q], q + 1);
        if (e != std::string::npos) enc = v.substr(q + 1, e - q - 1);
      }
    }
  }
  return plat::EqualsNoCase(enc, "utf-16") || plat::EqualsNoCase(enc, "ucs-2") ||
         plat::EqualsNoCase(enc, "unicode");
}

std::string SerializeUtf8(pugi::xml_node doc) {
  std::ostringstream out;
  for (pugi::xml_node n = VisFirst(doc); n; n = VisNext(n)) {
    n.print(out, "", kPrintFlags, pugi::encoding_utf8);
    out << kTopLevelBreak;
  }
  return out.str();
}

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The XML declaration as the grammar has it: version "1." and digits, then optionally an
// encoding name (a letter, then letters, digits, '.', '_' or '-'), then optionally
// standalone "yes" or "no", in that order and nothing else.
bool GoodDeclaration(pugi::xml_node n) {
  pugi::xml_attribute a = n.first_attribute();
  if (!a || std::strcmp(a.name(), "version") != 0) return false;
  std::string_view v = a.value();
  if (v.size() < 3 || v.substr(0, 2) != "1.") return false;
  for (char c : v.substr(2))
    if (!IsAsciiDigit(c)) return false;
  a = a.next_attribute();
  if (a && std::strcmp(a.name(), "encoding") == 0) {
    std::string_view e = a.value();
    if (e.empty() || !IsAsciiAlpha(e[0])) return false;
    for (char c : e)
      if (!(IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '.' || c == '_' || c == '-')) return false;
    a = a.next_attribute();
  }
  if (a && std::strcmp(a.name(), "standalone") == 0) {
    std::string_view sa = a.value();
    if (sa != "yes" && sa != "no") return false;
    a = a.next_attribute();
  }
  return !a;
}

// What the classic parser refused and pugixml lets through, outside the root: a document
// type declaration (no entity is ever expanded), a malformed XML declaration (it would not
// read back once written), several root elements, text outside the root.
const char* TopLevelRefusal(const pugi::xml_document& doc) {
  int elements = 0;
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    switch (n.type()) {
      case pugi::node_doctype:
        return "document type declarations are not accepted";
      case pugi::node_declaration:
        if (!GoodDeclaration(n)) return "malformed XML declaration";
        break;
      case pugi::node_element:
        ++elements;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        if (!AllSpace(n.value())) return "text outside the root element";
        break;
      default:
        break;
    }
  }
  if (elements != 1) return elements ? "more than one root element" : "no root element";
  return nullptr;
}

// UTF-16LE units to UTF-8 as the engine's own conversion writes them (a surrogate without
// its partner is left out), into a buffer the engine can take over, with a terminating zero
// counted in the length as the engine counts it. Runs of ASCII go sixteen units at a time.
// Null when the buffer cannot be had.
inline uint16_t UnitAt(const uint8_t* p, size_t i) {
  return static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
}
char* Utf16LeToUtf8(const uint8_t* data, size_t units, size_t& outLen) {
  // The ASCII lead, which is usually all of it.
  size_t ascii = 0;
#if defined(__SSE2__)
  const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
  const __m128i zero = _mm_setzero_si128();
  for (; ascii + 16 <= units; ascii += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * ascii));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * ascii + 16));
    const __m128i h = _mm_and_si128(_mm_or_si128(a, b), high);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(h, zero)) != 0xFFFF) break;
  }
#endif
  while (ascii < units && UnitAt(data, ascii) < 0x80) ++ascii;
  // The exact length of the rest, as the conversion below writes it.
  size_t bytes = ascii;
  for (size_t i = ascii; i < units;) {
    const unsigned u = UnitAt(data, i);
    if (u < 0x80) {
      bytes += 1;
    } else if (u < 0x800) {
      bytes += 2;
    } else if (u < 0xD800 || u >= 0xE000) {
      bytes += 3;
    } else if (u < 0xDC00 && i + 1 < units && UnitAt(data, i + 1) - 0xDC00u < 0x400) {
      bytes += 4;
      ++i;
    }
    ++i;
  }
  char* out = static_cast<char*>(pugi::get_memory_allocation_function()(bytes + 1));
  if (!out) return nullptr;
  size_t o = 0;
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= ascii; i += 16, o += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_packus_epi16(a, b));
  }
#endif
  for (; i < ascii; ++i) out[o++] = static_cast<char>(data[2 * i]);
  auto put = [&](unsigned b) { out[o++] = static_cast<char>(b); };
  while (i < units) {
    const unsigned u = UnitAt(data, i++);
    if (u < 0x80) {
      put(u);
    } else if (u < 0x800) {
      put(0xC0 | (u >> 6));
      put(0x80 | (u & 0x3F));
    } else if (u < 0xD800 || u >= 0xE000) {
      put(0xE0 | (u >> 12));
      put(0x80 | ((u >> 6) & 0x3F));
      put(0x80 | (u & 0x3F));
    } else if (u < 0xDC00 && i < units && UnitAt(data, i) - 0xDC00u < 0x400) {
      const unsigned c = 0x10000 + ((u & 0x3FF) << 10) + (UnitAt(data, i++) & 0x3FF);
      put(0xF0 | (c >> 18));
      put(0x80 | ((c >> 12) & 0x3F));
      put(0x80 | ((c >> 6) & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  out[o] = '\0';
  outLen = o + 1;
  return out;
}

size_t SlotOf(const void* raw, size_t mask) {
  uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(raw) >> 4);
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 32) & mask;
}

bool ReplaceFile(const std::string& path, const std::string& data) {
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  struct stat st {};
  mode_t mode = 0644;
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  bool ok = ::fchmod(fd, mode) == 0 && plat::WriteAll(fd, data) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmpl.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return false;
  }
  // The rename itself must reach the disk too.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  plat::SyncFolder(dir);
  return true;
}

std::string FormatNumber(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

// ---- XmlNode ----

XmlNodeType XmlNode::Type() const {
  switch (pugi::xml_node(m_node).type()) {
    case pugi::node_element:
      return XmlNodeType::Element;
    case pugi::node_pcdata:
      return XmlNodeType::Text;
    case pugi::node_cdata:
      return XmlNodeType::CData;
    case pugi::node_pi:
    case pugi::node_declaration:
      return XmlNodeType::ProcessingInstruction;
    case pugi::node_comment:
      return XmlNodeType::Comment;
    case pugi::node_document:
      return XmlNodeType::Document;
    case pugi::node_doctype:
      return XmlNodeType::DocumentType;
    default:
      return XmlNodeType::Null;
  }
}

std::string XmlNode::Name() const {
  pugi::xml_node n(m_node);
  switch (n.type()) {
    case pugi::node_element:
    case pugi::node_pi:
      return n.name();
    case pugi::node_declaration:
      return "xml";
    case pugi::node_pcdata:
      return "#text";
    case pugi::node_cdata:
      return "#cdata-section";
    case pugi::node_comment:
      return "#comment";
    case pugi::node_document:
      return "#document";
    default:
      return {};
  }
}

std::optional<std::string> XmlNode::Value() const { return NodeValue(pugi::xml_node(m_node)); }

bool XmlNode::IsElementNamed(std::string_view name) const {
  pugi::xml_node n(m_node);
  return n.type() == pugi::node_element && SameZ(n.name(), name);
}

XmlNode XmlNode::FirstChild() const { return W(VisFirst(pugi::xml_node(m_node))); }
XmlNode XmlNode::NextSibling() const { return W(VisNext(pugi::xml_node(m_node))); }
XmlNode XmlNode::Parent() const {
  pugi::xml_node p = pugi::xml_node(m_node).parent();
  return IsParking(p) ? XmlNode() : W(p);
}

// ---- XmlValue ----

XmlValue::XmlValue(int v) : m_text(std::to_string(v)) {}
XmlValue::XmlValue(long v) : m_text(std::to_string(v)) {}
XmlValue::XmlValue(long long v) : m_text(std::to_string(v)) {}
XmlValue::XmlValue(unsigned v) : m_text(std::to_string(v)) {}
XmlValue::XmlValue(unsigned long v) : m_text(std::to_string(v)) {}
XmlValue::XmlValue(float v) : m_text(FormatNumber("%.7G", v)) {}
XmlValue::XmlValue(double v) : m_text(FormatNumber("%.15G", v)) {}

// ---- CXmlHandler: lifetime and document ----

CXmlHandler::CXmlHandler() = default;
CXmlHandler::~CXmlHandler() = default;

HRESULT CXmlHandler::CreateDocument() {
  if (!m_doc) {
    m_doc = std::make_unique<pugi::xml_document>();
    m_parking = nullptr;
    DropIndex();
  }
  return S_OK;
}

HRESULT CXmlHandler::ReleaseDocument() {
  DropIndex();
  m_doc.reset();
  m_parking = nullptr;
  m_source.clear();
  return S_OK;
}

void CXmlHandler::DropIndex() {
  m_indexed = false;
  m_elements.clear();
  m_keys.clear();
  m_slots.clear();
  m_slotsMade.store(false, std::memory_order_relaxed);
}

bool CXmlHandler::IndexUsable() const {
  return m_indexed && m_indexEpoch == g_treeEpoch.load(std::memory_order_relaxed);
}

void CXmlHandler::Changed(XmlNode node) {
  if (!node) return;
  if (m_doc && P(node).root() == pugi::xml_node(*m_doc))
    DropIndex();
  else
    TreeChangedElsewhere();
}

namespace {

// What a name scan compares first: the length (up to 16 bits) and the first and last letters
// folded. Names of siblings often differ only at the end (PositionX, PositionY).
inline uint32_t NameKey(const char* s, size_t len) {
  if (len == 0) return 0;
  return static_cast<uint32_t>(std::min<size_t>(len, 0xFFFF)) |
         static_cast<uint32_t>(static_cast<unsigned char>(Fold(s[0]))) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(Fold(s[len - 1]))) << 24;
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
bool ProbeMirror() {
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
inline bool MirrorTextView(pugi::xml_node_struct* n, std::string_view& text) {
  using M = MirrorAccess;
  text = {};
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
const char* MirrorAttribute(pugi::xml_node_struct* n, std::string_view name) {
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

pugi::xml_node_struct* MirrorSearch(pugi::xml_node_struct* start, std::string_view name) {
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

void MirrorFindNodes(pugi::xml_node_struct* start, NameSet& set) {
  if (set.left == 0) return;
  MirrorWalk(
      start,
      [&](pugi::xml_node_struct* n, const char* nm) {
        set.Offer(n, nm);
        return set.left == 0;
      });
}

// The node search, over the library's records when they can be read directly.
pugi::xml_node SearchAny(pugi::xml_node start, std::string_view name) {
  if (!Present(start) || NotSearched(start)) return {};
  if (MirrorMatches()) return pugi::xml_node(MirrorSearch(start.internal_object(), name));
  return SearchFrom(start, name);
}

}  // namespace

const char* CXmlHandler::CheckAndIndex(bool index) {
  DropIndex();
  if (const char* why = TopLevelRefusal(*m_doc)) return why;
  const uint64_t epoch = g_treeEpoch.load(std::memory_order_relaxed);
  pugi::xml_node_struct* root = m_doc->document_element().internal_object();
  std::vector<std::string_view> names;
  const char* why = MirrorMatches()
                        ? WalkTree<MirrorAccess>(root, index, m_elements, m_keys, m_open, names)
                        : WalkTree<CallAccess>(root, index, m_elements, m_keys, m_open, names);
  if (why) {
    DropIndex();
    return why;
  }
  if (!index) return nullptr;

  m_indexEpoch = epoch;
  m_indexed = true;
  return nullptr;
}

void CXmlHandler::MakeSlots() const {
  std::lock_guard lock(m_slotsLock);
  if (m_slotsMade.load(std::memory_order_relaxed)) return;
  size_t slots = 16;
  while (slots < 2 * m_elements.size()) slots *= 2;
  m_slots.assign(slots, 0);
  const size_t mask = slots - 1;
  for (uint32_t i = 0; i < m_elements.size(); ++i) {
    size_t s = SlotOf(m_elements[i].raw, mask);
    while (m_slots[s] != 0) s = (s + 1) & mask;
    m_slots[s] = i + 1;
  }
  m_slotsMade.store(true, std::memory_order_release);
}

long CXmlHandler::IndexOf(pugi::xml_node_struct* raw) const {
  if (!raw) return -1;
  // A small document is looked through instead.
  if (m_elements.size() <= kLinearIndex) {
    for (size_t i = 0; i < m_elements.size(); ++i)
      if (m_elements[i].raw == raw) return static_cast<long>(i);
    return -1;
  }
  if (!m_slotsMade.load(std::memory_order_acquire)) MakeSlots();
  const size_t mask = m_slots.size() - 1;
  for (size_t s = SlotOf(raw, mask); m_slots[s] != 0; s = (s + 1) & mask) {
    const uint32_t at = m_slots[s] - 1;
    if (m_elements[at].raw == raw) return static_cast<long>(at);
  }
  return -1;
}

HRESULT CXmlHandler::LoadBuffer(const void* data, size_t bytes, int encoding, bool owned) {
  DropIndex();
  m_doc->reset();
  m_parking = nullptr;
  const auto enc = static_cast<pugi::xml_encoding>(encoding);
  // An owned buffer is parsed where it lies and freed with the document.
  const unsigned flags = m_keepWhitespace ? kParseFlags : kParseFlags & ~pugi::parse_ws_pcdata;
  pugi::xml_parse_result r =
      owned ? m_doc->load_buffer_inplace_own(const_cast<void*>(data), bytes, flags, enc)
            : m_doc->load_buffer(data, bytes, flags, enc);
  // A short document is searched quickly enough as it is.
  const bool index = bytes >= kIndexFromBytes;
  if (r && index) {
    m_elements.reserve(std::min<size_t>(bytes / 32 + 4, size_t{1} << 16));
    m_keys.reserve(m_elements.capacity());
  }
  const char* why = r ? CheckAndIndex(index) : r.description();
  if (why) {
    TL_DBG("XML document refused at byte %lld: %s\n", static_cast<long long>(r.offset), why);
    DropIndex();
    m_doc->reset();
    return S_FALSE;
  }
  return S_OK;
}

HRESULT CXmlHandler::LoadFile(std::string_view path) {
  if (!m_doc || path.empty()) return E_FAIL;
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return E_INVALIDARG;
  // Read into a buffer the parser takes over, so the text is not copied once more.
  void* data = nullptr;
  size_t got = 0;
  FILE* f = S_ISREG(st.st_mode) ? std::fopen(p.c_str(), "rb") : nullptr;
  if (f) {
    // The size of the file opened: another program may have replaced the name since.
    if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      const size_t size = static_cast<size_t>(st.st_size);
      data = pugi::get_memory_allocation_function()(size);
      if (data) {
        got = std::fread(data, 1, size, f);
        if (std::ferror(f)) got = 0;
      }
    }
    std::fclose(f);
  }
  if (got == 0) {
    if (data) pugi::get_memory_deallocation_function()(data);
    DropIndex();
    m_doc->reset();
    m_parking = nullptr;
    TL_DBG("XML file [%s] cannot be read or is empty\n", p.c_str());
    return S_FALSE;
  }
  HRESULT hr = LoadBuffer(data, got, pugi::encoding_auto, true);
  if (hr == S_OK) m_source = std::move(p);
  return hr;
}

HRESULT CXmlHandler::LoadXml(std::string_view text) {
  if (!m_doc) return E_FAIL;
  // The text ends at its first NUL, as a C string would.
  text = text.substr(0, text.find('\0'));
  if (text.empty()) return E_FAIL;
  return LoadBuffer(text.data(), text.size(), pugi::encoding_utf8, false);
}

HRESULT CXmlHandler::LoadXml(std::u16string_view text) {
  if (!m_doc) return E_FAIL;
  text = text.substr(0, text.find(u'\0'));
  if (!text.empty() && text.front() == u'\xFEFF') text.remove_prefix(1);
  if (text.empty()) return E_FAIL;
  if constexpr (std::endian::native == std::endian::little)
    return LoadUtf16Le(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return LoadBuffer(text.data(), text.size() * sizeof(char16_t), pugi::encoding_utf16, false);
}

HRESULT CXmlHandler::LoadXmlUtf16Le(const uint8_t* data, size_t byteLen) {
  if (!m_doc || !data) return E_FAIL;
  byteLen &= ~size_t{1};
  if (byteLen >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    data += 2;
    byteLen -= 2;
  }
  // The text ends at its first zero unit; looked for sixteen units at a time, then eight,
  // then four.
  size_t end = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; end + 32 <= byteLen; end += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + end));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + end + 16));
    const __m128i z = _mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    if (_mm_movemask_epi8(z) != 0) break;
  }
  for (; end + 16 <= byteLen; end += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + end));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(v, zero)) != 0) break;
  }
#endif
  constexpr uint64_t kLow = 0x0001000100010001ull, kHigh = 0x8000800080008000ull;
  for (; end + 8 <= byteLen; end += 8) {
    uint64_t v;
    std::memcpy(&v, data + end, sizeof v);
    if ((v - kLow) & ~v & kHigh) break;
  }
  while (end < byteLen && (data[end] | data[end + 1])) end += 2;
  if (end == 0) return E_FAIL;
  return LoadUtf16Le(data, end / 2);
}

HRESULT CXmlHandler::LoadUtf16Le(const uint8_t* data, size_t units) {
  // Converted here rather than by the engine: the usual ASCII text narrows sixteen units at
  // a time, and the engine parses the result where it lies.
  size_t len = 0;
  char* text = Utf16LeToUtf8(data, units, len);
  if (!text) {
    DropIndex();
    m_doc->reset();
    m_parking = nullptr;
    TL_DBG("no memory for an XML text of %zu units\n", units);
    return S_FALSE;
  }
  return LoadBuffer(text, len, pugi::encoding_utf8, true);
}

HRESULT CXmlHandler::GetXml(std::string& out) const {
  out.clear();
  if (!m_doc) return S_FALSE;
  out = SerializeUtf8(*m_doc);
  return S_OK;
}

HRESULT CXmlHandler::Save(std::string_view path) const {
  if (!m_doc) return S_FALSE;
  if (path.empty()) return E_FAIL;
  std::string text = SerializeUtf8(*m_doc);
  if (DeclaresUtf16(*m_doc)) {
    std::vector<uint8_t> wide = plat::Utf8ToUtf16Le(text);
    text.assign("\xFF\xFE");
    text.append(reinterpret_cast<const char*>(wide.data()), wide.size());
  }
  if (!ReplaceFile(std::string(path), text)) {
    TL_DBG("cannot write XML file [%.*s]: %s\n", static_cast<int>(path.size()), path.data(),
           std::strerror(errno));
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CXmlHandler::GetDocumentElement(XmlNode& element) const {
  element = {};
  if (!m_doc) return E_FAIL;
  for (pugi::xml_node n = VisFirst(*m_doc); n; n = VisNext(n)) {
    if (n.type() == pugi::node_element) {
      element = W(n);
      return S_OK;
    }
  }
  return S_FALSE;
}

namespace {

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

}  // namespace

bool xml_detail::IndexedElement::SameLengthNoCase(std::string_view n) const { return NameIs(*this, n); }

namespace {

// The first element of [from, to) whose name matches without regard to case, in document
// order; -1 when none. The elements' keys are compared four at a time; a key that matches
// is checked letter by letter.
long ScanNoCase(const std::vector<xml_detail::IndexedElement>& e,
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

// ---- Reading ----

HRESULT CXmlHandler::GetNodeName(XmlNode node, std::string& name) {
  name.clear();
  if (!node) return E_POINTER;
  name = node.Name();
  return S_OK;
}

bool CXmlHandler::GetNodeText(XmlNode node, std::string& text, size_t capacity) {
  text.clear();
  if (!node) return false;
  // The first visible child, asking its kind and value once each.
  for (pugi::xml_node c = P(node).first_child(); Present(c); c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_pcdata: {
        const char* v = c.value();
        if (AllSpace(v)) continue;
        return Deliver(v, text, capacity);
      }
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

namespace {
// GetNodeText as a view; the kinds whose value is built (never found inside an element)
// give none.
bool NodeTextView(pugi::xml_node n, std::string_view& text) {
  text = {};
  if (!Present(n)) return false;
  for (pugi::xml_node c = n.first_child(); Present(c); c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_pcdata: {
        const char* v = c.value();
        if (AllSpace(v)) continue;
        text = v;
        return true;
      }
      case pugi::node_cdata:
      case pugi::node_comment:
      case pugi::node_pi:
        text = c.value();
        return true;
      case pugi::node_element:
        if (IsParking(c)) continue;
        return false;
      default:
        return false;
    }
  }
  return false;
}
}  // namespace

void CXmlHandler::ForEachChildViewOf(XmlNode node, std::string_view attrName,
                                     bool (*visit)(void*, const XmlChildView&), void* context) {
  pugi::xml_node n = P(node);
  if (!Present(n)) return;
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
    if (hit == -1) return false;
  }
  return NodeTextView(P(FindNode(node, childName)), text);
}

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
    size_t next = 0;
    for (M::Attr a = M::FirstAttr(node.Raw()); a && hits < names.size(); a = M::NextAttr(a)) {
      // Measured once, the name is then compared with the names of its length only.
      const char* an = M::AttrName(a);
      size_t len = 0;
      while (an[len] != '\0') ++len;
      // Attributes are mostly written in the order they are asked for: the name after the
      // last one found is tried first.
      auto take = [&](size_t i) {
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

bool CXmlHandler::GetElementText(std::string_view parentName, std::string_view childName,
                                 std::string& text, size_t capacity) const {
  text.clear();
  if (m_doc && IndexUsable()) {
    const long parent = ScanNoCase(m_elements, m_keys, 0, m_elements.size(), parentName);
    if (parent < 0) return false;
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

bool CXmlHandler::GetElementAttribute(std::string_view elementName, std::string_view attrName,
                                      std::string& value, size_t capacity) const {
  value.clear();
  if (m_doc && IndexUsable()) {
    const long hit = ScanNoCase(m_elements, m_keys, 0, m_elements.size(), elementName);
    return hit >= 0 && AttributeAt(hit, attrName, value, capacity);
  }
  return GetAttribute(DocumentSearch(elementName), attrName, value, capacity);
}

long CXmlHandler::IndexedAt(XmlNode node) const {
  if (!node || !IndexUsable()) return -1;
  pugi::xml_node_struct* raw = node.Raw();
  // Reads mostly ask about the element asked about last, its next sibling or its first
  // child; those are tried before the hash.
  const size_t n = m_elements.size();
  const uint32_t h = m_hint.load(std::memory_order_relaxed);
  if (h < n) {
    if (m_elements[h].raw == raw) return h;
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
  if (at >= 0) m_hint.store(static_cast<uint32_t>(at), std::memory_order_relaxed);
  return at;
}

bool CXmlHandler::AttributeAt(long at, std::string_view attrName, std::string& value,
                              size_t capacity) const {
  return GetAttribute(XmlNode::FromRaw(m_elements[static_cast<size_t>(at)].raw), attrName, value,
                      capacity);
}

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
  if (at < 0) return GetNodeText(node, text, capacity);
  return TextAt(at, text, capacity);
}

HRESULT CXmlHandler::SelectChildren(XmlNode node, std::string_view name, XmlNodeList& list,
                                    long& count) const {
  const long at = IndexedAt(node);
  if (at < 0 || !IsBareName(name)) return SelectNodes(node, name, list, count);
  list.clear();
  list.reserve(8);
  const size_t end = m_elements[static_cast<size_t>(at)].end;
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

// ---- Finding nodes and lists ----


long CXmlHandler::SearchIndexed(XmlNode start, std::string_view name) const {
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
  if (hit == -1) return {};
  return W(SearchAny(P(start), name));
}

void CXmlHandler::FindNodes(XmlNode start, std::span<const std::string_view> names,
                            XmlNode* found) const {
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
  constexpr uint8_t kNone = 0xFF, kSeveral = 0xFE;
  uint8_t only[64];
  std::memset(only, kNone, sizeof only);
  uint64_t wanted = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    found[i] = {};
    // An empty name finds nothing; no element's key is 0.
    keys[i] = NameKey(names[i].data(), names[i].size());
    if (keys[i] == 0) continue;
    ++left;
    const uint32_t b = bitOf(keys[i]);
    wanted |= uint64_t{1} << b;
    only[b] = only[b] == kNone ? static_cast<uint8_t>(i) : kSeveral;
  }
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
  for (pugi::xml_node n = VisFirst(*m_doc); n; n = VisNext(n))
    if (pugi::xml_node hit = SearchAny(n, name)) return W(hit);
  return {};
}

XmlNode CXmlHandler::FindNode(XmlNode start, std::string_view name) const {
  if (start) return Search(start, name);
  if (!m_doc) return {};
  // Without a start node the name is an XPath step from the document.
  XmlNodeList list;
  long count = 0;
  pugi::xml_node doc = *m_doc;
  if (SelectNodes(W(doc), name, list, count) != S_OK) return {};
  return list.front();
}

HRESULT CXmlHandler::GetNode(XmlNode start, std::string_view name, XmlNode& found) const {
  found = FindNode(start, name);
  return found ? S_OK : E_FAIL;
}

HRESULT CXmlHandler::FindChildElement(std::string_view parentName, std::string_view childName,
                                      XmlNode& found) const {
  found = {};
  XmlNode parent = DocumentSearch(parentName);
  if (!parent) return E_FAIL;
  found = Search(parent, childName);
  return found ? S_OK : E_FAIL;
}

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

HRESULT CXmlHandler::SelectNodes(XmlNode node, std::string_view pattern, XmlNodeList& list,
                                 long& count) {
  list.clear();
  count = 0;
  if (!node) return E_POINTER;
  if (IsBareName(pattern)) {
    // The common case, a child step by name, without compiling a query.
    if (MirrorMatches()) {
      using M = MirrorAccess;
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
    pugi::xpath_node_set hits = P(node).select_nodes(std::string(pattern).c_str());
    for (const pugi::xpath_node& h : hits) {
      pugi::xml_node n = h.node();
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
  pugi::xml_node first = VisFirst(n);
  return SetTypedValue(first ? first : n, value.Text());
}

bool CXmlHandler::SetNodeText(std::string_view text, XmlNode node) {
  return SetNodeValue(node, XmlValue(text));
}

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
  if (!a || AddAttributeNode(e, *a) != S_OK) {
    P(e).parent().remove_child(P(e));
    return {};
  }
  return e;
}

std::optional<XmlAttribute> CXmlHandler::CreateAttribute(std::string_view name,
                                                         const XmlValue& value) {
  if (!m_doc || !ValidName(name)) return std::nullopt;
  return XmlAttribute{std::string(name), value.Text()};
}

XmlNode CXmlHandler::CreateCDataSection(std::string_view text) {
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
  if (!ValidName(target) || data.find("?>") != std::string_view::npos) return {};
  XmlNode n = NewOrphan(pugi::node_pi, target);
  if (n) P(n).set_value(std::string(data).c_str());
  return n;
}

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
    default:
      return false;
  }
  DropIndex();
  return static_cast<bool>(m_doc->append_move(n));
}

HRESULT CXmlHandler::AddAttributeNode(XmlNode element, const XmlAttribute& attribute) {
  pugi::xml_node e = P(element);
  if (e.type() != pugi::node_element || !ValidName(attribute.name)) return E_FAIL;
  TreeChangedElsewhere();  // the index holds the attributes as loaded
  pugi::xml_attribute a = e.attribute(attribute.name.c_str());
  if (!a) a = e.append_attribute(attribute.name.c_str());
  return a && a.set_value(attribute.value.c_str()) ? S_OK : E_FAIL;
}
