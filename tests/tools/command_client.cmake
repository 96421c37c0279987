# command_client against the project's RabbitMQ (scripts/start-broker), with a pika peer standing in
# for the service.
add_executable(command_client_test ${CMAKE_CURRENT_LIST_DIR}/command_client_test.cpp)
target_link_libraries(command_client_test PRIVATE Qt5::Core GTest::gtest)
target_compile_definitions(command_client_test PRIVATE
  COMMAND_CLIENT_BINARY="$<TARGET_FILE:command_client>"
  COMMAND_PEER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/command_peer.py")
add_dependencies(command_client_test command_client)
gtest_discover_tests(command_client_test DISCOVERY_TIMEOUT 60 PROPERTIES RUN_SERIAL TRUE TIMEOUT 600)
