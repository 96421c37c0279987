# Fuzz targets of the DLMS stack: every decoder that sees meter (or client) bytes. The stack is
# compiled again here with coverage instrumentation, so the real `dlms` target stays untouched
# for everything else that links it in this build.
get_target_property(DLMS_FUZZ_SOURCES dlms SOURCES)
get_target_property(DLMS_FUZZ_DIR dlms SOURCE_DIR)
list(TRANSFORM DLMS_FUZZ_SOURCES PREPEND ${DLMS_FUZZ_DIR}/)
add_library(dlms_fuzz STATIC ${DLMS_FUZZ_SOURCES})
target_include_directories(dlms_fuzz PUBLIC ${DLMS_FUZZ_DIR}/..)
target_link_libraries(dlms_fuzz PUBLIC OpenSSL::Crypto)
target_compile_options(dlms_fuzz PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
set_target_properties(dlms_fuzz PROPERTIES AUTOMOC OFF)

foreach(name hdlc_frame reply value server_request security_header ciphered_apdu wrapper_frame)
  add_executable(fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/dlms_${name}_fuzz.cpp)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE dlms_fuzz)
  set_target_properties(fuzz_${name} PROPERTIES AUTOMOC OFF)
endforeach()
