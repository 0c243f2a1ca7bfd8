#pragma once
// The write filter that protects the system volume of an embedded image. Its interface
// library is loaded at run time when this PC has one (libewfapi.so in the install
// folder); each forwarding function below calls the function of the same name there,
// or answers its fallback when the library or the function is missing. Linux offers no
// such filter, so a wall PC gets the fallbacks: not protected, filter disabled.
#include <cstdint>

extern "C" {

// The filter's own types, as far as this library reads them.
typedef enum { EWF_ENABLED = 0, EWF_DISABLED = 1 } EWF_STATE;
typedef enum { EWF_NO_CMD = 0, EWF_ENABLE = 1, EWF_DISABLE = 2, EWF_SET_LEVEL = 3, EWF_COMMIT = 4 } EWF_CMD;
typedef enum { EWF_DISK = 0, EWF_RAM = 1, EWF_RAM_REG = 2 } EWF_TYPE;

// One entry of the linked list of protected volume names (UTF-16, NUL-terminated).
typedef struct _EWF_VOLUME_NAME_ENTRY {
  struct _EWF_VOLUME_NAME_ENTRY* Next;
  char16_t Name[1];
} EWF_VOLUME_NAME_ENTRY, *PEWF_VOLUME_NAME_ENTRY;

// Leading fields of a protected volume's configuration; allocated by the filter
// library with malloc and freed by the caller.
typedef struct _EWF_VOLUME_CONFIG {
  EWF_TYPE Type;
  EWF_STATE State;
} EWF_VOLUME_CONFIG, *PEWF_VOLUME_CONFIG;

typedef struct _EWF_OVERLAY_STORE_CONFIG {
  uint32_t FormatVersion;
  int64_t VolumeSize;
  uint32_t NumSegments;
  uint32_t FreeSegments;
  uint32_t SegmentSize;
  uint32_t MaxVolumes;
  uint32_t NumVolumes;
  uint16_t MaxLevels;
} EWF_OVERLAY_STORE_CONFIG, *PEWF_OVERLAY_STORE_CONFIG;

// Forwarding functions; the fallback of each is in its comment.
char16_t EwfMgrGetDriveLetterFromVolumeName(const char16_t* volumeName);  // 0xFFFF
int EwfMgrVolumeNameListIsEmpty(_EWF_VOLUME_NAME_ENTRY* list);            // 0
void EwfMgrVolumeNameEntryPop(_EWF_VOLUME_NAME_ENTRY** list);             // nothing
void EwfMgrVolumeNameListDelete(_EWF_VOLUME_NAME_ENTRY* list);            // nothing
void* EwfMgrOpenProtected(const char16_t* volumeName);                    // null
int EwfMgrClose(void* device);                                            // 0
int EwfMgrClearCommand(void* device);                                     // 0
int EwfMgrSetPersistentData(void* device, unsigned char* data, unsigned long size);  // 0
int EwfMgrCheckpoint(void* device, const char16_t* description);          // 0
int EwfMgrRestore(void* device);                                          // 0
int EwfMgrDisable(void* device, int commit);                              // 0
int EwfMgrEnable(void* device);                                           // 0
int EwfMgrCommit(void* device);                                           // 0
int EwfMgrCommitAndDisableLive(void* device);                             // 0
int EwfMgrCommitFile(void* device, const char16_t* fileName);             // 0
int EwfMgrSetLevel(void* device, const char16_t* description, int level, int deleteLevels);  // 0
_EWF_VOLUME_CONFIG* EwfMgrGetProtectedVolumeConfig(void* device);         // null
_EWF_VOLUME_NAME_ENTRY* EwfMgrGetProtectedVolumeList();                   // null
void* EwfMgrOpenOverlayStore(int openForAsyncIo);                         // null
_EWF_OVERLAY_STORE_CONFIG* EwfMgrGetOverlayStoreConfig(void* overlayStore);  // null
int EwfMgrRegisterLowSpaceNotification(void* overlayStore, int64_t freeBytesRemaining, void* overlapped);  // 0
int EwfMgrActivateHORM(void* device);                                     // 0
int EwfMgrDeactivateHORM(void* device);                                   // 0
// Forwards to the library's EwfMgrIsHORMActivated.
int EwfMgIsHORMActivated(void* device);                                   // 0

}  // extern "C"

// The filter's interface library, loaded once per process on first use.
class CEwfAPIDllMgr {
 public:
  static CEwfAPIDllMgr* GetInstance();
  virtual ~CEwfAPIDllMgr();
  CEwfAPIDllMgr(const CEwfAPIDllMgr&) = delete;
  CEwfAPIDllMgr& operator=(const CEwfAPIDllMgr&) = delete;

  // Null when there is no filter library.
  void* GetEwfApiModule() const { return module_; }
  // Null when the library or the function is missing.
  void* GetEwfApi(const char* name) const;

 private:
  CEwfAPIDllMgr();
  void* module_ = nullptr;
};

class EwfMgr {
 public:
  EwfMgr() = default;
  ~EwfMgr() = default;

  // 1 when the volume of drive "C" + drive is protected.
  static int GetEWFStatus(int drive);
  // State of the first protected volume; disabled when there is none.
  static EWF_STATE GetEWFState();
  // Enable (1), disable with commit (2) or commit (4) on every protected volume, at the
  // next restart; the result of the last of them, 0 when none ran.
  static int SetEWFCommand(int command);
};
