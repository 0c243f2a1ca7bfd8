// The slide element's playlist file: parsed from the input and read into items.
#include <cstddef>
#include <cstdint>

#include <ldutil/LdXML.h>
#include <platform/DebugOut.h>

#include "Signage/viewerdeck/LqxRAVAreda.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  plat::SetDebugEnabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LdXMLReader reader;
  if (!reader.LoadXML(data, size, nullptr)) return 0;
  const SlidePlaylist list = ReadSlidePlaylist(reader.GetRootElement());
  // Every item is a copyable value.
  for (const AMS_SLIDE_ITEM& item : list.items) {
    AMS_SLIDE_ITEM copy;
    copy.CopyFrom(item);
    if (!(copy == item)) __builtin_trap();
  }
  return 0;
}
