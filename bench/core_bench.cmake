# Benchmarks of the platform library core (included by bench/CMakeLists.txt).
add_executable(core_list_bench ${CMAKE_CURRENT_LIST_DIR}/core_list_bench_main.cpp)
target_link_libraries(core_list_bench PRIVATE zcore)
add_executable(core_exec_bench ${CMAKE_CURRENT_LIST_DIR}/core_exec_bench_main.cpp)
target_link_libraries(core_exec_bench PRIVATE zcore)
