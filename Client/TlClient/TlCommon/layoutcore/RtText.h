#pragma once
// Text fields of the runtime layout tree. A field has a capacity in UTF-16 units that
// counts the terminator, as the layouts and the records define it: a 37-unit field holds
// 36 units. A longer text is cut at the capacity, never inside a character.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include <platform/Text.h>

template <size_t Capacity>
class RtText {
 public:
  static constexpr size_t kCapacity = Capacity;

  // False and unchanged for an empty text.
  bool Set(std::string_view text) {
    if (text.empty()) return false;
    if (text.size() < Capacity) {
      // Fewer bytes than the capacity: fewer units as well. A field set for the first time
      // takes a plain copy (an empty text cannot overlap the one given).
      if (m_text.empty())
        m_text.append(text);
      else
        m_text.assign(text);
    } else
      m_text = plat::TruncateUtf16Units(text, Capacity - 1);
    return true;
  }
  // 0 and out untouched when empty; else the length in UTF-16 units.
  int Get(std::string& out) const {
    if (m_text.empty()) return 0;
    out = m_text;
    return static_cast<int>(plat::Utf16Units(m_text));
  }
  const std::string& Str() const { return m_text; }
  bool Empty() const { return m_text.empty(); }
  void Clear() { m_text.clear(); }

 private:
  std::string m_text;
};

// RtText for fields that often hold more than a short string keeps in place (type GUIDs,
// effect names, file names): up to Inline bytes are kept in the object, so most such texts
// cost no allocation of their own.
template <size_t Capacity, size_t Inline = 40>
class RtInlineText {
 public:
  static constexpr size_t kCapacity = Capacity;

  // False and unchanged for an empty text.
  bool Set(std::string_view text) {
    if (text.empty()) return false;
    if (text.size() < Capacity)
      Store(text);
    else
      Store(plat::TruncateUtf16Units(text, Capacity - 1));
    return true;
  }
  // 0 and out untouched when empty; else the length in UTF-16 units.
  int Get(std::string& out) const {
    if (m_len == 0) return 0;
    out.assign(View());
    return static_cast<int>(plat::Utf16Units(View()));
  }
  std::string_view View() const {
    return m_len <= Inline ? std::string_view(m_inline, m_len) : std::string_view(m_long);
  }
  bool Empty() const { return m_len == 0; }
  void Clear() {
    m_len = 0;
    m_long.clear();
  }

 private:
  void Store(std::string_view text) {
    if (text.size() <= Inline) {
      std::memcpy(m_inline, text.data(), text.size());
      m_long.clear();
    } else {
      m_long.assign(text);
    }
    m_len = text.size();
  }
  char m_inline[Inline] = {};
  size_t m_len = 0;
  std::string m_long;
};

// A text kept as the matrix-switcher classes keep theirs: no capacity, an empty text is
// refused by the setter, the getter always delivers.
class RtString {
 public:
  bool Set(std::string_view text) {
    if (text.empty()) return false;
    m_text = text;
    return true;
  }
  int Get(std::string& out) const {
    out = m_text;
    return 1;
  }
  const std::string& Str() const { return m_text; }

 private:
  std::string m_text;
};

// Accessors of one text field, named as the tree names them.
#define RT_TEXT_ACCESSORS(Setter, Getter, field)                 \
  bool Setter(std::string_view text) { return field.Set(text); } \
  int Getter(std::string& out) const { return field.Get(out); }
