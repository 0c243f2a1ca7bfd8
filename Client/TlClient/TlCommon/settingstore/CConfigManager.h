#pragma once
// Access to the system's XML configuration files (tilora.cfg). The configuration folder
// comes from the player's registry value ("ConfigMainPath" unless another name is
// given); the file lies in its "Config" subfolder. A key is addressed by the name of a
// section element and its own name, both matched without regard to case.
//
// Readers: construct, Open, Read, Close. Writers: Open, Write or Add, Save, Close.
// Results are 1 (done) or 0 (not done). Lines go to the debug output only.
#include <hostkit/RegHandler.h>
#include <layoutcore/CXmlHandler.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CConfigManager {
 public:
  // Where the base folder is looked up, first key first.
  static constexpr const char* kPlayerKey1 = "SOFTWARE\\Dravik\\Lumetra-e_Ostrel\\Player";
  static constexpr const char* kPlayerKey2 = "SOFTWARE\\Dravik\\Lumetra Ostrel e\\Player";
  static constexpr const char* kDefaultValueName = "ConfigMainPath";
  static constexpr const char* kConfigFolder = "Config";
  // Byte size of the buffer the base folder is read into.
  static constexpr unsigned long kPathBytes = 520;
  // UTF-16 units a value may hold.
  static constexpr size_t kMaxValueUnits = 1023;
  // Longest wait for another program's Save to finish.
  static constexpr int kSaveLockWaitMs = 10000;
  // Pause after a Save that others waited for, so that a program saving again and
  // again lets them in.
  static constexpr int kSaveHandOverMs = 10;

  CConfigManager();
  ~CConfigManager();
  CConfigManager(const CConfigManager&) = delete;
  CConfigManager& operator=(const CConfigManager&) = delete;

  // "<base folder>/Config/<fileName>"; a null name (default string_view) gives 0.
  int Open(std::string_view fileName);
  // As above with the base folder read from another value name, which is remembered.
  int Open(std::string_view fileName, std::string_view valueName);
  // "<folder>/<fileName>", without the registry.
  int OpenDirectly(std::string_view fileName, std::string_view folder);

  // 1 with value set when section, key and its text are found; else 0, value untouched.
  int Read(std::string_view section, std::string_view key, std::string& value);
  // Sets the key's text, or appends a new key element to the section. No section: 0.
  int Write(std::string_view section, std::string_view key, std::string_view text);
  int Write(std::string_view section, std::string_view key, long value);
  int Write(std::string_view section, std::string_view key, int value) {
    return Write(section, key, static_cast<long>(value));
  }
  int Write(std::string_view section, std::string_view key, float value);
  // Adds a key element to a direct child section of the root (made when missing); the
  // section then moves to the end of the root.
  int Add(std::string_view section, std::string_view key, std::string_view text);
  // Writes the changes made since the open or the last Save back to the file it was
  // loaded from, whole or not at all. They are made again on the file as it is now,
  // under a lock shared by every program, so what others saved meanwhile is kept; the
  // document then holds the file as saved. 0 also when a change no longer finds its
  // section (the others are saved).
  int Save();
  void Close();

  int GetBaseDir(std::string& dir);
  // Stores folder as "ConfigPath" under HKLM "SOFTWARE\Kelma" and uses it from now on.
  int SetBaseDir(std::string_view folder);
  // Writes xmlText (which must be a well-formed document) as "<folder>/<fileName>".
  int CreateDefaultConfigFile(std::string_view fileName, std::string_view folder, std::string_view xmlText);

  // The file the document was loaded from; empty when closed.
  const std::string& LoadedPath() const { return m_loadedSource; }

 private:
  bool InitDomDocument();
  bool LoadFile(const std::string& path);
  // One Write or Add since the document was loaded or saved.
  struct Change {
    bool add = false;
    std::string section;
    std::string key;
    std::string text;  // the value as the document holds it
  };

  // The section element: the first element of that name in document order.
  static XmlNode FindSection(CXmlHandler& doc, std::string_view section);
  static int ApplyWrite(CXmlHandler& doc, std::string_view section, std::string_view key, const XmlValue& value);
  static int ApplyAdd(CXmlHandler& doc, std::string_view section, std::string_view key, std::string_view text);
  int WriteValue(std::string_view section, std::string_view key, const XmlValue& value);
  std::string ConfigFilePath() const;

  std::unique_ptr<CXmlHandler> m_document;  // null when closed
  std::string m_loadedSource;
  RegHandler m_reg;
  std::string m_baseDir;
  std::string m_fileName;
  std::string m_valueName;  // empty: "ConfigMainPath"
  std::vector<Change> m_changes;
};
