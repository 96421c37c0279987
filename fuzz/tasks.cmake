# Both XML readers of the task configuration ("gray_list.xml", "meters_tasks.xml"). The reader and
# writer sources are compiled into the target so that they carry the fuzzer's instrumentation.
set(TASKS_FUZZ_SRC ${PROJECT_SOURCE_DIR}/src/tasks)
add_executable(fuzz_task_files
  ${CMAKE_CURRENT_LIST_DIR}/fuzz_task_files.cpp
  ${TASKS_FUZZ_SRC}/gray_list_xml.cpp
  ${TASKS_FUZZ_SRC}/meter_tasks_xml_reader.cpp
  ${TASKS_FUZZ_SRC}/meter_tasks_xml_writer.cpp
  ${TASKS_FUZZ_SRC}/task_value_xml.cpp
  ${TASKS_FUZZ_SRC}/xml_nesting.cpp
)
target_include_directories(fuzz_task_files PRIVATE ${TASKS_FUZZ_SRC} ${PROJECT_SOURCE_DIR}/src/core)
target_compile_options(fuzz_task_files PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(fuzz_task_files PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_task_files PRIVATE core Qt5::Core Qt5::Xml)
