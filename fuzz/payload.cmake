# The payload decoder reads text from users and from the broker: JSON uplinks and hex payloads.
# Its sources (with the OBIS unpacking and the bounded byte reader it uses) are compiled again here
# with coverage instrumentation, so the real targets stay untouched for everything else.
set(PAYLOAD_FUZZ_SOURCES
  ${CMAKE_SOURCE_DIR}/tools/payload_decoder/uplink_text.cpp
  ${CMAKE_SOURCE_DIR}/tools/payload_decoder/varnok5_decoder.cpp
  ${CMAKE_SOURCE_DIR}/src/payload/DLMS_obis_pack.cpp
  ${CMAKE_SOURCE_DIR}/src/dlms/bytes.cpp
)
add_executable(fuzz_payload_decoder ${CMAKE_CURRENT_LIST_DIR}/payload_decoder_fuzz.cpp ${PAYLOAD_FUZZ_SOURCES})
target_include_directories(fuzz_payload_decoder PRIVATE ${CMAKE_SOURCE_DIR}/tools/payload_decoder
                           ${CMAKE_SOURCE_DIR}/src/payload ${CMAKE_SOURCE_DIR}/src/core ${CMAKE_SOURCE_DIR}/src)
target_compile_options(fuzz_payload_decoder PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
target_link_options(fuzz_payload_decoder PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_payload_decoder PRIVATE Qt5::Core)
set_target_properties(fuzz_payload_decoder PROPERTIES AUTOMOC OFF)
