#pragma once
// The object tree that every XML body of the wall family is read into: named objects
// holding named string attributes and child objects, in document order.
#include <string>
#include <vector>

struct _TlAttribute {
  std::string name;
  std::string value;  // empty for a valueless flag
};

struct _TlObject {
  std::string name;
  std::vector<_TlAttribute> attributes;
  std::vector<_TlObject> children;
};
