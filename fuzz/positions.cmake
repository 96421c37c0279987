# The read positions file ("read_positions.dat"): read back from disk at every start, so not trusted.
# The parser source is compiled into the target so that it carries the fuzzer's instrumentation.
add_executable(fuzz_read_positions
  ${CMAKE_CURRENT_LIST_DIR}/read_positions_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/payload/read_position_file.cpp
)
target_include_directories(fuzz_read_positions PRIVATE ${PROJECT_SOURCE_DIR}/src/payload)
target_compile_options(fuzz_read_positions PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_read_positions PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_read_positions PRIVATE Qt5::Core)
set_target_properties(fuzz_read_positions PROPERTIES AUTOMOC OFF)
