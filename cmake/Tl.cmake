# TL_LINKER=lld links with lld: the default linker takes about three times as long, and
# the test command links several hundred programs and libraries in three trees.
set(TL_LINKER "" CACHE STRING "linker passed as -fuse-ld (lld); empty: the compiler's own")
if(TL_LINKER)
  add_link_options(-fuse-ld=${TL_LINKER})
endif()

# TL_BUILD_TOOLS_FROM=<bin folder of a built plain tree>: the programs that only write files
# at build time (the age kit's reference face and trainer, the skin painter) run from that
# tree instead of being built again here. The test command gives it to the sanitizer
# trees, which would otherwise build them a second and third time for nothing they test.
set(TL_BUILD_TOOLS_FROM "" CACHE PATH "bin folder of a plain tree whose build-time tools this tree runs")
function(tl_build_tool_from_plain_tree name)
  if(NOT EXISTS ${TL_BUILD_TOOLS_FROM}/${name})
    message(FATAL_ERROR "${name} is not built in ${TL_BUILD_TOOLS_FROM} (TL_BUILD_TOOLS_FROM)")
  endif()
  add_executable(${name} IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${TL_BUILD_TOOLS_FROM}/${name})
endfunction()

# tl_library(<name> [STATIC|MODULE] SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   A deliverable library; shared unless STATIC or MODULE is given.
function(tl_library name)
  cmake_parse_arguments(A "STATIC;MODULE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_STATIC)
    add_library(${name} STATIC ${A_SOURCES})
  elseif(A_MODULE)
    add_library(${name} MODULE ${A_SOURCES})
  else()
    add_library(${name} SHARED ${A_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS} Threads::Threads)
  tl_unity(${name})
endfunction()

# tl_unity(<target>): with TL_UNITY the target's sources are compiled in groups of up to 64
# (every target here fits in one), one translation unit each: most of a file's compile time
# is its headers, and the test command builds every tree from scratch. So file-local names
# must not repeat within a target, and a file's using-directives reach the files after it.
function(tl_unity name)
  if(NOT TL_UNITY)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 64)
endfunction()

# Seconds the longer tests take on two cores in each tree of the test command (plain,
# asan, tsan; 0: not run there). CTest starts the costliest tests first, so a long test is
# not left running alone at the end while the other core idles; a fresh tree has no
# timings of its own yet. Only the order of the run depends on these numbers.
set(TL_TEST_SECONDS
  # test                         plain  asan  tsan
  crowdgauge_process_tests          18     0     0
  crowdgauge_scene_tests            37     0     0
  crowdgauge_wizard_window_tests     0    40     0
  datagramear_netns_tests           12     0    11
  eventjournal_tests                 0    31    50
  fetchclient_tests                  0    22    25
  graphcompositor_tests              0     8     0
  graphsmith_gst_netns_tests        19     0     0
  graphsmith_gst_tests              22     0     0
  hostkit_tests                      0    46    47
  imgunpack_tests                    0    23     0
  launchpad_tests                   15     0    17
  launchpad_tlthread_tests           0     8     9
  nodewarden_tests                   0    27    26
  nodewarden_wall_tests            200     0     0
  packetintake_element_tests         0     8     0
  packetintake_tests                 0    11    12
  refreshkit_dialog_tests           11     0     0
  refreshkit_killsweep_tests       250     0     0
  refreshkit_sandbox_tests          13     0     0
  screenrunner_locator_tests         0     8     8
  screenrunner_mediasync_tests       0    20    21
  screenrunner_sync_tests            0    40    39
  screenrunner_tests                 0   140   140
  screenrunner_wall_tests          350     0     0
  settingstore_tests                 0    10    15
  sockhub_tests                      0    34    34
  trafficcap_preload_tests           8     0     0
  uaengine_inference_tests           0     9     0
  uaengine_interface_tests           0     6    11
  uaengine_soak_tests                0     4    60
  walldemo_tests                   180     0     0
  nodewarden_wall_tests.AgentWallTest.UpdateOutcomes 42 0 0
  screenrunner_wall_tests.WallClockTest.KilledMasterIsReplacedByOneMasterWithoutASecondGap 79 0 0
  screenrunner_wall_tests.WallStreamResyncTest.PlayerBehindRestartsTheStreamOnTheSameTicksAndTheWallStaysQuiet 45 0 0)
# The value of a test entry in a table of "name plain asan tsan" rows, for this tree: its
# own row, or for one test of a program (program.Suite.Test) its program's row. Empty when
# neither is listed.
function(tl_test_table table name out)
  list(FIND ${table} ${name} at)
  if(at LESS 0)
    string(REGEX REPLACE "\\..*" "" program "${name}")
    list(FIND ${table} ${program} at)
  endif()
  set(value "")
  if(at GREATER_EQUAL 0)
    if(TL_SANITIZE MATCHES "^(address|fuzz)$")
      math(EXPR at "${at} + 2")
    elseif(TL_SANITIZE STREQUAL "thread")
      math(EXPR at "${at} + 3")
    else()
      math(EXPR at "${at} + 1")
    endif()
    list(GET ${table} ${at} value)
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(tl_test_cost name out)
  tl_test_table(TL_TEST_SECONDS ${name} cost)
  if(cost STREQUAL "")
    set(cost 0)
  endif()
  set(${out} ${cost} PARENT_SCOPE)
endfunction()

# How much of a processor a test keeps busy, in quarters, in each tree (plain, asan, tsan):
# its CPU time over its run time on two cores, half as much again for the bursts (twice in
# the sanitizer trees, measured beside other work), rounded up. The test command runs ctest
# with four slots a processor and a test takes its quarters of them, so tests that mostly
# wait for real time to pass (walls of players) run several to a core and the others one to
# a core. A test not listed takes a whole processor.
set(TL_TEST_QUARTERS
  # test                         plain  asan  tsan
  crowdgauge_process_tests           2     4     4
  crowdgauge_wizard_window_tests     4     4     4
  datagramear_netns_tests            1     4     2
  datagramear_tests                  4     1     4
  graphsmith_gst_tests               3     4     4
  hostkit_tests                      4     2     2
  launchpad_tests                    1     4     2
  launchpad_tlthread_tests           4     1     4
  nodewarden_tests                   4     2     3
  nodewarden_wall_tests              2     4     4
  nodewarden_wall_tests.AgentWallTest.BurstOfRequestsIsRunOrLoggedAndHeartbeatsAnswered 4 4 4
  nodewarden_wall_tests.AgentWallTest.ServerJobsPlayerCommandsAndCaptureSync 4 4 4
  pipepost_tests                     4     3     4
  platform_tests                     4     2     4
  rtspsource_keepalive_tests         1     4     4
  rtspsource_server_tests            2     4     4
  screenrunner_locator_tests         4     2     2
  screenrunner_mediasync_tests       4     2     3
  screenrunner_sync_tests            4     2     2
  screenrunner_tests                 4     2     3
  screenrunner_tests.WallMediaStreamTest.PictureStreamOfAPlaylistShowsAndItsReceiverStopsAfterIt 4 4 4
  screenrunner_tests.WallTickerTest.TheBottomRowCrawlsInStepAndJoinsAtTheSeam 4 4 4
  screenrunner_wall_tests            2     4     4
  screenrunner_wall_tests.WallSceneChangeTest.CarryOnScenesKeepTheRunningVideoAcrossTheChanges 4 4 4
  screenrunner_wall_tests.WallStreamResyncTest.ChangedStreamRestartsOnTheSameTicksOnEveryPlayer 4 4 4
  screenrunner_wall_tests.WallStreamResyncTest.PlayerBehindRestartsTheStreamOnTheSameTicksAndTheWallStaysQuiet 4 4 4
  sockhub_tests                      4     1     1
  trafficcap_preload_tests           1     4     4
  walldemo_fail_tests                3     4     4)

# Sets the order (the listed seconds, else COST) and the share of the processors of one
# registered test entry.
function(tl_test_schedule name)
  cmake_parse_arguments(A "" "COST" "" ${ARGN})
  list(FIND TL_TEST_SECONDS ${name} listed)
  if(DEFINED A_COST AND listed LESS 0)
    set(cost ${A_COST})
  else()
    tl_test_cost(${name} cost)
  endif()
  tl_test_table(TL_TEST_QUARTERS ${name} quarters)
  if(quarters STREQUAL "")
    set(quarters 4)
  endif()
  set_tests_properties(${name} PROPERTIES COST ${cost} PROCESSORS ${quarters})
endfunction()

# tl_test_each(<program> FILES ...)
#   Runs every test of the given sources of a registered program as a CTest entry of its own
#   (<program>.<Suite>.<Test>), so that tests which spend their time waiting run side by side
#   and a failure reruns one test, not the program. The program's own entry keeps the rest.
function(tl_test_each program)
  cmake_parse_arguments(A "" "" "FILES" ${ARGN})
  if(NOT TEST ${program})
    return()
  endif()
  get_test_property(${program} LABELS labels)
  get_test_property(${program} TIMEOUT timeout)
  get_test_property(${program} ENVIRONMENT env)
  set(names)
  foreach(file IN LISTS A_FILES)
    # A test added to the file changes the entries.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} lines REGEX "^ *(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P) *\\(")
    foreach(line IN LISTS lines)
      if(line MATCHES "^ *TEST(_F|_P)? *\\( *([A-Za-z0-9_]+) *, *([A-Za-z0-9_]+)")
        set(name "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
        # A disabled test gets no entry: it would run nothing.
        if(NOT name MATCHES "\\.DISABLED_")
          list(APPEND names "${name}")
        endif()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  # Each test costs an equal part of the program's listed seconds.
  list(LENGTH names count)
  tl_test_cost(${program} cost)
  if(count GREATER 0)
    math(EXPR cost "${cost} / ${count}")
  endif()
  set(rest)
  foreach(test IN LISTS names)
    # Instances of a parameterised test are named Prefix/Suite.Test/N.
    set(filter "${test}:*/${test}/*:${test}/*")
    string(APPEND rest ":${filter}")
    add_test(NAME ${program}.${test} COMMAND ${program} --gtest_color=no --gtest_filter=${filter})
    set_tests_properties(${program}.${test} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} ENVIRONMENT "${env}")
    tl_test_schedule(${program}.${test} COST ${cost})
  endforeach()
  if(rest)
    string(SUBSTRING "${rest}" 1 -1 rest)
    set_tests_properties(${program} PROPERTIES ENVIRONMENT "${env};GTEST_FILTER=-${rest}")
  endif()
endfunction()

# tl_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#   One gtest binary registered with CTest. LABELS: unit (default), netns
#   (needs root), e2e; add asan / tsan to run it in the sanitizer builds too.
#   The clang fuzz build also builds and runs the tests labelled asan, so one
#   instrumented tree serves both. With TL_ASAN_TESTS_ELSEWHERE a plain tree leaves
#   those tests to that tree, so the test command builds and runs each test once there.
function(tl_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  # A sanitizer build only builds and runs the tests that asked for it; the others stay
  # declared (folders may refer to them) but are neither built nor registered.
  set(skip OFF)
  if(TL_SANITIZE MATCHES "^(address|fuzz)$" AND NOT "asan" IN_LIST A_LABELS)
    set(skip ON)
  elseif(TL_SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST A_LABELS)
    set(skip ON)
  elseif(TL_ASAN_TESTS_ELSEWHERE AND NOT TL_SANITIZE AND "asan" IN_LIST A_LABELS)
    set(skip ON)
  endif()
  if(skip)
    # Still built when something else needs it (a benchmark that runs a test binary).
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    tl_test_build_speed(${name})
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  tl_test_build_speed(${name})
  add_dependencies(tests_all ${name})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "TILORA_TEST_SRC=${CMAKE_CURRENT_SOURCE_DIR}")
  tl_test_schedule(${name})
endfunction()

# Test sources are most of the compile time: every one parses the gtest and gmock
# headers, and optimising their many small test bodies costs more than it gains. They
# share one precompiled header and are not optimised in any tree; the libraries they
# test keep the build's own flags.
# In the fuzz tree the tests' own sources are left without the fuzzer's coverage
# instrumentation (ASan and UBSan stay): no fuzz target links them, and it costs a third
# of their compile time.
set(TL_TEST_NO_COVERAGE)
if(TL_FUZZ)
  set(TL_TEST_NO_COVERAGE -fno-sanitize=fuzzer-no-link)
endif()
function(tl_test_build_speed name)
  if(NOT TARGET tl_test_pch)
    file(WRITE ${CMAKE_BINARY_DIR}/tl_test_pch.cpp "int main() { return 0; }\n")
    add_executable(tl_test_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/tl_test_pch.cpp)
    target_link_libraries(tl_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(tl_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <string> <vector> <map> <memory> <functional>
      <thread> <chrono> <mutex> <filesystem> <fstream> <sstream>)
    target_compile_options(tl_test_pch PRIVATE -O0 ${TL_TEST_NO_COVERAGE})
  endif()
  target_precompile_headers(${name} REUSE_FROM tl_test_pch)
  target_compile_options(${name} PRIVATE -O0 ${TL_TEST_NO_COVERAGE})
  tl_unity(${name})
endfunction()

# tl_fuzz(<name> SOURCES ... [DEPS ...])
#   A libFuzzer target, built only in the fuzz build (clang, TL_FUZZ=ON). Its seed
#   corpus is the folder corpus/ beside the CMakeLists.txt that declares it.
function(tl_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TL_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  add_dependencies(fuzz_all ${name})
  set_property(GLOBAL APPEND PROPERTY TL_FUZZ_LIST "${name}|${CMAKE_CURRENT_SOURCE_DIR}/corpus")
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt.
function(tl_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
