# recording_bench: a normal update on recording block devices against the
# same update on plain loop devices, measured in the same run.
if(ZETO_TESTS)
  add_executable(recording_bench ${CMAKE_CURRENT_SOURCE_DIR}/recording_bench.cpp)
  target_link_libraries(recording_bench PRIVATE zpatchfix)
  add_dependencies(recording_bench updater zsim_preload zeto-cksum)
endif()
