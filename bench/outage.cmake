# bench_outage: a broker outage of simulated hours at fleet size with a small outbox cap; every
# row the meters hold is counted on the broker afterwards. Long (minutes): run it with
# scripts/outage-bench, which gives it a RabbitMQ node of its own.
add_fleet_bench(bench_outage ${CMAKE_CURRENT_LIST_DIR}/outage_bench.cpp)
