# The durable uplink outbox: its file and bound on their own, and draining into the project's RabbitMQ.
add_executable(outbox_unit_test
  ${CMAKE_CURRENT_LIST_DIR}/log_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uplink_outbox_test.cpp
)
target_link_libraries(outbox_unit_test PRIVATE broker GTest::gtest)
gtest_discover_tests(outbox_unit_test DISCOVERY_TIMEOUT 60)

add_executable(outbox_broker_test
  ${CMAKE_CURRENT_LIST_DIR}/broker_peer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_broker_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp
)
target_link_libraries(outbox_broker_test PRIVATE broker Qt5::Network GTest::gtest)
target_compile_definitions(outbox_broker_test PRIVATE
  AMQP_PEER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/amqp_peer.py"
  OUTBOX_PEER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/outbox_peer.py")
gtest_discover_tests(outbox_broker_test DISCOVERY_TIMEOUT 60 PROPERTIES RUN_SERIAL TRUE TIMEOUT 600)
