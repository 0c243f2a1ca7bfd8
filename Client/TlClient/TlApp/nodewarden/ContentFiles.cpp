// The contents updater's file lists (wall layouts, text layouts, schedules) and the
// deletion of old content folders when the disk runs short.
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fetchclient/FileReceiver.h>
#include <layoutcore/CXmlHandler.h>
#include <platform/DebugOut.h>
#include <platform/LastError.h>

#include "ContentsUpdater.h"

namespace fs = std::filesystem;

namespace {

// MakeDeletingList takes a folder for content only if its name has exactly this length, which is
// that of a GUID written with hyphens. Anything else below the root is never listed, and so never
// deleted.
constexpr size_t kContentFolderChars = 36;
// Used by GetContentsOfSchedule when a schedule's id or name element is present but empty.
constexpr const char* kDefaultLayoutId = "11111111-2222-3333-4444-555555555555";
constexpr const char* kDefaultLayoutName = "default.tll";

#define CF_DBG(fn, fmt, ...) ::plat::DebugPrintf("%s()-#%d: " fmt, fn, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The part of a path after its last backslash, or the whole text.
std::string BaseName(const std::string& path) {
  // Only backslashes separate here: "D:\media\a.png" gives "a.png", "media/a.png" comes back
  // whole, and a path ending in a backslash gives an empty name.
  size_t p = path.rfind('\\');
  return p == std::string::npos ? path : path.substr(p + 1);
}

bool SameNoCase(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// A fresh document for one file: 0 loaded, -1 no document, -2 not loaded, -3 no root.
int LoadDocument(CXmlHandler& xml, const std::string& path, XmlNode& root) {
  // The three failures have their own codes so that callers can log which step failed; the steps
  // build on each other, so the first failure ends the load.
  if (xml.CreateDocument() != S_OK) return -1;
  if (xml.LoadFile(path) != S_OK) return -2;
  if (xml.GetDocumentElement(root) != S_OK || !root) return -3;
  return 0;
}

// A missing node and a node without text both give an empty string; a caller that must tell them
// apart passes found.
std::string FirstText(const CXmlHandler& xml, XmlNode from, std::string_view name, bool* found = nullptr) {
  XmlNode n = xml.FindNode(from, name);
  if (found != nullptr) *found = static_cast<bool>(n);
  std::string text;
  if (n) CXmlHandler::GetNodeText(n, text);
  return text;
}

// Total size of the regular files below a folder; links are not followed, and a download's
// temporary is no content.
int64_t FolderSize(const fs::path& dir) {
  int64_t total = 0;
  std::error_code ec;
  // An error of the walk itself ends it, and the total so far is returned. An error on one entry
  // goes to e2 and leaves out just that entry.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2) && !it->is_symlink(e2) &&
        !FileReceiver::IsTemporaryName(it->path().filename().string())) {
      auto n = it->file_size(e2);
      if (!e2) total += static_cast<int64_t>(n);
    }
  }
  return total;
}

bool FreeSpace(const std::string& dir, int64_t& bytes) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) {
    plat::SetLastErrorFromErrno(errno);
    return false;
  }
  // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize: 1000 blocks
  // of 4096 bytes give 4096000. On failure bytes keeps its old value and the last error holds the
  // errno.
  bytes = static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
  return true;
}

}  // namespace

// Returns -1 when the document can't be read and 0 when it lists nothing. Otherwise it returns the
// size of the whole list, including entries the caller had already put there, since items are
// appended.
int ContentsUpdater::GetFileItems(std::vector<ContentFileItem>& list, const std::string& path, UpdateKind kind) {
  const char* fn = "ContentsUpdater::GetFileItems";
  // Also catches the empty path that callers may pass on from ContentPath.
  if (path.size() < 3) {
    CF_DBG(fn, "Empty File Name \n");
    return -1;
  }
  CXmlHandler xml;
  XmlNode root;
  switch (LoadDocument(xml, path, root)) {
    case -1: CF_DBG(fn, "Failed to InitDomDocument \n"); return -1;
    case -2: CF_DBG(fn, "Failed to Load \n"); return -1;
    case -3: CF_DBG(fn, "Failed to get root elem \n"); return -1;
    default: break;
  }
  // A text layout holds the same kind of list under other names: messagefiles, filename and id
  // instead of FileItems, FileItem and FileID.
  const bool text = kind == UPDATE_TEXT;
  XmlNode container = xml.FindNode(root, text ? "messagefiles" : "FileItems");
  if (!container) {
    CF_DBG(fn, "Can't find FileItems node, assume it as stream contents \n");
    return 0;
  }
  XmlNodeList items;
  long count = 0;
  if (CXmlHandler::SelectNodes(container, text ? "filename" : "FileItem", items, count) != S_OK || count <= 0)
    return 0;
  for (XmlNode item : items) {
    ContentFileItem f;
    std::string body;
    // An entry without an id or a file name is passed over and doesn't fail the list.
    if (!CXmlHandler::GetAttribute(item, text ? "id" : "FileID", f.id) || f.id.empty()) continue;
    if (!CXmlHandler::GetNodeText(item, body) || body.empty()) continue;
    f.fileName = BaseName(body);
    list.push_back(std::move(f));
  }
  if (text) {
    // Collected apart, because GetBackgroundItems is iterating over list and growing it meanwhile
    // would invalidate that iteration. Only message files already on disk can contribute; for a
    // new text layout, Downloads::FetchBackgrounds asks again once they have arrived.
    std::vector<ContentFileItem> pictures;
    if (GetBackgroundItems(list, pictures) < 0) return 0;
    list.insert(list.end(), pictures.begin(), pictures.end());
  }
  return static_cast<int>(list.size());
}

int ContentsUpdater::GetBackgroundItems(const std::vector<ContentFileItem>& messages,
                                        std::vector<ContentFileItem>& pictures) {
  // Each message file on disk may name a background picture.
  std::string contents = RootFolder(UPDATE_TEXT);
  for (const ContentFileItem& m : messages) {
    std::string file = ContentPath(contents, m.id, m.fileName);
    if (file.empty()) continue;
    CXmlHandler msg;
    XmlNode mroot;
    int r = LoadDocument(msg, file, mroot);
    if (r == -1) return -1;
    // A message file that is absent or unreadable simply adds no picture. Only a failure to create
    // a document ends the search.
    if (r != 0) continue;
    XmlNode bg = msg.FindNode(mroot, "bgimage");
    ContentFileItem f;
    std::string body;
    if (!bg || !CXmlHandler::GetAttribute(bg, "id", f.id) || f.id.empty() || !CXmlHandler::GetNodeText(bg, body) ||
        body.empty())
      continue;
    f.fileName = BaseName(body);
    pictures.push_back(std::move(f));
  }
  return static_cast<int>(pictures.size());
}

int ContentsUpdater::GetContentsOfSchedule(std::vector<ContentFileItem>& list, const std::string& path) {
  if (path.size() < 3) return 0;
  CXmlHandler xml;
  XmlNode root;
  if (LoadDocument(xml, path, root) != 0) return 0;
  XmlNodeList frames;
  long count = 0;
  if (xml.GetElementsByTagName("frame_schedule", frames, count) != S_OK) return -1;
  // A frame without content makes the result -1, yet the remaining frames are still read, so list
  // may hold entries even then.
  bool malformed = false;
  for (XmlNode frame : frames) {
    XmlNodeList contents;
    long n = 0;
    if (CXmlHandler::SelectNodes(frame, "content", contents, n) != S_OK || n <= 0) {
      malformed = true;
      continue;
    }
    for (XmlNode content : contents) {
      XmlNode file = xml.FindNode(content, "file");
      if (!file) continue;
      ContentFileItem item;
      // The id and the name fall back to their defaults independently of each other.
      if (XmlNode id = xml.FindNode(file, "id")) {
        if (!CXmlHandler::GetNodeText(id, item.id) || item.id.empty()) item.id = kDefaultLayoutId;
      }
      if (XmlNode name = xml.FindNode(file, "name")) {
        if (!CXmlHandler::GetNodeText(name, item.fileName) || item.fileName.empty()) item.fileName = kDefaultLayoutName;
      }
      list.push_back(std::move(item));
    }
  }
  return malformed ? -1 : static_cast<int>(list.size());
}

// Finds the files this PC shows in a layout by following three links. The Monitor whose MapID
// equals GetVmID() gives a monitor ID, the Screens with that ID give McIDs, and the MediaContents
// with those ids give the files. So if MapID "2" belongs to monitor "A", and a Screen "A" has McID
// "7", only MediaContents "7" is read.
int ContentsUpdater::GetFileItemsForSchedule(const std::string& path, std::vector<ContentFileItem>& list) {
  const char* fn = "ContentsUpdater::GetFileItemsForSchedule";
  if (path.size() < 3) {
    CF_DBG(fn, "Empty File Name \n");
    return -1;
  }
  CXmlHandler xml;
  if (xml.CreateDocument() != S_OK) {
    CF_DBG(fn, "Failed to InitDomDoc \n");
    return -1;
  }
  if (xml.LoadFile(path) != S_OK) {
    CF_DBG(fn, "Failed to Load \n");
    return -1;
  }
  // The ids live in a member and this method runs once for each layout of a schedule. Without the
  // clear, ids of the previous layout would select media in this one.
  m_mcIds.clear();
  XmlNode root;
  if (xml.GetDocumentElement(root) != S_OK || !root) {
    CF_DBG(fn, "Failed to get root elem \n");
    return -1;
  }
  // Tested before the monitors, so a layout without a file list counts as having nothing to fetch
  // even if it has no MonitorMap.
  if (!xml.FindNode(root, "FileItems")) {
    CF_DBG(fn, "Can't find FileItems node, assume it as stream contents \n");
    return 0;
  }
  XmlNode map = xml.FindNode(root, "MonitorMap");
  if (!map) {
    CF_DBG(fn, "Failed to get MonitorMap \n");
    return -1;
  }
  XmlNodeList monitors;
  long count = 0;
  if (CXmlHandler::SelectNodes(map, "Monitor", monitors, count) != S_OK || count <= 0) {
    CF_DBG(fn, "Failed to get Monitor list\n");
    return -1;
  }
  CF_DBG(fn, "Monitor list size : [%ld]\n", count);
  std::string vmid = GetVmID();
  for (XmlNode m : monitors) {
    // Letter case counts; the last matching monitor wins.
    if (FirstText(xml, m, "MapID") == vmid) {
      // The lock covers just this assignment, and m_monitorId is written only when a monitor
      // matches.
      std::lock_guard<std::mutex> g(m_settingsLock);
      m_monitorId = FirstText(xml, m, "ID");
    }
  }
  std::string monitorId = GetMonitorId();

  XmlNodeList scenes;
  if (xml.GetElementsByTagName("Scene", scenes, count) != S_OK || scenes.empty()) {
    CF_DBG(fn, "Failed to get Scene list \n");
    return -1;
  }
  CF_DBG(fn, "Scene list size : [%zu]\n", scenes.size());
  for (size_t i = 0; i < scenes.size(); ++i) {
    CF_DBG(fn, "Parsing Scene : [%zu] \n", i);
    XmlNodeList screens;
    long n = 0;
    // A scene without screens is skipped, whereas a layout without scenes fails as a whole.
    if (CXmlHandler::SelectNodes(scenes[i], "Screen", screens, n) != S_OK || n <= 0) {
      CF_DBG(fn, "No Screen list \n");
      continue;
    }
    for (XmlNode screen : screens) {
      if (FirstText(xml, screen, "ID") != monitorId) continue;
      std::string mcid = FirstText(xml, screen, "McID");
      CF_DBG(fn, "Add MCID to Array : [%s]\n", mcid.c_str());
      // The same McID can be added by several scenes. That does no harm, as the array is only
      // searched for membership below.
      m_mcIds.push_back(mcid);
    }
  }

  XmlNodeList mediaContents;
  if (xml.GetElementsByTagName("MediaContents", mediaContents, count) != S_OK || mediaContents.empty()) {
    CF_DBG(fn, "Failed to get MediaContents list \n");
    return -1;
  }
  CF_DBG(fn, "MediaContents list size : [%zu]\n", mediaContents.size());
  // Sources of these types are live inputs or streams with no file to download. The comparison
  // ignores letter case, and a source without a type attribute is treated as a file.
  static const char* const kLive[] = {"InputSource", "IP Camera", "PC Screen", "StreamContent",
                                      "Matrix Switcher Input"};
  for (XmlNode mc : mediaContents) {
    std::string id;
    if (!CXmlHandler::GetAttribute(mc, "id", id)) continue;
    if (std::find(m_mcIds.begin(), m_mcIds.end(), id) == m_mcIds.end()) {
      CF_DBG(fn, "Failed to find MCID : [%s]\n", id.c_str());
      continue;
    }
    XmlNodeList sources;
    long n = 0;
    if (CXmlHandler::SelectNodes(mc, "MediaSource", sources, n) != S_OK || n <= 0) {
      CF_DBG(fn, "Failed to get MediaSource\n");
      continue;
    }
    CF_DBG(fn, "MediaSource list size : [%ld]\n", n);
    for (XmlNode src : sources) {
      std::string type;
      if (CXmlHandler::GetAttribute(src, "type", type) &&
          std::any_of(std::begin(kLive), std::end(kLive), [&](const char* t) { return SameNoCase(type, t); }))
        continue;
      XmlNode fileName = xml.FindNode(src, "FileName");
      if (!fileName) {
        CF_DBG(fn, "Failed to get FileName node \n");
        continue;
      }
      ContentFileItem item;
      std::string body;
      // From here a source lacking a name or a FileID is logged and left out; the others still go
      // into the list.
      if (!CXmlHandler::GetNodeText(fileName, body) || body.empty()) {
        CF_DBG(fn, "Failed to get FileName\n");
        continue;
      }
      if (!CXmlHandler::GetAttribute(fileName, "FileID", item.id)) {
        CF_DBG(fn, "Failed to get FileID \n");
        continue;
      }
      item.fileName = BaseName(body);
      CF_DBG(fn, "Push MediaContent Item to list : [%s]\n", item.fileName.c_str());
      list.push_back(std::move(item));
    }
  }
  return static_cast<int>(list.size());
}

// Appends the files a layout lists, so that one list can gather what several layouts need.
// MakeDeletingList then keeps their folders.
int ContentsUpdater::GetExceptedFileList(const std::string& path, std::vector<ExceptedItem>& list) {
  const char* fn = "ContentsUpdater::GetExceptedFileList";
  if (path.size() < 3) {
    CF_DBG(fn, "Empty File Name \n");
    return -1;
  }
  std::error_code ec;
  if (!fs::exists(path, ec)) return -1;
  CXmlHandler xml;
  XmlNode root;
  switch (LoadDocument(xml, path, root)) {
    case -1: CF_DBG(fn, "Failed to InitDomDocument \n"); return -1;
    case -2: CF_DBG(fn, "Failed to Load : [%s]\n", path.c_str()); return -1;
    case -3: CF_DBG(fn, "Failed to get root elem \n"); return -1;
    default: break;
  }
  XmlNode items = xml.FindNode(root, "FileItems");
  if (!items) {
    CF_DBG(fn, "Can't find FileItems node, assume it as stream contents \n");
    return 0;
  }
  XmlNodeList children;
  long count = 0;
  if (CXmlHandler::SelectNodes(items, "FileItem", children, count) != S_OK || count <= 0) return 0;
  for (XmlNode c : children) {
    ExceptedItem e;
    if (!CXmlHandler::GetAttribute(c, "FileID", e.id)) continue;
    std::string body;
    // The result isn't checked because the id alone protects a folder; an entry without a file
    // name still counts.
    CXmlHandler::GetNodeText(c, body);
    e.fileName = BaseName(body);
    list.push_back(std::move(e));
  }
  return static_cast<int>(list.size());
}

// Lists every content folder of the root, oldest first, and marks those that must stay. Protected
// folders remain in the list with deletable false, so IncreaseAvailableSpace has to check the flag
// before it deletes.
int ContentsUpdater::MakeDeletingList(std::vector<LocalContentInfo>& list, UpdateKind root,
                                      const std::vector<ExceptedItem>& excepted) {
  const char* fn = "ContentsUpdater::MakeDeletingList";
  list.clear();
  std::string folder = RootFolder(root);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A root that can't be opened, for instance because it doesn't exist yet, gives an empty list
  // and no error.
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // A link to a folder is left out, since its target may lie outside the root.
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    std::string name = it->path().filename().string();
    if (name.size() != kContentFolderChars) {
      CF_DBG(fn, "Invalid content folder : [%s]\n", name.c_str());
      continue;
    }
    LocalContentInfo info;
    info.name = name;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0)
      info.lastWrite = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    info.size = FolderSize(it->path());
    info.deletable = true;
    list.push_back(std::move(info));
  }
  // The order decides what goes first, because deletion starts at the front and stops as soon as
  // there is room. Folders with equal times keep the order in which the directory returned them.
  std::stable_sort(list.begin(), list.end(),
                   [](const LocalContentInfo& a, const LocalContentInfo& b) { return a.lastWrite < b.lastWrite; });
  for (const ExceptedItem& e : excepted) {
    for (LocalContentInfo& info : list) {
      // Ids come from XML and names from the disk, so they are matched without regard to letter
      // case.
      if (SameNoCase(info.name, e.id)) {
        info.deletable = false;
        break;
      }
    }
  }
  return static_cast<int>(list.size());
}

// Deletes from the front of the list until free space exceeds need. MakeRoom passes the total size
// of the deletable folders as need: with folders of 100 and 200 and 250 free, need is 300;
// deleting the first leaves 350, and the second stays.
bool ContentsUpdater::IncreaseAvailableSpace(const std::vector<LocalContentInfo>& list, int64_t need,
                                             UpdateKind root) {
  const char* fn = "ContentsUpdater::IncreaseAvailableSpace";
  std::string folder = RootFolder(root);
  Pacing p;
  {
    // The pauses are copied so that the settings lock isn't held through the deletions and waits
    // below.
    std::lock_guard<std::mutex> g(m_settingsLock);
    p = m_pacing;
  }
  int64_t avail = 0;
  // With nothing to delete the answer is true whatever the free space, which is read here only for
  // the log.
  if (list.empty()) {
    FreeSpace(folder, avail);
    CF_DBG(fn, "There are No Deleting Contents[AVAIL:%llu, FREE:%lld, DL:%lld]\n",
           static_cast<unsigned long long>(avail), static_cast<long long>(avail), static_cast<long long>(need));
    return true;
  }
  bool stepResult = false;
  int deleted = 0;
  for (const LocalContentInfo& info : list) {
    if (m_shutdown.load()) break;  // the agent is ending: nothing more is deleted
    bool got = false;
    for (int i = 0; i < 3 && !got; ++i) {
      got = FreeSpace(folder, avail);
      if (!got) Pause(p.freeSpaceRetry);
    }
    if (!got) {
      // If the last step deleted a folder, an unreadable free space doesn't end the work: 0 can't
      // exceed need, which MakeRoom never passes as negative, so deletion goes on. Otherwise the
      // loop gives up.
      if (stepResult) {
        avail = 0;
      } else {
        CF_DBG(fn, "Can't get Disk Available Space : [%u]\n", plat::GetLastError());
        break;
      }
    }
    CF_DBG(fn, "DISK SPACE [AVAIL: %lld]\n", static_cast<long long>(avail));
    // Measured before each deletion, so nothing is deleted when there is room from the start. Free
    // space equal to need isn't enough.
    if (avail > need) break;
    if (info.deletable) {
      bool ok = false;
      for (int i = 0; i < 3 && !ok; ++i) {
        ok = DeleteContentFolder(info.name, root);
        if (!ok && i < 2) Pause(p.deleteRetry);
      }
      if (ok) {
        stepResult = true;
        ++deleted;
      } else {
        CF_DBG(fn, "Can't delete content[%u][%s/%s/]\n", plat::GetLastError(), folder.c_str(), info.name.c_str());
        // stepResult describes only the latest folder handled, so a failed or protected one resets
        // it, while deleted keeps counting over the whole loop.
        stepResult = false;
      }
    } else {
      CF_DBG(fn, "not a deleting content[%s]\n", info.name.c_str());
      stepResult = false;
    }
    Pause(p.deleteStep);
  }
  CF_DBG(fn, "DISK SPACE INCREASING RESULT [AVAIL: %lld, NEED: %lld]\n", static_cast<long long>(avail),
         static_cast<long long>(need));
  // avail was measured before the last deletion. When the list ends with a successful one,
  // stepResult is what reports success, as free space isn't read again.
  if (avail > need || stepResult) return true;
  // The disk-full error is set only if no folder at all could be deleted.
  if (deleted == 0) {
    plat::SetLastError(plat::kErrorDiskFull);
    CF_DBG(fn, "ERROR_DISK_FULL\n");
  }
  return false;
}

// Removes the files directly inside one content folder, then the folder itself. A failure part way
// leaves the folder with fewer files, and the caller's next try carries on from there.
bool ContentsUpdater::DeleteContentFolder(const std::string& name, UpdateKind root) {
  // The name must be a single path component; an empty name or "." would mean the root itself, and
  // ".." or a separator could lead out of it.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") return false;
  fs::path dir = fs::path(RootFolder(root)) / name;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  Pacing p;
  {
    std::lock_guard<std::mutex> g(m_settingsLock);
    p = m_pacing;
  }
  // The names are gathered before anything is removed, because a directory iterator need not give
  // a consistent listing while entries disappear.
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::error_code e2;
    // Subfolders are not entered: a folder holding one stays.
    if (it->is_directory(e2) && !it->is_symlink(e2)) continue;
    // A link to a folder lands here too, and removing it takes away the link, not its target.
    files.push_back(it->path());
  }
  for (const fs::path& f : files) {
    bool ok = false;
    for (int i = 0; i < 3 && !ok; ++i) {
      std::error_code e3;
      // remove returns false for a file that is already gone, so the second test counts that as
      // success. It looks at the link itself, so a dangling link still counts as present.
      ok = fs::remove(f, e3) || !fs::exists(fs::symlink_status(f, e3));
      if (!ok && i < 2) Pause(p.fileDeleteRetry);
    }
    if (!ok) return false;
  }
  for (int i = 0; i < 3; ++i) {
    std::error_code e4;
    // remove takes only an empty directory, which is why a subfolder passed over above makes all
    // three tries fail.
    if (fs::remove(dir, e4)) return true;
    // Keeps the reason for the caller, which logs the last error when the folder can't be deleted.
    plat::SetLastErrorFromErrno(e4.value());
    if (i < 2) Pause(p.fileDeleteRetry);
  }
  return false;
}
