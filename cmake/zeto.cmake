# Helpers shared by the directories of the project.
#
# zeto_library(NAME DIR [UNIT_PREFIX p] [EXCLUDE regex...] [LINK libs...]): a
# static library of every *.cpp below DIR except tests (*_test.cpp), program
# entry points (*_main.cpp) and sources matching an EXCLUDE regex. Each
# source gets its module name as ZETO_UNIT, the name its log lines and error
# records carry: the path below DIR without ".cpp", with UNIT_PREFIX before
# the names of the sources directly in DIR.
# zeto_unit_name(SOURCE NAME): gives one source another module name.
# zeto_tests(NAME DIR [FLAT] [LINK libs...]): one GoogleTest program of every
# *_test.cpp below DIR (only in DIR itself with FLAT); each test case runs as
# its own ctest test.

function(zeto_library name dir)
  cmake_parse_arguments(ZL "" "UNIT_PREFIX" "LINK;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(re ${ZL_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${re}")
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/fuzz/")
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// no sources yet\n")
    set(srcs ${stub})
  endif()
  foreach(src ${srcs})
    file(RELATIVE_PATH rel ${dir} ${src})
    string(REGEX REPLACE "\\.cpp$" "" unit ${rel})
    if(NOT unit MATCHES "/")
      set(unit "${ZL_UNIT_PREFIX}${unit}")
    endif()
    zeto_unit_name(${src} ${unit})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ZL_LINK})
endfunction()

function(zeto_unit_name src unit)
  set_source_files_properties(${src} PROPERTIES COMPILE_DEFINITIONS "ZETO_UNIT=\"${unit}\"")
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
