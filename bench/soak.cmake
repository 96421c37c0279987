# bench_soak: a day at fleet size with silent meters, faulty frames, two broker outages and a
# SIGKILL; every row the meters hold is counted on the broker, and the service's memory compared.
# Hours long: run it with scripts/soak-bench, which gives it a RabbitMQ node of its own.
add_fleet_bench(bench_soak ${CMAKE_CURRENT_LIST_DIR}/soak_bench.cpp)
