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
  # The snapshot writes the health verdict. Its code normally comes with the service
  # fragment, which the Windows build leaves out; a source listed twice counts once.
  target_sources(corvane_base PRIVATE ${_tools}/health.cpp)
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

if(WIN32)
  # The PowerShell runner is tested against a stand-in program of ours, found beside
  # the test binary.
  add_executable(stub_powershell ${CMAKE_SOURCE_DIR}/tests/win/stub_powershell.cpp)
  corvane_target(stub_powershell)
  target_compile_definitions(stub_powershell PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN)
  target_link_options(stub_powershell PRIVATE -static)
  target_link_libraries(stub_powershell PRIVATE shell32)
  add_dependencies(corvane_base_tests stub_powershell)
  target_sources(corvane_base_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/win/userenv_test.cpp)
endif()
