#include <platform/AppMain.h>

#include "CscreenrunnerApp.h"

// Read only by sanitizer builds. The ticker and identify overlays draw with pango and
// fontconfig, whose caches live until the process ends and whose font thread syncs out of
// the thread checker's sight; glib's reader-writer locks under pango trip the checker's own
// deadlock detector; SDL, and the D-Bus library it opens for a window, keep small tables
// of their own to the end.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\n"
         "leak:libcairo.so\nleak:libglib-2.0.so\nleak:libSDL2-2.0.so\nleak:libdbus-1.so\n";
}
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libfontconfig.so\ncalled_from_lib:libpangoft2-1.0.so\nrace:libfontconfig.so\n"
         "race:libpango-1.0.so\nrace:libpangoft2-1.0.so\nrace:libpangocairo-1.0.so\nrace:libcairo.so\n"
         "race:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libharfbuzz.so\nrace:libfreetype.so\n"
         "mutex:libglib-2.0.so\nmutex:libpango-1.0.so\nmutex:libfontconfig.so\ndeadlock:libglib-2.0.so\n";
}

int main(int argc, char** argv) { return plat::RunApp<CscreenrunnerApp>(argc, argv); }
