// The plug-in's entry points, called by the SDK host by their plain names.
#include <new>

#include "LqxRAVAreda.h"

#define VD_EXPORT extern "C" __attribute__((visibility("default")))

VD_EXPORT LqxElement* CreateATOBJInstance() {
  try {
    return new LqxRAVAreda();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

VD_EXPORT void ReleaseATOBJInstance(LqxElement*) {}

VD_EXPORT long LoadATOBJToolBoxIcon() { return 0; }

VD_EXPORT long OpenATOBJPropertyDialog() { return 0; }
