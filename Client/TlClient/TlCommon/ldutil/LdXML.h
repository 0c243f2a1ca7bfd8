#pragma once
// The maker's XML reader: a document loaded from a file or a buffer, walked element by
// element. Element handles stay valid as long as any handle of the same document lives.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

class LdXMLElement {
 public:
  LdXMLElement() = default;

  // Child elements only (text, comments and instructions are not counted), in document order.
  int GetChildCount() const;
  // The child at index; an empty element when out of range.
  LdXMLElement GetChild(int index) const;
  std::string GetName() const;
  // The element's own text (its first text or CDATA child).
  std::string GetVal() const;
  bool IsValid() const { return node_ != nullptr; }

 private:
  friend class LdXMLReader;
  struct Doc;
  LdXMLElement(std::shared_ptr<const Doc> doc, void* node) : doc_(std::move(doc)), node_(node) {}
  const std::vector<void*>& Children() const;

  std::shared_ptr<const Doc> doc_;
  void* node_ = nullptr;
  // Built on the first child access, so a walk over n children stays linear.
  mutable std::shared_ptr<std::vector<void*>> children_;
};

class LdXMLReader {
 public:
  LdXMLReader();
  ~LdXMLReader();
  LdXMLReader(const LdXMLReader&) = delete;
  LdXMLReader& operator=(const LdXMLReader&) = delete;

  // Non-zero when loaded; *error (when given) gets 0 or the parser's status code.
  int LoadXML(const std::filesystem::path& path, long* error = nullptr);
  int LoadXML(const uint8_t* data, size_t size, long* error = nullptr);
  // An empty element while nothing is loaded.
  LdXMLElement GetRootElement() const;

 private:
  std::shared_ptr<LdXMLElement::Doc> doc_;
};
