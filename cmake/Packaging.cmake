# The Debian package (scripts/package builds it): the programs, their libraries, the switcher
# plug-ins, the command scripts, the audience models and the skins, in the layout the build
# tree has (programs beside their plug-ins and data), below /usr/lib/tilora:
#   /usr/lib/tilora/bin   the program folder (programs, MSCPlugins/, AMData/, Skin/, *.scp)
#   /usr/lib/tilora/lib   the shared libraries
#   /usr/bin              links to the programs (they resolve their folder through the link)
#   /lib/systemd/system   the agent's and the player's units
#   /etc/default/tilora   the units' settings (kept on upgrade)
# The tree's own build keeps working from build/bin; nothing here changes it.

set(TL_PKG_PROGRAMS screenrunner nodewarden crowdgauge refreshkit tilora-pcsetup)
set(TL_PKG_PLUGINS matrixdrive1 matrixdrive2 viewerdeck)
# Libraries of tests, benchmarks and tools stay out of the package.
set(TL_PKG_SKIP_LIBS "(_tests?|_fake|_peer|_bench|_kit|_shim|_demo)$")

# Every shared library declared below a folder (the deliverables' folders only).
function(tl_pkg_collect_libs dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" AND NOT t MATCHES "${TL_PKG_SKIP_LIBS}")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tl_pkg_collect_libs(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(TL_PKG_LIBS "")
get_property(top_dirs DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
foreach(sub IN LISTS top_dirs)
  if(sub MATCHES "/(platform|Client/|CVLib|Signage/)")
    tl_pkg_collect_libs(${sub} libs)
    list(APPEND TL_PKG_LIBS ${libs})
  endif()
endforeach()
list(REMOVE_ITEM TL_PKG_LIBS uaengine)  # its own folder installs it
list(REMOVE_DUPLICATES TL_PKG_LIBS)

set(tl_pkg_targets "")
foreach(t IN LISTS TL_PKG_PROGRAMS TL_PKG_PLUGINS)
  if(TARGET ${t})
    list(APPEND tl_pkg_targets ${t})
  endif()
endforeach()

foreach(t IN LISTS TL_PKG_PROGRAMS)
  if(TARGET ${t} AND NOT t STREQUAL crowdgauge)  # crowdgauge's folder installs it
    install(TARGETS ${t} RUNTIME DESTINATION bin)
  endif()
endforeach()
install(TARGETS ${TL_PKG_LIBS} LIBRARY DESTINATION lib)
foreach(t matrixdrive1 matrixdrive2)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/../../lib")
    install(TARGETS ${t} LIBRARY DESTINATION bin/MSCPlugins PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
            GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
if(TARGET viewerdeck)
  install(TARGETS viewerdeck LIBRARY DESTINATION bin)
endif()
install(FILES ${CMAKE_BINARY_DIR}/bin/extron_script.scp ${CMAKE_BINARY_DIR}/bin/amx_script.scp DESTINATION bin)

# Links in /usr/bin; the programs find their folder through /proc/self/exe, which names the
# file the link points to.
set(tl_pkg_links ${CMAKE_BINARY_DIR}/pkg-links)
file(MAKE_DIRECTORY ${tl_pkg_links})
foreach(p IN LISTS TL_PKG_PROGRAMS)
  file(CREATE_LINK ../lib/tilora/bin/${p} ${tl_pkg_links}/${p} SYMBOLIC)
  install(FILES ${tl_pkg_links}/${p} DESTINATION /usr/bin)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tilora-agent.service ${CMAKE_SOURCE_DIR}/packaging/tilora-player.service
        DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/default/tilora DESTINATION /etc/default)

# What the package holds, built by "cmake --build <dir> --target package_contents".
add_custom_target(package_contents)
add_dependencies(package_contents ${tl_pkg_targets} ${TL_PKG_LIBS})
if(TARGET uaengine)
  add_dependencies(package_contents uaengine)
endif()
foreach(t skinkit_pictures mvfd_models gae_models headpose_model)
  if(TARGET ${t})
    add_dependencies(package_contents ${t})
  endif()
endforeach()

# The maintainer scripts as dpkg runs them on upgrades and removals, against a stand-in systemctl.
add_test(NAME packaging_maintainer_scripts COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/tests/maintainer-scripts-test.sh)
set_tests_properties(packaging_maintainer_scripts PROPERTIES LABELS unit SKIP_RETURN_CODE 77 TIMEOUT 120)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tilora)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "Tilora video wall <wall@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "video wall agent and player, audience program and signage add-ons")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr/lib/tilora)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
# The player's media engine loads its GStreamer elements at run time: the demuxers, parsers
# and decoders of the files a wall plays (ASF files' demuxer is in the "ugly" set).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-plugins-ugly, gstreamer1.0-libav, fonts-liberation, systemd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chrony | systemd-timesyncd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)
