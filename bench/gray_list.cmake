# gray_list_bench: the gray-list commands against the gray list, task builder and polling engine
# at fleet size, no broker and no meters.
add_executable(gray_list_bench ${CMAKE_CURRENT_LIST_DIR}/gray_list_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/qt_bench_main.cpp)
target_link_libraries(gray_list_bench PRIVATE commands benchmark::benchmark)
