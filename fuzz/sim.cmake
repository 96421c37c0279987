# fuzz_sim_request: arbitrary bytes into the meter simulator's line and request handling.
# The simulator core and the dlms stack are compiled into the target, so that libFuzzer's
# coverage reaches every decoder the bytes go through.
get_target_property(_sim_dlms_sources dlms SOURCES)
get_target_property(_sim_dlms_dir dlms SOURCE_DIR)
list(TRANSFORM _sim_dlms_sources PREPEND ${_sim_dlms_dir}/)
add_executable(fuzz_sim_request ${CMAKE_CURRENT_LIST_DIR}/fuzz_sim_request.cpp ${METER_SIM_CORE_SOURCES} ${_sim_dlms_sources})
target_include_directories(fuzz_sim_request PRIVATE ${METER_SIM_DIR} ${_sim_dlms_dir}/..)
target_link_libraries(fuzz_sim_request PRIVATE OpenSSL::Crypto Qt5::Core easyloggingpp)
target_compile_options(fuzz_sim_request PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_sim_request PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(fuzz_sim_request PROPERTIES AUTOMOC OFF)

