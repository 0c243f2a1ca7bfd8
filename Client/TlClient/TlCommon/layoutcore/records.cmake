# The layout records: the reader and writer of whole wall layouts and their queries, part
# of the layout model library, with tests of their own.
target_sources(layoutcore PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CTLLHelper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CTLLHelperWrite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CTLLHelperQuery.cpp)

tl_test(layoutrecords_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/CTLLHelperTestSupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CTLLHelperRecordsTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CTLLHelperReadTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CTLLHelperWriteTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CTLLHelperQueryTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/CTLLHelperRewriteTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/TreeDump.cpp
  DEPS layoutcore
  LABELS unit asan)
# Declared from the top folder, so the fixtures are named here rather than found from the
# test's source folder.
# Sanitizer and fuzz builds may leave the test out.
if(TARGET layoutrecords_tests)
  target_compile_definitions(layoutrecords_tests PRIVATE
    TLL_TEST_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/tests/fixtures")
endif()
