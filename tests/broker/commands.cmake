# HandlersCommander against real gray list, task file, settings and status store in a temporary
# working directory.
find_package(Qt5 REQUIRED COMPONENTS Test)
add_executable(commands_test
  ${CMAKE_CURRENT_LIST_DIR}/command_fixture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_fixture.h
  ${CMAKE_CURRENT_LIST_DIR}/command_envelope_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_gray_list_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_status_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_tasks_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_test_main.cpp
)
target_link_libraries(commands_test PRIVATE commands Qt5::Test GTest::gtest)
gtest_discover_tests(commands_test DISCOVERY_TIMEOUT 60)
