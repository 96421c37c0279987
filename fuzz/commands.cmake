# The command handler: arbitrary broker message bodies against real gray list, task file,
# settings and status store in a temporary directory. The handler's sources are compiled into the
# target so that they carry the fuzzer's instrumentation.
set(COMMANDS_FUZZ_SRC ${PROJECT_SOURCE_DIR}/src/broker)
add_executable(fuzz_commands
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_commands.cpp
  ${COMMANDS_FUZZ_SRC}/command_gray_list.cpp
  ${COMMANDS_FUZZ_SRC}/command_json.cpp
  ${COMMANDS_FUZZ_SRC}/command_service_status.cpp
  ${COMMANDS_FUZZ_SRC}/command_status.cpp
  ${COMMANDS_FUZZ_SRC}/command_tasks.cpp
  ${COMMANDS_FUZZ_SRC}/gray_list_json.cpp
  ${COMMANDS_FUZZ_SRC}/handlers_commander.cpp
  ${COMMANDS_FUZZ_SRC}/handlers_commander.h
  ${COMMANDS_FUZZ_SRC}/json_duplicates.cpp
  ${COMMANDS_FUZZ_SRC}/task_json.cpp
)
target_include_directories(fuzz_commands PRIVATE ${COMMANDS_FUZZ_SRC})
target_compile_options(fuzz_commands PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_commands PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_commands PRIVATE core tasks polling Qt5::Core)
