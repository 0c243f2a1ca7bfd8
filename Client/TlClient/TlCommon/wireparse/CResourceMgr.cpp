/*
 * Reads a language file into a tree of nodes and answers text lookups from it. Open parses into a
 * local tree without holding the lock and then moves it into place under the lock, so a lookup
 * sees either the old tree or the new one. Lookups search under the same lock and copy the text
 * found into a ring of strings owned by the calling thread. The pointer handed out therefore does
 * not lead into the tree and survives a later Open or Close.
 */
#include "wireparse/CResourceMgr.h"

#include <fstream>
#include <iterator>

#include <platform/Text.h>

namespace {

// These tests are plain ASCII comparisons, independent of the locale; bytes of a multi-byte UTF-8
// character are neither blanks nor name characters.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool NameChar(char c) { return Alnum(c) || c == '_'; }

// Trims and turns every inner run of white space into one blank.
std::string Collapse(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (Blank(c)) {
      gap = true;
      continue;
    }
    // The blank is written only once another character follows and something stands before it,
    // which trims both ends: "  a \n b " gives "a b".
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// The element name at the first ASCII letter or digit; pos moves past it.
std::string ReadName(std::string_view s, size_t& pos) {
  while (pos < s.size() && !Alnum(s[pos])) ++pos;
  // An underscore cannot start a name but may continue one: "_a_b" gives "a_b".
  size_t start = pos;
  while (pos < s.size() && NameChar(s[pos])) ++pos;
  return std::string(s.substr(start, pos - start));
}

}  // namespace

CResourceMgr& CResourceMgr::GetInstance() {
  static CResourceMgr instance;
  return instance;
}

bool CResourceMgr::ParseText(std::string_view text, Node& root) {
  // The open elements, from the root to the innermost. The pointers stay valid although children
  // is a vector, because add appends only to the innermost element, and none of that element's
  // children is on the path.
  std::vector<Node*> path = {&root};
  size_t i = 0;
  const size_t n = text.size();
  auto add = [&](Node node) -> Node* {
    path.back()->children.push_back(std::move(node));
    return &path.back()->children.back();
  };
  while (true) {
    while (i < n && Blank(text[i])) ++i;
    // Elements still open at the end of the text are accepted.
    if (i >= n) return true;
    if (text[i] != '<') {
      size_t lt = text.find('<', i);
      if (lt == std::string_view::npos) return true;  // trailing text is dropped
      add({Node::Text, {}, Collapse(text.substr(i, lt - i)), {}});
      i = lt;
      continue;
    }
    std::string_view rest = text.substr(i);
    std::string_view close;
    if (rest.substr(0, 2) == "<?") close = "?>";
    else if (rest.substr(0, 4) == "<!--") close = "-->";
    else if (rest.substr(0, 2) == "<!") close = ">";
    if (!close.empty()) {
      // Searching behind the opener keeps "<!-->" from being closed by its own dashes.
      size_t from = close == "-->" ? 4 : 2;
      size_t end = rest.find(close, from);
      if (end == std::string_view::npos) return false;
      add({Node::Markup, {}, std::string(rest.substr(0, end + close.size())), {}});
      i += end + close.size();
      continue;
    }
    size_t gt = rest.find('>', 1);
    if (gt == std::string_view::npos) return false;
    std::string_view tag = Trim(rest.substr(1, gt - 1));
    i += gt + 1;
    if (!tag.empty() && tag.front() == '/') {
      size_t p = 1;
      std::string name = ReadName(tag, p);
      // The nearest open element of that name closes, with everything inside it.
      size_t k = path.size();
      while (k > 1 && !plat::EqualsNoCase(path[k - 1]->name, name)) --k;
      // path[0] is the root, which no end tag can close; k is 1 when no open element has the name,
      // and parsing stops there.
      if (k <= 1 || name.empty()) return false;
      // With root, a, b and c open, an end tag for a finds k = 2 and leaves only the root.
      path.resize(k - 1);
      continue;
    }
    size_t p = 0;
    std::string name = ReadName(tag, p);
    if (name.empty()) return false;
    Node element{Node::Element, name, {}, {}};
    while (p < tag.size()) {
      while (p < tag.size() && !NameChar(tag[p])) ++p;
      size_t start = p;
      while (p < tag.size() && (NameChar(tag[p]) || tag[p] == '-' || tag[p] == ':')) ++p;
      if (start == p) break;
      std::string attrName(tag.substr(start, p - start));
      while (p < tag.size() && Blank(tag[p])) ++p;
      std::string value;
      if (p < tag.size() && tag[p] == '=') {
        ++p;
        while (p < tag.size() && Blank(tag[p])) ++p;
        if (p < tag.size() && (tag[p] == '"' || tag[p] == '\'')) {
          char q = tag[p++];
          size_t end = tag.find(q, p);
          // A quote that is not closed takes the rest of the tag as its value.
          if (end == std::string_view::npos) end = tag.size();
          value = Collapse(tag.substr(p, end - p));
          p = end < tag.size() ? end + 1 : end;
        } else {
          size_t vs = p;
          while (p < tag.size() && Alnum(tag[p])) ++p;
          value = std::string(tag.substr(vs, p - vs));
        }
      }
      // Attributes are kept among the children, but Find follows elements only, so a key does not
      // match an attribute name.
      element.children.push_back({Node::Attribute, std::move(attrName), std::move(value), {}});
    }
    bool empty = tag.back() == '/' || plat::EqualsNoCase(tag, "br") || plat::EqualsNoCase(tag, "hr");
    Node* added = add(std::move(element));
    // An empty element is not put on the path, so what follows it becomes its sibling.
    if (!empty) {
      // The root takes one place, so 255 elements can be open below it. Destroying nested nodes
      // recurses, so this limit also bounds the use of the stack.
      if (path.size() >= kMaxDepth) return false;  // a hostile file nests without end
      path.push_back(added);
    }
  }
}

const CResourceMgr::Node* CResourceMgr::Find(const Node& start, std::string_view name) {
  // Depth first in document order, the start itself first; only elements are visited.
  std::vector<const Node*> stack = {&start};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    if (plat::EqualsNoCase(node->name, name)) return node;
    // Pushed in reverse, so that the first child is popped first and document order holds.
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
      if (it->kind == Node::Element) stack.push_back(&*it);
  }
  return nullptr;
}

// Takes the first direct text only: for an element holding "a<br>b" the result is "a".
const std::string* CResourceMgr::TextOf(const Node& element) {
  for (const Node& c : element.children)
    if (c.kind == Node::Text) return &c.value;
  return nullptr;
}

int CResourceMgr::Open(std::string_view path) {
  // An early return of 0 leaves the tree and language of an earlier Open in use.
  if (path.empty()) return 0;
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return 0;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size < 0 || static_cast<size_t>(size) > kMaxFileBytes) return 0;
  in.seekg(0);
  std::string raw(static_cast<size_t>(size), '\0');
  in.read(raw.data(), size);
  // Keeps only what was really read, in case the read delivered less than the size asked for.
  raw.resize(static_cast<size_t>(in.gcount()));
  // Line ends as a text-mode read gives them.
  std::string text;
  text.reserve(raw.size());
  for (size_t k = 0; k < raw.size(); ++k)
    if (!(raw[k] == '\r' && k + 1 < raw.size() && raw[k + 1] == '\n')) text += raw[k];

  Node root{Node::Element, "root", {}, {}};
  bool ok = ParseText(text, root);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_root = std::move(root);
  m_open = true;
  // The language is replaced only after a parse that reached the end; otherwise the former one
  // stays, although the new tree is in use.
  if (ok) {
    const Node* lang = Find(m_root, "Language");
    const std::string* t = lang ? TextOf(*lang) : nullptr;
    m_language = t ? plat::TruncateUtf16Units(*t, 31) : std::string();
  }
  return 1;
}

int CResourceMgr::Close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_root = Node{};
  m_open = false;
  return 1;
}

std::string CResourceMgr::GetLanguage() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_language;
}

// Called with m_mutex held, because text may be a view into m_root; the copy has to be made before
// another thread can replace the tree.
const char* CResourceMgr::Hand(std::string_view text) {
  // One ring per calling thread: another thread's calls never reuse a buffer that
  // this thread still reads.
  thread_local std::array<std::string, kRingSize> ring;
  thread_local size_t pos = 0;
  std::string& slot = ring[pos];
  pos = (pos + 1) % kRingSize;
  slot = plat::TruncateUtf16Units(text, kTextUnits);
  return slot.c_str();
}

const char* CResourceMgr::GetString(std::string_view key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Before Open and after Close the search is skipped, and the caller gets "NULL" as for a missing
  // key.
  const Node* e = (m_open && key.size() <= kKeyBytes) ? Find(m_root, key) : nullptr;
  const std::string* t = e ? TextOf(*e) : nullptr;
  return Hand(t ? std::string_view(*t) : std::string_view("NULL"));
}

const char* CResourceMgr::GetMenuStringW(std::string_view section, std::string_view key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const Node* s = (m_open && section.size() <= kKeyBytes && key.size() <= kKeyBytes) ? Find(m_root, section) : nullptr;
  // The search begins with the section itself, so a key equal to the section's name finds the
  // section and not an element inside it.
  const Node* e = s ? Find(*s, key) : nullptr;
  const std::string* t = e ? TextOf(*e) : nullptr;
  return Hand(t ? std::string_view(*t) : std::string_view("NULL"));
}
