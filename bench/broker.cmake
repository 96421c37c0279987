# Publish rate of the broker link against the project's RabbitMQ (scripts/start-broker).
if(NOT TARGET benchmark::benchmark)
  find_package(benchmark REQUIRED)
endif()
add_executable(broker_bench ${CMAKE_CURRENT_LIST_DIR}/broker_bench.cpp)
target_link_libraries(broker_bench PRIVATE broker benchmark::benchmark)
