# Throughput and per-message cost of the durable uplink outbox (file alone, and draining into the
# project's RabbitMQ started by scripts/start-broker).
if(NOT TARGET benchmark::benchmark)
  find_package(benchmark REQUIRED)
endif()
add_executable(outbox_bench ${CMAKE_CURRENT_LIST_DIR}/outbox_bench.cpp)
target_link_libraries(outbox_bench PRIVATE broker benchmark::benchmark)
