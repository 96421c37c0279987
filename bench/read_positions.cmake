# Read positions in the service database: one position update written through, and one load of
# all, for fleets of 1,000 and 10,000 meters with 13 tables each.
add_executable(read_positions_bench ${CMAKE_CURRENT_LIST_DIR}/read_positions_bench.cpp)
target_link_libraries(read_positions_bench PRIVATE payload benchmark::benchmark)
