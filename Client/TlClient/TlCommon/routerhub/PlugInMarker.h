#pragma once
// The mark a switcher driver plug-in carries so the loader can check it without loading
// it: an ELF note in the section ".note.tilora.plugin", read straight from the file.
// It plays the part of a version resource: the file type (a driver library) and the
// build flags, plus the version of the driver interface the plug-in was built against.
#include <cstdint>

#include <routerhub/IConnectMatrix.h>

namespace routerhub {

constexpr char kPlugInNoteName[] = "Tilora";  // with its NUL: 7 bytes, padded to 8
constexpr uint32_t kPlugInNoteType = 0x4d53;  // "MS": matrix-switcher plug-in
constexpr uint32_t kPlugInFileTypeApp = 1;
constexpr uint32_t kPlugInFileTypeDll = 2;
constexpr uint32_t kPlugInFlagDebug = 0x1;  // a debug build: never loaded

// Laid out as the ELF note format wants it: three words, the padded name, the descriptor.
struct PlugInNote {
  uint32_t nameSize;
  uint32_t descSize;
  uint32_t type;
  char name[8];
  uint32_t fileType;
  uint32_t fileFlags;
  uint32_t interfaceVersion;
};

}  // namespace routerhub

// Put once in one source file of a plug-in: TL_MATRIX_PLUGIN_MARKER(kPlugInFileTypeDll, 0)
#define TL_MATRIX_PLUGIN_MARKER(fileType, fileFlags)                                                    \
  namespace {                                                                                           \
  __attribute__((section(".note.tilora.plugin"), used, aligned(4))) const ::routerhub::PlugInNote       \
      tl_plugin_marker = {7, 12, ::routerhub::kPlugInNoteType, "Tilora", (fileType), (fileFlags),        \
                          kMatrixInterfaceVersion};                                                     \
  }
