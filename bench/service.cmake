# bench_service: one hourly round of the service binary against N simulated meters and the
# project's RabbitMQ; reports round time, CPU time and peak memory of the service.
find_file(BENCH_FAKETIME_LIBRARY libfaketimeMT.so.1
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/faketime /usr/lib/faketime /usr/local/lib/faketime)
if(NOT BENCH_FAKETIME_LIBRARY)
  set(BENCH_FAKETIME_LIBRARY /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/faketime/libfaketimeMT.so.1)
endif()
add_executable(bench_service ${CMAKE_CURRENT_LIST_DIR}/service_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/qt_bench_main.cpp)
target_link_libraries(bench_service PRIVATE Qt5::Core benchmark::benchmark)
target_compile_definitions(bench_service PRIVATE
  SERVICE_BINARY="$<TARGET_FILE:spodes_to_varnok5>"
  SIMULATOR_BINARY="$<TARGET_FILE:meter_simulator>"
  EASYLOG_CONF="${PROJECT_SOURCE_DIR}/deploy/easylog.conf"
  FAKETIME_LIBRARY="${BENCH_FAKETIME_LIBRARY}"
  AMQP_PEER="${PROJECT_SOURCE_DIR}/tests/broker/amqp_peer.py")
add_dependencies(bench_service spodes_to_varnok5 meter_simulator)
