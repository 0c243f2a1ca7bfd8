# Time, zone and name settings speak to systemd over D-Bus and map zone names with ICU.
pkg_check_modules(HOSTKIT_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(HOSTKIT_ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
target_link_libraries(hostkit PRIVATE PkgConfig::HOSTKIT_SYSTEMD PkgConfig::HOSTKIT_ICU ${CMAKE_DL_LIBS})

# The tests load this stand-in for the write filter's library from a folder of their own.
add_library(hostkit_ewf_fake MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/EwfFakeModule.cpp)

# The tests speak to stand-in services on a private bus of their own.
function(hostkit_periphery_test_deps)
  if(TARGET hostkit_tests)
    target_link_libraries(hostkit_tests PRIVATE PkgConfig::HOSTKIT_SYSTEMD)
  endif()
endfunction()
cmake_language(DEFER CALL hostkit_periphery_test_deps)

# The write-filter tests load the stand-in from the build folder: build it with them.
function(hostkit_ewf_fake_dep)
  if(TARGET hostkit_tests)
    add_dependencies(hostkit_tests hostkit_ewf_fake)
  endif()
endfunction()
cmake_language(DEFER CALL hostkit_ewf_fake_dep)
