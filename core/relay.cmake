# HTTP client and the loopback relay.
target_sources(corvane_net PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/http_client.cpp)

target_sources(corvane_net_tests PRIVATE
  ${CMAKE_SOURCE_DIR}/tests/net/http_client_test.cpp)
