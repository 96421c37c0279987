# Read positions file: one whole-file save (fsync and rename included), one position update in
# memory, and one load, for fleets of 1,000 and 10,000 meters with 13 tables each.
add_executable(read_positions_bench ${CMAKE_CURRENT_LIST_DIR}/read_positions_bench.cpp)
target_link_libraries(read_positions_bench PRIVATE payload benchmark::benchmark)
