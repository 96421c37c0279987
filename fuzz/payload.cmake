# The payload decoder reads text from users and from the broker: JSON uplinks and hex payloads.
set(PAYLOAD_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
target_compile_options(varnok5_decoder PRIVATE ${PAYLOAD_FUZZ_FLAGS})
target_compile_options(payload PRIVATE ${PAYLOAD_FUZZ_FLAGS})

add_executable(fuzz_payload_decoder ${CMAKE_CURRENT_LIST_DIR}/payload_decoder_fuzz.cpp)
target_compile_options(fuzz_payload_decoder PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
target_link_options(fuzz_payload_decoder PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_payload_decoder PRIVATE varnok5_decoder)
set_target_properties(fuzz_payload_decoder PROPERTIES AUTOMOC OFF)
