// A stand-in for the write filter's interface library, loaded by the tests from the
// install folder. Volumes come from TL_EWF_FAKE_VOLUMES ("C:0,D:1": letter and state,
// 0 enabled); every command is appended to the file TL_EWF_FAKE_LOG.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <hostkit/EwfMgr.h>

namespace {

// What an open handle points to. The state is taken when the device is opened, so a later change
// of the environment does not reach a handle already open.
struct Device {
  char16_t letter;
  EWF_STATE state;
};

// Appends one line such as "open C" and closes the file at once, so the test can read and remove
// it between two commands. A null device is written as '-'.
void Log(const char* what, void* device) {
  const char* path = std::getenv("TL_EWF_FAKE_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %c\n", what, device ? static_cast<char>(static_cast<Device*>(device)->letter) : '-');
    std::fclose(f);
  }
}

// The name lies directly behind the entry in the same block, so one free releases both. The zeroed
// block leaves Next null, which ends the list.
_EWF_VOLUME_NAME_ENTRY* NewEntry(char letter) {
  const char16_t name[] = {static_cast<char16_t>(letter), u':', 0};
  auto* e = static_cast<_EWF_VOLUME_NAME_ENTRY*>(std::calloc(1, sizeof(_EWF_VOLUME_NAME_ENTRY) + sizeof name));
  std::memcpy(e->Name, name, sizeof name);
  return e;
}

void FreeList(_EWF_VOLUME_NAME_ENTRY* list) {
  while (list) {
    _EWF_VOLUME_NAME_ENTRY* next = list->Next;
    std::free(list);
    list = next;
  }
}

EWF_STATE StateOf(char16_t letter) {
  const char* volumes = std::getenv("TL_EWF_FAKE_VOLUMES");
  // In "C:0,D:1" the first step is 4, past the comma to D, and the next is 3, onto the terminating
  // zero, which ends the walk. The checks run left to right and stop before reading beyond the
  // end.
  for (const char* p = volumes ? volumes : ""; p[0] && p[1] == ':' && p[2]; p += (p[3] == ',' ? 4 : 3))
    if (p[0] == letter) return p[2] == '0' ? EWF_ENABLED : EWF_DISABLED;
  return EWF_DISABLED;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) _EWF_VOLUME_NAME_ENTRY* EwfMgrGetProtectedVolumeList() {
  const char* volumes = std::getenv("TL_EWF_FAKE_VOLUMES");
  _EWF_VOLUME_NAME_ENTRY* head = nullptr;
  _EWF_VOLUME_NAME_ENTRY** tail = &head;
  // Entries are linked at the tail, so the list keeps the order of the variable and its first
  // volume comes first.
  for (const char* p = volumes ? volumes : ""; p[0] && p[1] == ':' && p[2]; p += (p[3] == ',' ? 4 : 3)) {
    *tail = NewEntry(p[0]);
    tail = &(*tail)->Next;
    if (!p[3]) break;
  }
  // An empty list is one entry with an empty name, as the filter hands it out.
  return head ? head : static_cast<_EWF_VOLUME_NAME_ENTRY*>(std::calloc(1, sizeof(_EWF_VOLUME_NAME_ENTRY) + 4));
}
__attribute__((visibility("default"))) int EwfMgrVolumeNameListIsEmpty(_EWF_VOLUME_NAME_ENTRY* l) {
  return !l || l->Name[0] == 0;
}
// Frees the first entry and moves the caller's pointer on. After the last one an entry with an
// empty name takes its place, so the list ends by EwfMgrVolumeNameListIsEmpty and not by a null
// pointer, and still has to be deleted.
__attribute__((visibility("default"))) void EwfMgrVolumeNameEntryPop(_EWF_VOLUME_NAME_ENTRY** l) {
  if (!l || !*l) return;
  _EWF_VOLUME_NAME_ENTRY* next = (*l)->Next;
  std::free(*l);
  *l = next ? next : static_cast<_EWF_VOLUME_NAME_ENTRY*>(std::calloc(1, sizeof(_EWF_VOLUME_NAME_ENTRY) + 4));
}
__attribute__((visibility("default"))) void EwfMgrVolumeNameListDelete(_EWF_VOLUME_NAME_ENTRY* l) { FreeList(l); }
__attribute__((visibility("default"))) char16_t EwfMgrGetDriveLetterFromVolumeName(const char16_t* v) {
  return v ? v[0] : 0xFFFF;
}
__attribute__((visibility("default"))) void* EwfMgrOpenProtected(const char16_t* v) {
  // A missing name gives the invalid handle -1, not null.
  if (!v || !v[0]) return reinterpret_cast<void*>(-1);
  auto* d = new Device{v[0], StateOf(v[0])};
  Log("open", d);
  return d;
}
__attribute__((visibility("default"))) int EwfMgrClose(void* d) {
  // Logged before the delete, because the letter is read from the device.
  Log("close", d);
  delete static_cast<Device*>(d);
  return 1;
}
__attribute__((visibility("default"))) int EwfMgrClearCommand(void* d) {
  Log("clear", d);
  return 1;
}
__attribute__((visibility("default"))) int EwfMgrEnable(void* d) {
  Log("enable", d);
  return 1;
}
__attribute__((visibility("default"))) int EwfMgrDisable(void* d, int commit) {
  Log(commit ? "disable+commit" : "disable", d);
  return 1;
}
__attribute__((visibility("default"))) int EwfMgrCommit(void* d) {
  Log("commit", d);
  return 1;
}
__attribute__((visibility("default"))) _EWF_VOLUME_CONFIG* EwfMgrGetProtectedVolumeConfig(void* d) {
  auto* c = static_cast<_EWF_VOLUME_CONFIG*>(std::calloc(1, sizeof(_EWF_VOLUME_CONFIG)));
  c->Type = EWF_RAM;
  c->State = static_cast<Device*>(d)->state;
  return c;
}
// 7 differs from both the fallback 0 and the 1 of the other commands, so a caller can tell that
// the answer came from here.
__attribute__((visibility("default"))) int EwfMgrIsHORMActivated(void*) { return 7; }

}  // extern "C"
