# Time, zone and name settings speak to systemd over D-Bus and map zone names with ICU.
pkg_check_modules(HOSTKIT_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(HOSTKIT_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
target_link_libraries(hostkit PRIVATE PkgConfig::HOSTKIT_SYSTEMD PkgConfig::HOSTKIT_ICU ${CMAKE_DL_LIBS})
