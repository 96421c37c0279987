find_package(benchmark REQUIRED)
add_executable(bench_dlms ${CMAKE_CURRENT_LIST_DIR}/dlms_bench.cpp)
target_link_libraries(bench_dlms PRIVATE dlms benchmark::benchmark)
set_target_properties(bench_dlms PROPERTIES AUTOMOC OFF)
