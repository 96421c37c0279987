# Payloads per second, end to end: a stored profile or event-log buffer through the result handler,
# the creator and the uplink sender to the JSON text.
add_executable(payload_bench ${CMAKE_CURRENT_LIST_DIR}/payload_bench.cpp)
target_link_libraries(payload_bench PRIVATE payload benchmark::benchmark)
