# Tests of tools/meter_simulator: the simulator in-process on loopback ports and as a process,
# driven by the dlms client stack.
add_executable(meter_simulator_test
  ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_association_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_call_in_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_profile_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_objects_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_fault_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_config_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_process_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_security_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_serial_test.cpp
)
target_link_libraries(meter_simulator_test PRIVATE meter_sim GTest::gtest)
target_include_directories(meter_simulator_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(meter_simulator_test PRIVATE
  METER_SIMULATOR_BINARY="$<TARGET_FILE:meter_simulator>")
add_dependencies(meter_simulator_test meter_simulator)
gtest_discover_tests(meter_simulator_test DISCOVERY_TIMEOUT 60)
