# bench_sim: one meter_simulator process serving 1,000 meters on loopback, polled as the service
# polls every hour; reports complete polls per second.
add_executable(bench_sim ${CMAKE_CURRENT_LIST_DIR}/sim_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/qt_bench_main.cpp)
target_link_libraries(bench_sim PRIVATE dlms Qt5::Core Qt5::Network Qt5::Xml benchmark::benchmark)
target_compile_definitions(bench_sim PRIVATE METER_SIMULATOR_BINARY="$<TARGET_FILE:meter_simulator>")
add_dependencies(bench_sim meter_simulator)
