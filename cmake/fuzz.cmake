# The libFuzzer configuration: every fuzz/<name>_fuzz.cpp becomes the program
# <name>_fuzz, linked with the product libraries it calls. Only those
# libraries and the programs are built; the product's own programs, tests and
# benchmarks are not part of this configuration.
#
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZETO_FUZZ=ON
#   cmake --build build-fuzz -j2
#
# bench/fuzz.sh builds and runs them.

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ZETO_FUZZ needs clang++ (CC=clang CXX=clang++)")
endif()

# The libraries get the coverage instrumentation and the sanitizers; only the
# fuzz programs link the fuzzer's driver.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

add_subdirectory(lib/core EXCLUDE_FROM_ALL)
add_subdirectory(lib/storage EXCLUDE_FROM_ALL)
add_subdirectory(lib/service EXCLUDE_FROM_ALL)
add_subdirectory(boot EXCLUDE_FROM_ALL)
add_subdirectory(updater EXCLUDE_FROM_ALL)

# The checksum tool the manifest verifier runs once per listed file, built
# without instrumentation so that each run starts fast.
add_executable(zeto-cksum-fuzz ${PROJECT_SOURCE_DIR}/tools/zeto_cksum.cpp
                               ${PROJECT_SOURCE_DIR}/tools/crc32.cpp)
target_include_directories(zeto-cksum-fuzz PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(zeto-cksum-fuzz PRIVATE zeto_crc)
set_property(TARGET zeto-cksum-fuzz PROPERTY COMPILE_OPTIONS -O2)
set_property(TARGET zeto-cksum-fuzz PROPERTY LINK_OPTIONS "")

# Which product libraries each program needs.
set(ZETO_FUZZ_LINK_keyvalue zcore)
set(ZETO_FUZZ_LINK_section zcore)
set(ZETO_FUZZ_LINK_cksum zboot)
set(ZETO_FUZZ_LINK_voltab zstorage)
set(ZETO_FUZZ_LINK_volpath zstorage)
set(ZETO_FUZZ_LINK_sfdisk updt zboot)
set(ZETO_FUZZ_LINK_servicecfg zservice)
set(ZETO_FUZZ_LINK_strings updt zboot)

file(GLOB zeto_fuzz_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
set(ZETO_FUZZ_TARGETS "")
foreach(src ${zeto_fuzz_srcs})
  get_filename_component(prog ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${prog})
  if(NOT DEFINED ZETO_FUZZ_LINK_${name})
    message(FATAL_ERROR "cmake/fuzz.cmake: no libraries listed for ${prog}")
  endif()
  add_executable(${prog} ${src} ${PROJECT_SOURCE_DIR}/fuzz/fuzz_util.cpp)
  target_include_directories(${prog} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${prog} PRIVATE ${ZETO_FUZZ_LINK_${name}})
  target_link_options(${prog} PRIVATE -fsanitize=fuzzer)
  list(APPEND ZETO_FUZZ_TARGETS ${prog})
endforeach()

if(TARGET cksum_fuzz)
  add_dependencies(cksum_fuzz zeto-cksum-fuzz)
  target_compile_definitions(cksum_fuzz PRIVATE ZETO_CKSUM_BIN="$<TARGET_FILE:zeto-cksum-fuzz>")
endif()
