# mkpatch_bench: "mkpatch build" of a patch with a generated 256 MiB system
# tree against "tar -c | xz -T0 -6" of the same tree.
add_executable(mkpatch_bench ${CMAKE_CURRENT_LIST_DIR}/mkpatch_bench.cpp)
target_link_libraries(mkpatch_bench PRIVATE zcore)
target_compile_definitions(mkpatch_bench PRIVATE ZETO_MKPATCH_BIN="$<TARGET_FILE:mkpatch>")
add_dependencies(mkpatch_bench mkpatch updater zeto-cksum)
