# Fuzz targets of the DLMS stack: every decoder that sees meter (or client) bytes.
set(DLMS_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
target_compile_options(dlms PRIVATE ${DLMS_FUZZ_FLAGS})

foreach(name hdlc_frame reply value server_request)
  add_executable(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/dlms_${name}_fuzz.cpp)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE dlms)
  set_target_properties(fuzz_${name} PROPERTIES AUTOMOC OFF)
endforeach()
