/*
 * Loads XML with pugixml and offers its elements as small handles that can be copied. A handle
 * pairs a raw node pointer with shared ownership of the document, which keeps the node's memory
 * alive. LdXMLReader loads a document and gives out the root handle; GetChild makes the further
 * ones from it.
 */
#include "LdXML.h"

#include <pugixml.hpp>

struct LdXMLElement::Doc {
  pugi::xml_document doc;
};

namespace {
pugi::xml_node Node(void* p) { return pugi::xml_node(static_cast<pugi::xml_node_struct*>(p)); }
}  // namespace

const std::vector<void*>& LdXMLElement::Children() const {
  // A null list means not yet built, while an empty one means no child elements. Copies made after
  // this point share the list.
  if (!children_) {
    auto list = std::make_shared<std::vector<void*>>();
    if (node_ != nullptr) {
      for (pugi::xml_node c = Node(node_).first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) list->push_back(c.internal_object());
    }
    children_ = std::move(list);
  }
  return *children_;
}

int LdXMLElement::GetChildCount() const { return static_cast<int>(Children().size()); }

LdXMLElement LdXMLElement::GetChild(int index) const {
  const std::vector<void*>& c = Children();
  if (index < 0 || static_cast<size_t>(index) >= c.size()) return {};
  // Passing doc_ on lets the child outlive its parent handle and the reader.
  return LdXMLElement(doc_, c[static_cast<size_t>(index)]);
}

std::string LdXMLElement::GetName() const { return node_ ? Node(node_).name() : std::string(); }

std::string LdXMLElement::GetVal() const { return node_ ? Node(node_).text().get() : std::string(); }

LdXMLReader::LdXMLReader() = default;
LdXMLReader::~LdXMLReader() = default;

namespace {
int Finish(const pugi::xml_parse_result& r, long* error) {
  if (error != nullptr) *error = r ? 0 : static_cast<long>(r.status);
  return r ? 1 : 0;
}
}  // namespace

int LdXMLReader::LoadXML(const std::filesystem::path& path, long* error) {
  auto doc = std::make_shared<LdXMLElement::Doc>();
  const pugi::xml_parse_result r = doc->doc.load_file(path.c_str());
  // A failed load also drops the document loaded before, though existing handles keep theirs
  // alive.
  doc_ = r ? std::move(doc) : nullptr;
  return Finish(r, error);
}

int LdXMLReader::LoadXML(const uint8_t* data, size_t size, long* error) {
  auto doc = std::make_shared<LdXMLElement::Doc>();
  // load_buffer works on its own copy, so the caller may release data afterwards.
  const pugi::xml_parse_result r = doc->doc.load_buffer(data, size);
  doc_ = r ? std::move(doc) : nullptr;
  return Finish(r, error);
}

LdXMLElement LdXMLReader::GetRootElement() const {
  if (!doc_) return {};
  pugi::xml_node root = doc_->doc.document_element();
  if (!root) return {};
  return LdXMLElement(doc_, root.internal_object());
}
