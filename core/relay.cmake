# HTTP client and the loopback relay.
target_sources(corvane_net PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/relay_request.cpp)

target_sources(corvane_net_tests PRIVATE
  ${CMAKE_SOURCE_DIR}/tests/net/http_client_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/net/relay_test.cpp)
# The relay tests use the stand-in service as their upstream.
target_link_libraries(corvane_net_tests PRIVATE corvane_dev_service)
