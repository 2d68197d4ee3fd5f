# Helpers shared by the directories of the project.
#
# zeto_library(NAME DIR [LINK libs...]): a static library of every *.cpp below
# DIR except tests (*_test.cpp) and program entry points (*_main.cpp).
# zeto_tests(NAME DIR [FLAT] [LINK libs...]): one GoogleTest program of every
# *_test.cpp below DIR (only in DIR itself with FLAT); each test case runs as
# its own ctest test.

function(zeto_library name dir)
  cmake_parse_arguments(ZL "" "" "LINK" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/fuzz/")
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ZL_LINK})
endfunction()

function(zeto_tests name dir)
  if(NOT ZETO_TESTS)
    return()
  endif()
  cmake_parse_arguments(ZT "FLAT" "" "LINK" ${ARGN})
  if(ZT_FLAT)
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ZT_LINK} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
