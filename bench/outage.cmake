# bench_outage: a broker outage of simulated hours at fleet size with a small outbox cap; every
# row the meters hold is counted on the broker afterwards. Long (minutes): run it with
# scripts/outage-bench, which gives it a RabbitMQ node of its own.
if(NOT BENCH_FAKETIME_LIBRARY)
  find_file(BENCH_FAKETIME_LIBRARY libfaketimeMT.so.1
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/faketime /usr/lib/faketime /usr/local/lib/faketime)
endif()
add_executable(bench_outage ${CMAKE_CURRENT_LIST_DIR}/outage_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/qt_bench_main.cpp)
target_link_libraries(bench_outage PRIVATE varnok5_decoder Qt5::Core benchmark::benchmark)
target_compile_definitions(bench_outage PRIVATE
  SERVICE_BINARY="$<TARGET_FILE:spodes_to_varnok5>"
  SIMULATOR_BINARY="$<TARGET_FILE:meter_simulator>"
  METER_READ_BINARY="$<TARGET_FILE:meter_read>"
  EASYLOG_CONF="${PROJECT_SOURCE_DIR}/deploy/easylog.conf"
  FAKETIME_LIBRARY="${BENCH_FAKETIME_LIBRARY}"
  AMQP_PEER="${PROJECT_SOURCE_DIR}/tests/broker/amqp_peer.py"
  BROKER_RELAY_SCRIPT="${PROJECT_SOURCE_DIR}/tests/app/broker_relay.py")
add_dependencies(bench_outage spodes_to_varnok5 meter_simulator meter_read)
