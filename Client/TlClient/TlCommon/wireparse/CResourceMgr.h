#pragma once
// User-interface texts in the installed language, read from one small language file
// with a lenient reader of its own. One instance per program; safe for concurrent
// callers. A returned text stays valid until the same thread has been handed 256
// later texts.
#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class CResourceMgr {
 public:
  static constexpr size_t kRingSize = 256;
  static constexpr size_t kTextUnits = 1023;   // longest text handed out, UTF-16 units
  static constexpr size_t kKeyBytes = 1023;    // longest key looked up
  static constexpr size_t kMaxDepth = 256;     // element nesting taken from a file
  static constexpr size_t kMaxFileBytes = 16u << 20;

  static CResourceMgr& GetInstance();

  // 0 when the file cannot be opened (or is too large); 1 otherwise, also when its
  // text stopped being readable part way (what was read is kept).
  int Open(std::string_view path);
  int Close();
  // The text of the first element named key anywhere (names without regard to case);
  // "NULL" when there is none or it has no text.
  const char* GetString(std::string_view key);
  // The first element named key inside the first element named section.
  const char* GetMenuStringW(std::string_view section, std::string_view key);
  std::string GetLanguage() const;

  CResourceMgr(const CResourceMgr&) = delete;
  CResourceMgr& operator=(const CResourceMgr&) = delete;
  virtual ~CResourceMgr() = default;

 private:
  struct Node {
    enum Kind { Element, Attribute, Text, Markup } kind = Element;
    std::string name;
    std::string value;
    std::vector<Node> children;
  };

  CResourceMgr() = default;
  static bool ParseText(std::string_view text, Node& root);
  static const Node* Find(const Node& start, std::string_view name);
  static const std::string* TextOf(const Node& element);
  const char* Hand(std::string_view text);

  mutable std::mutex m_mutex;
  Node m_root;
  bool m_open = false;
  std::string m_language;
};
