# Time, zone and name settings speak to systemd over D-Bus and map zone names with ICU.
pkg_check_modules(HOSTKIT_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(HOSTKIT_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
target_link_libraries(hostkit PRIVATE PkgConfig::HOSTKIT_SYSTEMD PkgConfig::HOSTKIT_ICU ${CMAKE_DL_LIBS})

# The tests load this stand-in for the write filter's library from a folder of their own.
add_library(hostkit_ewf_fake MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/EwfFakeModule.cpp)
