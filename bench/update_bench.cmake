# update_bench: a full normal update on the simulated appliance against the
# floor of mandated waits and raw tool work, and the updater's peak memory.
if(ZETO_TESTS)
  add_executable(update_bench ${CMAKE_CURRENT_SOURCE_DIR}/update_bench.cpp)
  target_link_libraries(update_bench PRIVATE zpatchfix)
  add_dependencies(update_bench updater zsim_preload zeto-cksum)
endif()
