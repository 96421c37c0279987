find_package(benchmark REQUIRED)
add_executable(polling_bench ${CMAKE_CURRENT_LIST_DIR}/polling_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/qt_bench_main.cpp)
target_link_libraries(polling_bench PRIVATE polling benchmark::benchmark)
