# qualify_bench: the cells of zetosim qualify run at once against the longest
# of them run alone, measured in the same run; peak memory and loop devices.
add_executable(qualify_bench ${CMAKE_CURRENT_SOURCE_DIR}/qualify_bench.cpp)
target_link_libraries(qualify_bench PRIVATE zqualify)
target_compile_definitions(qualify_bench PRIVATE ZETO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                 ZETO_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
add_dependencies(qualify_bench zetosim mkpatch updater zeto-cksum zsim_preload)
