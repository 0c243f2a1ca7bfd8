#pragma once
// Include once per program. Read only by sanitizer builds: fontconfig and pango under the
// dialog keep their caches until the process ends, and so does the accessibility bus link.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\n"
         "leak:libcairo.so\nleak:libglib-2.0.so\nleak:libharfbuzz.so\nleak:libfreetype.so\nleak:libdbus-1.so\n"
         "leak:libatk-bridge-2.0.so\n";
}
