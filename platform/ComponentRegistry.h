#pragma once
// Components found by class id: each plug-in registers the element name it makes under
// the class id its callers know, so a caller asks for a class id and gets a name to build.
#include <optional>
#include <string>
#include <string_view>

namespace plat {

class ComponentRegistry {
 public:
  static ComponentRegistry& Instance();

  // Class ids compare without case and with or without braces. False for an empty id or name.
  bool Register(std::string_view classId, std::string_view name);
  // False when the class id was not registered.
  bool Unregister(std::string_view classId);
  std::optional<std::string> Find(std::string_view classId) const;
};

}  // namespace plat
