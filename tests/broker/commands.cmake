# HandlersCommander against real gray list, task file, settings and status store in a temporary
# working directory.
find_package(Qt5 REQUIRED COMPONENTS Test)
add_executable(commands_test
  ${CMAKE_CURRENT_LIST_DIR}/command_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/command_envelope_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_gray_list_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_gray_list_security_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_status_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_tasks_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_test_main.cpp
)
target_link_libraries(commands_test PRIVATE commands test_log_lines Qt5::Test GTest::gtest)
gtest_discover_tests(commands_test DISCOVERY_TIMEOUT 60)

# Behind the real broker link on the project's RabbitMQ (scripts/start-broker), one at a time.
add_executable(commands_broker_test
  ${CMAKE_CURRENT_LIST_DIR}/command_access_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_broker_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broker_peer.cpp
)
target_link_libraries(commands_broker_test PRIVATE commands broker test_log_lines Qt5::Network GTest::gtest)
target_compile_definitions(commands_broker_test PRIVATE
  AMQP_PEER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/amqp_peer.py"
  COMMAND_CLIENT_BINARY="$<TARGET_FILE:command_client>")
add_dependencies(commands_broker_test command_client)
gtest_discover_tests(commands_broker_test DISCOVERY_TIMEOUT 60 PROPERTIES RUN_SERIAL TRUE TIMEOUT 600)
