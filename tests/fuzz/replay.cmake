# Replays the committed seed corpora through the fuzz targets in every build,
# with no libFuzzer needed: each tests/fuzz/<name>_fuzz.cpp is linked with
# replay_main.cpp into tests/fuzz_<name>_replay, which the CTest test
# fuzz.<name>.replay runs over tests/fuzz/corpus/<name>/.
# Included from tests/CMakeLists.txt.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
foreach(name IN LISTS fuzz_names)
  set(src "${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp")
  set(exe "fuzz_${name}_replay")
  add_executable(${exe} "${src}" "${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp")
  gw_set_module_names("${src}" "${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp")
  target_link_libraries(${exe} PRIVATE gw basekit Threads::Threads)
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  add_test(NAME fuzz.${name}.replay
           COMMAND ${exe} "${CMAKE_CURRENT_LIST_DIR}/corpus/${name}")
  set_tests_properties(fuzz.${name}.replay PROPERTIES TIMEOUT 120)
endforeach()
