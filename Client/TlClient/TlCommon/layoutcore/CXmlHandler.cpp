// CXmlHandler on pugixml: nodes, values, the document's lifetime, loading with its element
// index, and saving. The engine stays in these sources; callers see only XmlNode handles.
#include <layoutcore/CXmlHandler.h>

#include "CXmlHandlerIndex.h"

// ---- XmlNode ----

XmlNodeType XmlNode::Type() const {
  // An empty handle wraps a null pugixml node, whose type is node_null, so it falls to the default
  // and reports Null instead of failing.
  switch (pugi::xml_node(m_node).type()) {
    case pugi::node_element:
      return XmlNodeType::Element;
    case pugi::node_pcdata:
      return XmlNodeType::Text;
    case pugi::node_cdata:
      return XmlNodeType::CData;
    // pugixml gives the XML declaration a kind of its own, for which the DOM numbers have no
    // value, so it counts as a processing instruction and Name answers "xml" for it.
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
  // A node created but not yet placed hangs under the hidden parking node; answering null keeps
  // callers from climbing into it.
  return IsParking(p) ? XmlNode() : W(p);
}

// ---- XmlValue ----

XmlValue::XmlValue(int v) : m_text(std::to_string(v)) {}
XmlValue::XmlValue(long v) : m_text(std::to_string(v)) {}
XmlValue::XmlValue(long long v) : m_text(std::to_string(v)) {}
XmlValue::XmlValue(unsigned v) : m_text(std::to_string(v)) {}
XmlValue::XmlValue(unsigned long v) : m_text(std::to_string(v)) {}
// Seven digits are what a float can hold: 0.1f gives 0.1 here, while the fifteen digits used for a
// double would give 0.100000001490116.
XmlValue::XmlValue(float v) : m_text(FormatNumber("%.7G", v)) {}
XmlValue::XmlValue(double v) : m_text(FormatNumber("%.15G", v)) {}

// ---- CXmlHandler: lifetime and document ----

CXmlHandler::CXmlHandler() = default;
CXmlHandler::~CXmlHandler() = default;

// Must come before any load, as the loads return E_FAIL without a document. Calling it again keeps
// the present document and its contents.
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

// The index holds raw pointers into the tree, so it must go whenever nodes are freed or changed.
// The slots are cleared without m_slotsLock, so no other thread may be reading then.
void CXmlHandler::DropIndex() {
  m_indexed = false;
  m_elements.clear();
  m_keys.clear();
  m_slots.clear();
  m_slotsMade.store(false, std::memory_order_relaxed);
}

// The epoch is one number shared by all handlers: once it moves, an index built before counts as
// stale, whichever document was changed.
bool CXmlHandler::IndexUsable() const {
  return m_indexed && m_indexEpoch == g_treeEpoch.load(std::memory_order_relaxed);
}

void CXmlHandler::Changed(XmlNode node) {
  if (!node) return;
  // Only this handler's own index can be dropped here; a node under another root is reported
  // through the shared epoch instead.
  if (m_doc && P(node).root() == pugi::xml_node(*m_doc))
    DropIndex();
  else
    TreeChangedElsewhere();
}

const char* CXmlHandler::CheckAndIndex(bool index) {
  DropIndex();
  if (const char* why = TopLevelRefusal(*m_doc)) return why;
  // Read before the walk, so that a change counted meanwhile leaves the new index stale rather
  // than wrongly current.
  const uint64_t epoch = g_treeEpoch.load(std::memory_order_relaxed);
  pugi::xml_node_struct* root = m_doc->document_element().internal_object();
  std::vector<std::string_view> names;
  // The walk runs even when no index is wanted, because it can also return a reason to refuse the
  // document.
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

// Const readers may arrive here together, so the flag is checked again under the lock and only the
// first one builds the table.
void CXmlHandler::MakeSlots() const {
  std::lock_guard lock(m_slotsLock);
  if (m_slotsMade.load(std::memory_order_relaxed)) return;
  // A power of two lets the mask replace a division, and at least twice the element count keeps
  // half the slots empty, so every probe meets a zero and ends. For 100 elements the size doubles
  // from 16 to 256.
  size_t slots = 16;
  while (slots < 2 * m_elements.size()) slots *= 2;
  m_slots.assign(slots, 0);
  const size_t mask = slots - 1;
  for (uint32_t i = 0; i < m_elements.size(); ++i) {
    size_t s = SlotOf(m_elements[i].raw, mask);
    while (m_slots[s] != 0) s = (s + 1) & mask;
    // Stored as position plus one, since zero marks an empty slot.
    m_slots[s] = i + 1;
  }
  // Pairs with the acquire load in IndexOf: a reader that sees true also sees the filled slots.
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

// Needs m_doc to exist. The old content goes before parsing, so a failed load leaves an empty
// document, not the former one. An owned buffer must come from pugixml's allocator, which frees
// it.
HRESULT CXmlHandler::LoadBuffer(const void* data, size_t bytes, int encoding, bool owned) {
  DropIndex();
  m_doc->reset();
  m_parking = nullptr;
  const auto enc = static_cast<pugi::xml_encoding>(encoding);
  // An owned buffer is parsed where it lies and freed with the document.
  unsigned flags = m_keepWhitespace ? kParseFlags : kParseFlags & ~pugi::parse_ws_pcdata;
  if (m_textInElements) flags |= pugi::parse_embed_pcdata;
  pugi::xml_parse_result r =
      owned ? m_doc->load_buffer_inplace_own(const_cast<void*>(data), bytes, flags, enc)
            : m_doc->load_buffer(data, bytes, flags, enc);
  // A short document is searched quickly enough as it is.
  const bool index = bytes >= kIndexFromBytes;
  if (r && index) {
    // A guess of one element per 32 bytes, capped at 65536: 64000 bytes reserve 2004. It is only a
    // reservation, not a limit.
    m_elements.reserve(std::min<size_t>(bytes / 32 + 4, size_t{1} << 16));
    m_keys.reserve(m_elements.capacity());
  }
  const char* why = r ? CheckAndIndex(index) : r.description();
  if (why) {
    TL_DBG("XML document refused at byte %lld: %s\n", static_cast<long long>(r.offset), why);
    DropIndex();
    // After a parse error pugixml keeps the part it has read; this removes it.
    m_doc->reset();
    return S_FALSE;
  }
  return S_OK;
}

HRESULT CXmlHandler::LoadFile(std::string_view path) {
  if (!m_doc || path.empty()) return E_FAIL;
  std::string p(path);
  struct stat st {};
  // A missing file returns before anything is touched, so the current document survives; the later
  // failures empty it.
  if (::stat(p.c_str(), &st) != 0) return E_INVALIDARG;
  // Read into a buffer the parser takes over, so the text is not copied once more.
  void* data = nullptr;
  size_t got = 0;
  // Opening only regular files avoids blocking on something like a named pipe.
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
    // The parser has not taken the buffer over yet, so it is freed here; after LoadBuffer it must
    // not be.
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
  // On a little-endian machine the units in memory already are UTF-16LE bytes, so they can take
  // the faster path.
  if constexpr (std::endian::native == std::endian::little)
    return LoadUtf16Le(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return LoadBuffer(text.data(), text.size() * sizeof(char16_t), pugi::encoding_utf16, false);
}

HRESULT CXmlHandler::LoadXmlUtf16Le(const uint8_t* data, size_t byteLen) {
  if (!m_doc || !data) return E_FAIL;
  // An odd last byte cannot form a unit and is dropped: 7 bytes become 6.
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
    // Compared by whole units, not bytes: "A" followed by U+0100 is 41 00 00 01, with two zero
    // bytes side by side but no zero unit.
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
    // Nonzero exactly when one of the four units is zero: 0x0000 minus 1 borrows and sets the top
    // bit, while 0x0001 gives 0 and 0x8001 is masked out by ~v. The loop below then finds the
    // exact unit.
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
    // Empties the document just as a refused text does, so S_FALSE from a load means the same
    // state either way.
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
    // The little-endian byte-order mark, matching the converted bytes, lets LoadFile detect the
    // encoding when it reads the file back.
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
  // Walks the top level past the declaration and comments to the first element; S_FALSE means the
  // document has none.
  for (pugi::xml_node n = VisFirst(*m_doc); n; n = VisNext(n)) {
    if (n.type() == pugi::node_element) {
      element = W(n);
      return S_OK;
    }
  }
  return S_FALSE;
}

// Reached from NamedNoCase once length and first letter agree. That letter test ignores bit 0x20,
// so it also lets "@" (0x40) pass for "`" (0x60); this full comparison decides.
bool xml_detail::IndexedElement::SameLengthNoCase(std::string_view n) const { return NameIs(*this, n); }
