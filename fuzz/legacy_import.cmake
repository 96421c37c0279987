# The files of earlier versions ("read_positions.dat", "uplink_outbox.dat"): read once by the import
# at start, from disk, so not trusted. The reader sources are compiled into the target so that they
# carry the fuzzer's instrumentation.
add_executable(fuzz_legacy_import
  ${CMAKE_CURRENT_LIST_DIR}/legacy_import_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/payload/read_position_file.cpp
  ${PROJECT_SOURCE_DIR}/src/broker/outbox_store.cpp
)
target_include_directories(fuzz_legacy_import PRIVATE ${PROJECT_SOURCE_DIR}/src/payload ${PROJECT_SOURCE_DIR}/src/broker)
target_compile_options(fuzz_legacy_import PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_legacy_import PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_legacy_import PRIVATE easyloggingpp Qt5::Core)
set_target_properties(fuzz_legacy_import PROPERTIES AUTOMOC OFF)
