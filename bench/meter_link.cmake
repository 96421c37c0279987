find_package(benchmark REQUIRED)
add_executable(meter_link_bench ${CMAKE_CURRENT_LIST_DIR}/meter_link_bench.cpp)
target_link_libraries(meter_link_bench PRIVATE meter_link meter_sim benchmark::benchmark)
