# Windows-only tests: the Credential Manager record, file attributes and the
# random source, run for real under wine.
if(WIN32)
  target_sources(corvane_base_tests PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/win/credentials_win_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/win/platform_win_test.cpp)
endif()
