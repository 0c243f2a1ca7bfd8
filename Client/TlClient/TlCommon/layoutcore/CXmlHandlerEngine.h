#pragma once
// The XML wrapper's own helpers on the engine: handles, visibility, names, values and the
// node search over the tree. Shared by the wrapper's sources and, through the index
// header, the layout reader (never installed); file-local to each.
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

namespace xml_detail {
// Counts changes to the tree made where the document's own wrapper cannot see them (a
// value written over an element's children, a node of one wrapper's document placed by
// another wrapper); an element index built before such a change is no longer trusted.
inline std::atomic<uint64_t> g_treeEpoch{0};
}  // namespace xml_detail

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

inline pugi::xml_node P(XmlNode n) { return pugi::xml_node(n.Raw()); }

// Whether a node or attribute handle holds anything, read from the handle itself: the
// handles are one pointer each, and asking the library costs a call per step of a walk.
template <class Handle>
bool Present(const Handle& h) {
  static_assert(sizeof(Handle) == sizeof(void*) && std::is_trivially_copyable_v<Handle>);
  void* p;
  std::memcpy(&p, &h, sizeof p);
  return p != nullptr;
}
inline XmlNode W(pugi::xml_node n) { return XmlNode::FromRaw(n.internal_object()); }

inline bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// In line: every text read asks it, and most texts end the loop at their first letter.
[[gnu::always_inline]] inline bool AllSpace(const char* s) {
  for (; *s; ++s)
    if (!IsXmlSpace(*s)) return false;
  return true;
}

// The text an element keeps in itself when loaded with its text in it (ahead of its
// children); null for none or only whitespace, as a whitespace text node is passed over.
inline const char* OwnText(pugi::xml_node n) {
  if (n.type() != pugi::node_element) return nullptr;
  const char* v = n.value();
  return *v && !AllSpace(v) ? v : nullptr;
}

inline bool IsParking(pugi::xml_node n) {
  return n.type() == pugi::node_element && n.name()[0] == kParkingName[0];
}

// Whitespace-only text and the parking element are not part of the visible document.
inline bool Hidden(pugi::xml_node n) {
  switch (n.type()) {
    case pugi::node_pcdata:
      return AllSpace(n.value());
    case pugi::node_element:
      return n.name()[0] == kParkingName[0];
    default:
      return false;
  }
}

// One count for the whole program (see g_treeEpoch above).
using xml_detail::g_treeEpoch;
inline void TreeChangedElsewhere() { g_treeEpoch.fetch_add(1, std::memory_order_relaxed); }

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

inline pugi::xml_node VisibleFrom(pugi::xml_node n) {
  while (Present(n) && Hidden(n)) n = n.next_sibling();
  return n;
}
inline pugi::xml_node VisFirst(pugi::xml_node n) { return VisibleFrom(n.first_child()); }
inline pugi::xml_node VisNext(pugi::xml_node n) { return VisibleFrom(n.next_sibling()); }

inline bool InsideParking(pugi::xml_node n) {
  for (; n; n = n.parent())
    if (IsParking(n)) return true;
  return false;
}

// Names of elements and attributes we create: no empty name, no markup, blank or control
// character (the document could not be read back otherwise).
inline bool ValidName(std::string_view name) {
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
inline bool IsBareName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!kNameChars[c]) return false;
  unsigned char first = static_cast<unsigned char>(s[0]);
  return !((first >= '0' && first <= '9') || first == '-' || first == '.');
}

inline std::string DeclarationValue(pugi::xml_node n) {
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

inline std::optional<std::string> NodeValue(pugi::xml_node n) {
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

inline bool Deliver(std::string_view value, std::string& out, size_t capacity) {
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
inline bool DeliverValue(pugi::xml_node n, std::string& out, size_t capacity) {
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
inline bool NotSearched(pugi::xml_node n) {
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

inline bool NameMatches(pugi::xml_node n, std::string_view name) {
  if (n.type() != pugi::node_element) return false;
  return SameNoCaseZ(n.name(), name);
}

// Pre-order, depth first, the start node first. Written as a loop so a deeply nested
// document cannot exhaust the stack.
inline pugi::xml_node SearchFrom(pugi::xml_node start, std::string_view name) {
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
inline bool FitsCData(std::string_view text) { return text.find("]]>") == std::string_view::npos; }

inline bool SetTypedValue(pugi::xml_node n, const std::string& text) {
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
inline bool DeclaresUtf16(pugi::xml_node doc) {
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

inline std::string SerializeUtf8(pugi::xml_node doc) {
  std::ostringstream out;
  for (pugi::xml_node n = VisFirst(doc); n; n = VisNext(n)) {
    n.print(out, "", kPrintFlags, pugi::encoding_utf8);
    out << kTopLevelBreak;
  }
  return out.str();
}

inline bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The XML declaration as the grammar has it: version "1." and digits, then optionally an
// encoding name (a letter, then letters, digits, '.', '_' or '-'), then optionally
// standalone "yes" or "no", in that order and nothing else.
inline bool GoodDeclaration(pugi::xml_node n) {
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
inline const char* TopLevelRefusal(const pugi::xml_document& doc) {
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
inline char* Utf16LeToUtf8(const uint8_t* data, size_t units, size_t& outLen) {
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

inline size_t SlotOf(const void* raw, size_t mask) {
  uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(raw) >> 4);
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 32) & mask;
}

inline bool ReplaceFile(const std::string& path, const std::string& data) {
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

inline std::string FormatNumber(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}


// GetNodeText as a view; the kinds whose value is built (never found inside an element)
// give none.
inline bool NodeTextView(pugi::xml_node n, std::string_view& text) {
  text = {};
  if (!Present(n)) return false;
  if (const char* own = OwnText(n)) {
    text = own;
    return true;
  }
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
