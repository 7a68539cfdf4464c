# The TOML document editor and the Codex CLI and Hermes Agent adapters.
target_sources(corvane_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/toml_doc.cpp)

target_sources(corvane_base_tests PRIVATE
  ${CMAKE_SOURCE_DIR}/tests/core/toml_doc_test.cpp)
# The tests read their sample user files from the source tree.
target_compile_definitions(corvane_base_tests PRIVATE
  CORVANE_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/core/fixtures")
