#include "settingstore/CConfigManager.h"

#include <eventjournal/Logger.h>
#include <platform/FileWrite.h>
#include <platform/Paths.h>
#include <platform/Text.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

bool IsNull(std::string_view s) { return s.data() == nullptr; }

// Both wall programs rewrite the configuration file: one writer at a time, through a
// lock file beside it that the system releases when a writer dies. A writer that has
// to wait marks itself on the same file, and the holder then pauses once it let go.
class WriterLock {
 public:
  explicit WriterLock(const std::string& path) {
    m_fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (m_fd < 0) return;
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
      m_locked = true;
      return;
    }
    MarkWaiting(F_RDLCK);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(CConfigManager::kSaveLockWaitMs);
    while (!(m_locked = ::flock(m_fd, LOCK_EX | LOCK_NB) == 0)) {
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    MarkWaiting(F_UNLCK);
  }
  ~WriterLock() {
    if (m_fd < 0) return;
    bool othersWait = m_locked && OthersWaiting();
    ::close(m_fd);
    if (othersWait) std::this_thread::sleep_for(std::chrono::milliseconds(CConfigManager::kSaveHandOverMs));
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  bool Locked() const { return m_locked; }

 private:
  // The mark: a shared record lock on the first byte, apart from the flock.
  void MarkWaiting(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    ::fcntl(m_fd, F_OFD_SETLK, &fl);
  }
  bool OthersWaiting() const {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    return ::fcntl(m_fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  }

  int m_fd = -1;
  bool m_locked = false;
};

// The file is replaced whole: a temp file beside it, flushed, then renamed over it, so a
// crash at any moment leaves the old file or the new one, never a cut one. The caller
// holds the writer lock.
bool ReplaceFileLocked(const std::string& path, const std::string& data) {
  // Under the lock the temp name is ours alone; one a killed writer left is reused.
  std::string temp = path + ".tmp";
  struct stat st {};
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  bool ok = plat::WriteAll(fd, data) && ::fsync(fd) == 0;
  int err = errno;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = err;
    return false;
  }
  plat::SyncFolder(fs::path(path).parent_path());
  return true;
}

bool ReplaceFile(const std::string& path, const std::string& data) {
  WriterLock lock(path);
  if (!lock.Locked()) {
    errno = ETIMEDOUT;
    return false;
  }
  return ReplaceFileLocked(path, data);
}

// A name from the caller joined below folder (no absolute path, no ".."); an existing
// entry that differs only in case is taken, as on a file system without case.
std::optional<fs::path> JoinName(const fs::path& folder, std::string_view name) {
  std::optional<fs::path> p = plat::ConfineName(folder, name);
  if (!p) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*p, ec) && p->parent_path() == folder) {
    if (auto found = plat::FindNoCase(folder, p->filename().string())) return found;
  }
  return p;
}

fs::path ConfigFolder(const std::string& baseDir) {
  fs::path base = plat::MapWindowsPath(baseDir);
  std::error_code ec;
  if (!fs::exists(base / CConfigManager::kConfigFolder, ec)) {
    if (auto found = plat::FindNoCase(base, CConfigManager::kConfigFolder)) return *found;
  }
  return base / CConfigManager::kConfigFolder;
}

}  // namespace

CConfigManager::CConfigManager() = default;

CConfigManager::~CConfigManager() { Close(); }

bool CConfigManager::InitDomDocument() {
  m_document = std::make_unique<CXmlHandler>();
  if (m_document->CreateDocument() != S_OK) {
    m_document.reset();
    return false;
  }
  return true;
}

bool CConfigManager::LoadFile(const std::string& path) {
  if (m_document->LoadFile(path) != S_OK) return false;
  m_loadedSource = path;
  return true;
}

int CConfigManager::GetBaseDir(std::string& dir) {
  std::string_view value = m_valueName.empty() ? std::string_view(kDefaultValueName) : m_valueName;
  std::string found;
  if (!m_reg.GetStringValue(HKEY_LOCAL_MACHINE, kPlayerKey1, value, found, kPathBytes) &&
      !m_reg.GetStringValue(HKEY_LOCAL_MACHINE, kPlayerKey2, value, found, kPathBytes)) {
    return 0;
  }
  m_baseDir = found;
  dir = found;
  return 1;
}

int CConfigManager::SetBaseDir(std::string_view folder) {
  if (IsNull(folder)) return 0;
  unsigned long length = static_cast<unsigned long>(2 * plat::Utf16Units(folder) + 2);
  if (!m_reg.SetStringValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelma", "ConfigPath", folder, length)) return 0;
  m_baseDir = folder;
  return 1;
}

std::string CConfigManager::ConfigFilePath() const {
  std::optional<fs::path> p = JoinName(ConfigFolder(m_baseDir), m_fileName);
  return p ? p->string() : std::string();
}

int CConfigManager::Open(std::string_view fileName) {
  if (IsNull(fileName)) return 0;
  Close();
  m_fileName = fileName;
  std::string base;
  if (!GetBaseDir(base)) {
    Logger("CConfigManager::Open", __LINE__, Logger::Debug)("[CongfigManager Open Error] Config Path Get fail!! \n");
    return 0;
  }
  std::string path = ConfigFilePath();
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    Logger("CConfigManager::Open", __LINE__, Logger::Debug)("[CongfigManager Open Error] Invalid file path[%s] \n",
                                                            path.empty() ? std::string(fileName).c_str() : path.c_str());
    return 0;
  }
  if (!InitDomDocument()) {
    Logger("CConfigManager::Open", __LINE__, Logger::Debug)("[CongfigManager Open Error] InitDomDocument() fail!! \n");
    return 0;
  }
  if (!LoadFile(path)) {
    Logger("CConfigManager::Open", __LINE__, Logger::Debug)("[CongfigManager Open Error] %s - LoadFile() fail!! \n",
                                                            path.c_str());
    m_document.reset();
    return 0;
  }
  return 1;
}

int CConfigManager::Open(std::string_view fileName, std::string_view valueName) {
  if (IsNull(fileName) || IsNull(valueName)) return 0;
  Close();
  m_fileName = fileName;
  m_valueName = valueName;
  std::string base;
  if (!GetBaseDir(base)) {
    Logger("CConfigManager::Open", __LINE__, Logger::Debug)("[CongfigManager Open Error] Config Path Get fail!! \n");
    return 0;
  }
  if (!InitDomDocument()) {
    Logger("CConfigManager::Open", __LINE__, Logger::Debug)("[CongfigManager Open Error] InitDomDocument() fail!! \n");
    return 0;
  }
  std::string path = ConfigFilePath();
  if (path.empty() || !LoadFile(path)) {
    Logger("CConfigManager::Open", __LINE__, Logger::Debug)("[CongfigManager Open Error] LoadFile() fail!! \n");
    m_document.reset();
    return 0;
  }
  return 1;
}

int CConfigManager::OpenDirectly(std::string_view fileName, std::string_view folder) {
  if (IsNull(fileName) || IsNull(folder)) return 0;
  Close();
  m_fileName = fileName;
  if (!InitDomDocument()) {
    Logger("CConfigManager::OpenDirectly", __LINE__, Logger::Debug)(
        "[CongfigManager Open Error] InitDomDocument() fail!! \n");
    return 0;
  }
  std::optional<fs::path> path = JoinName(plat::MapWindowsPath(folder), fileName);
  if (!path || !LoadFile(path->string())) {
    Logger("CConfigManager::OpenDirectly", __LINE__, Logger::Debug)(
        "[CongfigManager Open Error] LoadFile() fail!! \n");
    m_document.reset();
    return 0;
  }
  return 1;
}

XmlNode CConfigManager::FindSection(CXmlHandler& doc, std::string_view section) {
  // Only elements match, and comments or processing instructions at the top never
  // hold one: the search from the root element is the search of the document.
  XmlNode root;
  if (doc.GetDocumentElement(root) != S_OK || !root) return {};
  return doc.FindNode(root, section);
}

int CConfigManager::Read(std::string_view section, std::string_view key, std::string& value) {
  if (!m_document) return 0;
  XmlNode sec = FindSection(*m_document, section);
  if (!sec) return 0;
  XmlNode k = m_document->FindNode(sec, key);
  std::string text;
  if (!k || !CXmlHandler::GetNodeText(k, text)) return 0;
  if (plat::Utf16Units(text) > kMaxValueUnits) {
    // Cut, it would be another value; the caller takes its default instead.
    Logger("CConfigManager::Read", __LINE__, Logger::Debug)("[ConfigManager] value of %.*s/%.*s too long \n",
                                                            static_cast<int>(section.size()), section.data(),
                                                            static_cast<int>(key.size()), key.data());
    return 0;
  }
  value = std::move(text);
  return 1;
}

int CConfigManager::ApplyWrite(CXmlHandler& doc, std::string_view section, std::string_view key,
                               const XmlValue& value) {
  XmlNode sec = FindSection(doc, section);
  if (!sec) return 0;
  if (XmlNode k = doc.FindNode(sec, key)) return CXmlHandler::SetNodeValue(k, value) ? 1 : 0;
  XmlNode created = doc.CreateTextElement(key, value.Text());
  if (!created) return 0;
  return doc.AppendChild(created, sec) ? 1 : 0;
}

int CConfigManager::WriteValue(std::string_view section, std::string_view key, const XmlValue& value) {
  if (!m_document || !ApplyWrite(*m_document, section, key, value)) return 0;
  // A key written again and again between two Saves is kept once.
  if (!m_changes.empty() && !m_changes.back().add && m_changes.back().section == section &&
      m_changes.back().key == key) {
    m_changes.back().text = value.Text();
  } else {
    m_changes.push_back({false, std::string(section), std::string(key), value.Text()});
  }
  return 1;
}

int CConfigManager::Write(std::string_view section, std::string_view key, std::string_view text) {
  return WriteValue(section, key, XmlValue(text));
}

int CConfigManager::Write(std::string_view section, std::string_view key, long value) {
  return WriteValue(section, key, XmlValue(value));
}

int CConfigManager::Write(std::string_view section, std::string_view key, float value) {
  return WriteValue(section, key, XmlValue(value));
}

int CConfigManager::ApplyAdd(CXmlHandler& doc, std::string_view section, std::string_view key,
                             std::string_view text) {
  if (section == key) return 0;
  XmlNode root;
  if (doc.GetDocumentElement(root) != S_OK || !root || !root.FirstChild()) return 0;

  XmlNode sec;
  for (XmlNode c = root.FirstChild(); c; c = c.NextSibling()) {
    if (c.Type() == XmlNodeType::Element && c.Name() == section) {
      sec = c;
      break;
    }
  }
  if (!sec && !(sec = doc.CreateElement(section))) return 0;

  XmlNode lead = doc.CreateTextNode("\n\t\t");
  if (!lead || !doc.AppendChild(lead, sec)) return 0;
  XmlNode element = doc.CreateTextElement(key, text);
  if (!element || !doc.AppendChild(element, sec)) return 0;
  XmlNode trail = doc.CreateTextNode("\n\t");
  if (!trail || !doc.AppendChild(trail, sec)) return 0;
  if (!doc.AppendChild(sec, root)) return 0;
  XmlNode end = doc.CreateTextNode("\n");
  if (!end || !doc.AppendChild(end, root)) return 0;
  return 1;
}

int CConfigManager::Add(std::string_view section, std::string_view key, std::string_view text) {
  if (!m_document) return 0;
  int done = ApplyAdd(*m_document, section, key, text);
  if (done) m_changes.push_back({true, std::string(section), std::string(key), std::string(text)});
  return done;
}

int CConfigManager::Save() {
  if (!m_document || m_loadedSource.empty()) {
    Logger("CConfigManager::Save", __LINE__, Logger::Debug)("[ConfigManager] Fail to save. \n");
    return 0;
  }
  // Back to the file that was opened, wherever the registry points now.
  WriterLock lock(m_loadedSource);
  if (!lock.Locked()) {
    Logger("CConfigManager::Save", __LINE__, Logger::Debug)("[ConfigManager] Fail to save. \n");
    return 0;
  }
  // The other program may have saved since this one loaded: this one's changes are
  // made again on the file as it is now, so that neither side's values are lost.
  auto fresh = std::make_unique<CXmlHandler>();
  bool reloaded = fresh->CreateDocument() == S_OK && fresh->LoadFile(m_loadedSource) == S_OK;
  bool allApplied = true;
  if (reloaded) {
    for (const Change& c : m_changes) {
      int done = c.add ? ApplyAdd(*fresh, c.section, c.key, c.text) : ApplyWrite(*fresh, c.section, c.key, c.text);
      if (!done) {
        allApplied = false;
        Logger("CConfigManager::Save", __LINE__, Logger::Debug)(
            "[ConfigManager] %s/%s no longer fits the file, not saved \n", c.section.c_str(), c.key.c_str());
      }
    }
  }
  // A file gone or broken meanwhile: this document is the best there is.
  CXmlHandler& saved = reloaded ? *fresh : *m_document;
  std::string text;
  if (saved.GetXml(text) != S_OK || !ReplaceFileLocked(m_loadedSource, text)) {
    Logger("CConfigManager::Save", __LINE__, Logger::Debug)("[ConfigManager] Fail to save. \n");
    return 0;
  }
  if (reloaded) m_document = std::move(fresh);
  m_changes.clear();
  return allApplied ? 1 : 0;
}

void CConfigManager::Close() {
  m_document.reset();
  m_loadedSource.clear();
  m_changes.clear();
}

int CConfigManager::CreateDefaultConfigFile(std::string_view fileName, std::string_view folder,
                                            std::string_view xmlText) {
  if (fileName.empty() || folder.empty() || xmlText.empty()) return 0;
  fs::path dir = plat::MapWindowsPath(folder);
  std::optional<fs::path> path = JoinName(dir, fileName);
  if (!path) return 0;
  // Only a well-formed document is written.
  CXmlHandler check;
  if (check.CreateDocument() != S_OK || check.LoadXml(xmlText) != S_OK) return 0;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  return ReplaceFile(path->string(), std::string(xmlText)) ? 1 : 0;
}
