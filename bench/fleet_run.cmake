# The long fleet benchmarks (bench_outage, bench_soak) share fleet_run.cpp: the service binary,
# the meter simulator, meter_read, libfaketime, a broker relay and a listener on the broker.
if(NOT BENCH_FAKETIME_LIBRARY)
  find_file(BENCH_FAKETIME_LIBRARY libfaketimeMT.so.1
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/faketime /usr/lib/faketime /usr/local/lib/faketime)
endif()
set(FLEET_BENCH_DIR ${CMAKE_CURRENT_LIST_DIR})
function(add_fleet_bench target source)
  add_executable(${target} ${source} ${FLEET_BENCH_DIR}/fleet_run.cpp
    ${FLEET_BENCH_DIR}/qt_bench_main.cpp)
  target_link_libraries(${target} PRIVATE varnok5_decoder Qt5::Core benchmark::benchmark)
  target_compile_definitions(${target} PRIVATE
    SERVICE_BINARY="$<TARGET_FILE:spodes_to_varnok5>"
    SIMULATOR_BINARY="$<TARGET_FILE:meter_simulator>"
    METER_READ_BINARY="$<TARGET_FILE:meter_read>"
    EASYLOG_CONF="${PROJECT_SOURCE_DIR}/deploy/easylog.conf"
    FAKETIME_LIBRARY="${BENCH_FAKETIME_LIBRARY}"
    AMQP_PEER="${PROJECT_SOURCE_DIR}/tests/broker/amqp_peer.py"
    BROKER_RELAY_SCRIPT="${PROJECT_SOURCE_DIR}/tests/app/broker_relay.py")
  add_dependencies(${target} spodes_to_varnok5 meter_simulator meter_read)
endfunction()
