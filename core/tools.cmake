# Tool connection: the user environment, the adapters and their shared helpers,
# connect / disconnect / remove-all, tool discovery and the snapshot.
set(_tools ${CMAKE_CURRENT_LIST_DIR}/src)
if(WIN32 AND NOT EXISTS ${_tools}/platform/windows/userenv.cpp)
  return()
endif()
target_sources(corvane_base PRIVATE
  ${_tools}/shellenv.cpp
  ${_tools}/platform/userenv_text.cpp
  ${_tools}/adapters/registry.cpp
  ${_tools}/adapters/toolfiles.cpp
  ${_tools}/adapters/claude_code.cpp
  ${_tools}/connect.cpp
  ${_tools}/snapshot.cpp)
if(WIN32)
  target_sources(corvane_base PRIVATE ${_tools}/platform/windows/userenv.cpp)
else()
  target_sources(corvane_base PRIVATE ${_tools}/platform/linux/userenv.cpp)
endif()

target_sources(corvane_base_tests PRIVATE
  ${CMAKE_SOURCE_DIR}/tests/core/shellenv_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/toolfiles_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/adapters_contract_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/claude_code_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/connect_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/snapshot_test.cpp)
