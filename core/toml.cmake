# The TOML document editor and the Codex CLI and Hermes Agent adapters.
target_sources(corvane_base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/toml_doc.cpp)
target_sources(corvane_base_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/core/toml_doc_test.cpp)
# The tests read their sample user files from the source tree.
target_compile_definitions(corvane_base_tests PRIVATE
  CORVANE_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/core/fixtures")

# The adapters need the shared tool helpers, which the Windows build only gets
# together with its user-environment layer.
if(WIN32 AND NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/src/platform/windows/userenv.cpp)
  return()
endif()
target_sources(corvane_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/adapters/codex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/adapters/hermes.cpp)
# The Hermes copy is checked with a YAML parser where there is one: yaml-cpp on
# Linux. The cross build has no yaml-cpp, and its copy rests on the line rule alone.
if(WIN32)
  target_sources(corvane_base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/adapters/yaml_outline_none.cpp)
else()
  target_sources(corvane_base PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/adapters/yaml_outline_yamlcpp.cpp)
  target_link_libraries(corvane_base PRIVATE PkgConfig::YAMLCPP)
endif()
target_sources(corvane_base_tests PRIVATE
  ${CMAKE_SOURCE_DIR}/tests/core/codex_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/hermes_test.cpp)
# The registry lists these adapters when their headers exist. Compiler caches and
# build trees made before the headers did cannot see that change by themselves, so
# the registry's compile line says it and its object depends on the headers.
set(_registry ${CMAKE_CURRENT_LIST_DIR}/src/adapters/registry.cpp)
set_property(SOURCE ${_registry} APPEND PROPERTY
  COMPILE_DEFINITIONS CORVANE_HAVE_CODEX_ADAPTER=1 CORVANE_HAVE_HERMES_ADAPTER=1)
set_property(SOURCE ${_registry} APPEND PROPERTY
  OBJECT_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/src/adapters/codex.hpp
                 ${CMAKE_CURRENT_LIST_DIR}/src/adapters/hermes.hpp)
