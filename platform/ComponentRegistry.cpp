/*
 * Maps class ids to element names in one process-wide table that lives in this file's statics, not
 * in the registry object. Every operation normalises its id through the same function, so all
 * accepted spellings of an id reach one entry, and one mutex covers each access to the table.
 */
#include "platform/ComponentRegistry.h"

#include <map>
#include <mutex>

namespace plat {

namespace {

std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::string>& Entries() {
  static std::map<std::string, std::string> entries;
  return entries;
}

// Strips one pair of braces and upper-cases ASCII letters only, whatever the locale: "{ab-1}" and
// "AB-1" both give "AB-1".
std::string Key(std::string_view classId) {
  if (classId.size() >= 2 && classId.front() == '{' && classId.back() == '}') {
    classId = classId.substr(1, classId.size() - 2);
  }
  std::string key(classId);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

}  // namespace

ComponentRegistry& ComponentRegistry::Instance() {
  static ComponentRegistry registry;
  return registry;
}

bool ComponentRegistry::Register(std::string_view classId, std::string_view name) {
  std::string key = Key(classId);
  if (key.empty() || name.empty()) return false;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // A later registration of the same id replaces the earlier name.
  Entries()[key] = std::string(name);
  return true;
}

bool ComponentRegistry::Unregister(std::string_view classId) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  return Entries().erase(Key(classId)) > 0;
}

std::optional<std::string> ComponentRegistry::Find(std::string_view classId) const {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = Entries().find(Key(classId));
  if (it == Entries().end()) return std::nullopt;
  return it->second;
}

}  // namespace plat
