# Fuzz target of the meter link: meter bytes through the frame collector and the frame dump.
add_executable(fuzz_meter_link_frames
  ${CMAKE_CURRENT_LIST_DIR}/meter_link_frames_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/meter_link/hdlc_frame_collector.cpp
  ${PROJECT_SOURCE_DIR}/src/meter_link/frame_dump.cpp
)
target_include_directories(fuzz_meter_link_frames PRIVATE ${PROJECT_SOURCE_DIR}/src/meter_link)
target_compile_options(fuzz_meter_link_frames PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
target_link_options(fuzz_meter_link_frames PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_meter_link_frames PRIVATE dlms Qt5::Core)
set_target_properties(fuzz_meter_link_frames PROPERTIES AUTOMOC OFF)
