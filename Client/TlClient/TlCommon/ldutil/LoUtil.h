#pragma once
// The signage player's utility library, as far as the audience program and the
// bridges use it: its settings store and its play-status and update-status stores,
// shared by every program of the PC. Each store is one file below <data root>/LoUtil
// ("name=value" lines), read afresh by every get and replaced whole by every set under
// a lock all programs take, so no program loses another's value.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// One store file.
class LoStore {
 public:
  explicit LoStore(std::string fileName) : m_fileName(std::move(fileName)) {}
  std::optional<std::string> Get(std::string_view name) const;
  // False when the file could not be replaced (the old one then stays).
  bool Set(std::string_view name, std::string_view value);
  std::filesystem::path File() const;

 private:
  std::map<std::string, std::string> ReadLocked() const;
  std::string m_fileName;
};

class LoCConfig {
 public:
  // The process-wide settings store (every argument gives the same one).
  static LoCConfig* GetInstance(int which);

  long GetAMSMode();  // -1 when never set
  void SetAMSMode(long mode);
  void SetAMSAttTime(long ms);
  long GetAMSShow();
  long GetAMSShowGender();
  long GetAMSLimit();
  void SetAMSCam(int found);
  bool IsMakeDump();
  // The proof-of-play folder; <data root>/POP when never set.
  bool GetPopPath(std::string& folder);
  unsigned long GetModuleType();
  bool GetTotalVersion(std::string& version);
  void Set3rdDevVer(std::string_view version);
  std::string GetCurrScheFilePath();
  // The repository folder; the player's default D:\Repository below the data root.
  bool GetRepositoryDir(std::string& folder);
  void SetTLAllSN(std::string_view text);
  void SetTLType(std::string_view text);
  void SetTLBoundary(std::string_view text);
  void SetTLArray(std::string_view text);
  void SetTLiSPlayer(std::string_view text);
  void SetTLCount(unsigned long count);

  LoStore& Store() { return m_store; }

 private:
  LoCConfig() : m_store("Settings.ini") {}
  long GetLong(std::string_view name, long def);
  LoStore m_store;
};

// Sizes the text buffer of a status store: count blocks of 1024 characters.
class LoOptionData {
 public:
  void SetGetBuffer(int count);
  size_t BufferChars() const;

 protected:
  mutable std::mutex m_lock;
  int m_blocks = 1;
};

class LoPlayStatusData {
 public:
  static LoPlayStatusData* GetInstance();
  std::string GetMessageId();  // empty when no urgent message plays
  void SetProgramScreenCnt(int count);
  void SetProgramFrameCnt(std::string_view screen, std::string_view count);
  void SetProgramFrameCID(std::string_view contentId, int screen, int frame);
  LoStore& Store() { return m_store; }

 private:
  LoPlayStatusData() : m_store("PlayStatus.ini") {}
  LoStore m_store;
};

class LoUpdateStatusData : public LoOptionData {
 public:
  static LoUpdateStatusData* GetInstance();
  // Kept up to the buffer size that SetGetBuffer gave, less its terminator.
  void SetTLResponse(std::string_view text);
  LoStore& Store() { return m_store; }

 private:
  LoUpdateStatusData() : m_store("UpdateStatus.ini") {}
  LoStore m_store;
};

// Creates a folder and those above it; false when it does not exist afterwards.
bool LoCreateDirectory(const std::filesystem::path& path);
// Logging and crash-dump settings of the calling process; the dump flag is kept only.
void SetLogConfig(int logOn, int level, bool makeDump);
// The folder of the stores: <data root>/LoUtil.
std::filesystem::path LoStoreFolder();
