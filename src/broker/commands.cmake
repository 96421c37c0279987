# The JSON command protocol: HandlersCommander and its commands.
add_library(commands STATIC
  ${CMAKE_CURRENT_LIST_DIR}/command_gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_gray_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_service_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gray_list_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handlers_commander.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_duplicates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_json.cpp
)
target_include_directories(commands PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(commands PUBLIC core tasks polling Qt5::Core PRIVATE metrics)
