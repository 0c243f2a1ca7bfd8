/*
 * Asks the write filter's interface library for its state and sends it commands, looking each
 * function up by name at the moment of the call. The extern "C" functions pass their arguments
 * through Forward or ForwardVoid, which get the address from the single CEwfAPIDllMgr and do
 * without when there is none. GetEWFStatus and SetEWFCommand walk the list of protected volumes:
 * open the head entry, act on the device, close it, pop the entry. GetEWFState looks at the first
 * entry only. With no library the list is null, and all three return before they touch a device.
 */
#include <hostkit/EwfMgr.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <platform/DebugOut.h>
#include <platform/Paths.h>

namespace {

constexpr const char* kEwfLibrary = "libewfapi.so";

// Handles that stand for "no device".
bool IsValidDevice(void* device) { return device != nullptr && device != reinterpret_cast<void*>(-1); }

// The function type is put together from R and the argument types at the call, and the address is
// cast to it unchecked. Each caller must therefore pass exactly the types the library function
// takes; a narrower integer would compile and still break the call.
template <typename R, typename... A>
R Forward(const char* name, R fallback, A... args) {
  using Fn = R (*)(A...);
  auto fn = reinterpret_cast<Fn>(CEwfAPIDllMgr::GetInstance()->GetEwfApi(name));
  return fn ? fn(args...) : fallback;
}

template <typename... A>
void ForwardVoid(const char* name, A... args) {
  using Fn = void (*)(A...);
  auto fn = reinterpret_cast<Fn>(CEwfAPIDllMgr::GetInstance()->GetEwfApi(name));
  if (fn) fn(args...);
}

// Pops the first entry; false when the list did not move on, which ends any walk over it.
bool Pop(_EWF_VOLUME_NAME_ENTRY*& list) {
  // When the library lacks the pop function, ForwardVoid does nothing and the head stays where it
  // was. Without this comparison the walks would handle the same entry forever.
  _EWF_VOLUME_NAME_ENTRY* before = list;
  EwfMgrVolumeNameEntryPop(&list);
  return list != before;
}

// The fallback of EwfMgrVolumeNameListIsEmpty is 0, which reads as "not empty", so without that
// function only a null head counts as the end.
bool IsEmpty(_EWF_VOLUME_NAME_ENTRY* list) { return list == nullptr || EwfMgrVolumeNameListIsEmpty(list) != 0; }

}  // namespace

// RTLD_NOW makes a library with unresolved symbols fail here instead of in the middle of a call.
// RTLD_LOCAL keeps its exports, which bear the same names as the forwarding functions below, out
// of the global symbol lookup. A failed load leaves module_ null, and GetEwfApi then answers null
// for every name.
CEwfAPIDllMgr::CEwfAPIDllMgr() {
  const auto path = plat::InstallDir() / kEwfLibrary;
  module_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

CEwfAPIDllMgr::~CEwfAPIDllMgr() {
  if (module_) ::dlclose(module_);
}

CEwfAPIDllMgr* CEwfAPIDllMgr::GetInstance() {
  static CEwfAPIDllMgr instance;
  return &instance;
}

void* CEwfAPIDllMgr::GetEwfApi(const char* name) const {
  if (!module_ || !name) return nullptr;
  return ::dlsym(module_, name);
}

extern "C" {

// 0xFFFF is not a character in UTF-16, so the fallback cannot be mistaken for a drive letter.
char16_t EwfMgrGetDriveLetterFromVolumeName(const char16_t* v) {
  return Forward<char16_t>("EwfMgrGetDriveLetterFromVolumeName", char16_t(0xFFFF), v);
}
int EwfMgrVolumeNameListIsEmpty(_EWF_VOLUME_NAME_ENTRY* l) { return Forward<int>("EwfMgrVolumeNameListIsEmpty", 0, l); }
void EwfMgrVolumeNameEntryPop(_EWF_VOLUME_NAME_ENTRY** l) { ForwardVoid("EwfMgrVolumeNameEntryPop", l); }
void EwfMgrVolumeNameListDelete(_EWF_VOLUME_NAME_ENTRY* l) { ForwardVoid("EwfMgrVolumeNameListDelete", l); }
void* EwfMgrOpenProtected(const char16_t* v) { return Forward<void*>("EwfMgrOpenProtected", nullptr, v); }
int EwfMgrClose(void* d) { return Forward<int>("EwfMgrClose", 0, d); }
int EwfMgrClearCommand(void* d) { return Forward<int>("EwfMgrClearCommand", 0, d); }
int EwfMgrSetPersistentData(void* d, unsigned char* data, unsigned long size) {
  return Forward<int>("EwfMgrSetPersistentData", 0, d, data, size);
}
int EwfMgrCheckpoint(void* d, const char16_t* desc) { return Forward<int>("EwfMgrCheckpoint", 0, d, desc); }
int EwfMgrRestore(void* d) { return Forward<int>("EwfMgrRestore", 0, d); }
int EwfMgrDisable(void* d, int commit) { return Forward<int>("EwfMgrDisable", 0, d, commit); }
int EwfMgrEnable(void* d) { return Forward<int>("EwfMgrEnable", 0, d); }
int EwfMgrCommit(void* d) { return Forward<int>("EwfMgrCommit", 0, d); }
int EwfMgrCommitAndDisableLive(void* d) { return Forward<int>("EwfMgrCommitAndDisableLive", 0, d); }
int EwfMgrCommitFile(void* d, const char16_t* f) { return Forward<int>("EwfMgrCommitFile", 0, d, f); }
int EwfMgrSetLevel(void* d, const char16_t* desc, int level, int del) {
  return Forward<int>("EwfMgrSetLevel", 0, d, desc, level, del);
}
_EWF_VOLUME_CONFIG* EwfMgrGetProtectedVolumeConfig(void* d) {
  return Forward<_EWF_VOLUME_CONFIG*>("EwfMgrGetProtectedVolumeConfig", nullptr, d);
}
_EWF_VOLUME_NAME_ENTRY* EwfMgrGetProtectedVolumeList() {
  return Forward<_EWF_VOLUME_NAME_ENTRY*>("EwfMgrGetProtectedVolumeList", nullptr);
}
void* EwfMgrOpenOverlayStore(int async) { return Forward<void*>("EwfMgrOpenOverlayStore", nullptr, async); }
_EWF_OVERLAY_STORE_CONFIG* EwfMgrGetOverlayStoreConfig(void* s) {
  return Forward<_EWF_OVERLAY_STORE_CONFIG*>("EwfMgrGetOverlayStoreConfig", nullptr, s);
}
int EwfMgrRegisterLowSpaceNotification(void* s, int64_t freeBytes, void* overlapped) {
  return Forward<int>("EwfMgrRegisterLowSpaceNotification", 0, s, freeBytes, overlapped);
}
int EwfMgrActivateHORM(void* d) { return Forward<int>("EwfMgrActivateHORM", 0, d); }
int EwfMgrDeactivateHORM(void* d) { return Forward<int>("EwfMgrDeactivateHORM", 0, d); }
int EwfMgIsHORMActivated(void* d) { return Forward<int>("EwfMgrIsHORMActivated", 0, d); }

}  // extern "C"

int EwfMgr::GetEWFStatus(int drive) {
  _EWF_VOLUME_NAME_ENTRY* list = EwfMgrGetProtectedVolumeList();
  if (!list) return 0;
  int result = 0;
  while (!IsEmpty(list)) {
    void* device = EwfMgrOpenProtected(list->Name);
    if (!IsValidDevice(device)) break;
    const bool match = list->Name[0] == static_cast<char16_t>(u'C' + drive);
    // Closed before the match is acted on, so neither way out of the loop leaves the device open.
    EwfMgrClose(device);
    if (match) {
      result = 1;
      break;
    }
    if (!Pop(list)) break;
  }
  EwfMgrVolumeNameListDelete(list);
  return result;
}

EWF_STATE EwfMgr::GetEWFState() {
  _EWF_VOLUME_NAME_ENTRY* list = EwfMgrGetProtectedVolumeList();
  if (!list) return EWF_DISABLED;
  if (IsEmpty(list)) {
    EwfMgrVolumeNameListDelete(list);
    return EWF_DISABLED;
  }
  EwfMgrGetDriveLetterFromVolumeName(list->Name);
  void* device = EwfMgrOpenProtected(list->Name);
  if (!IsValidDevice(device)) {
    EwfMgrVolumeNameListDelete(list);
    return EWF_DISABLED;
  }
  EWF_STATE state = EWF_DISABLED;
  if (_EWF_VOLUME_CONFIG* config = EwfMgrGetProtectedVolumeConfig(device)) {
    state = config->State;
    std::free(config);
  }
  // A close that succeeds clears the pointer, so the check at the end does not close the device
  // twice; one that answers 0 gets a second try there.
  if (EwfMgrClose(device)) {
    device = nullptr;
    Pop(list);
  }
  EwfMgrVolumeNameListDelete(list);
  if (IsValidDevice(device)) EwfMgrClose(device);
  return state;
}

// The result is overwritten by each volume: 0 from the first and 1 from the second gives 1. A
// volume that cannot be opened ends the walk, and the result of the one before it stands.
int EwfMgr::SetEWFCommand(int command) {
  _EWF_VOLUME_NAME_ENTRY* list = EwfMgrGetProtectedVolumeList();
  if (!list) return 0;
  int result = 0;
  while (!IsEmpty(list)) {
    void* device = EwfMgrOpenProtected(list->Name);
    if (!IsValidDevice(device)) break;
    EwfMgrClearCommand(device);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    switch (command) {
      case EWF_ENABLE: result = EwfMgrEnable(device); break;
      case EWF_DISABLE: result = EwfMgrDisable(device, 1); break;
      case EWF_COMMIT: result = EwfMgrCommit(device); break;
      // Other values, such as 0 or 3, send nothing and leave the result at 0, but
      // EwfMgrClearCommand has already run for the volume.
      default: break;
    }
    EwfMgrClose(device);
    if (!Pop(list)) break;
  }
  EwfMgrVolumeNameListDelete(list);
  return result;
}
