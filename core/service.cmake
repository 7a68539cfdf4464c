# Service client: endpoints and errors, device linking, the health check, the model
# catalogue. Records, verdicts and pricing are plain code in corvane_base (they also
# build for Windows); the requests need the HTTP client and live in corvane_net.
target_sources(corvane_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/health.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/catalog.cpp)
target_sources(corvane_base_tests PRIVATE
  ${CMAKE_SOURCE_DIR}/tests/core/health_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/catalog_pure_test.cpp)

if(TARGET corvane_net)
  target_sources(corvane_net PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/src/service.cpp)
  target_sources(corvane_net_tests PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/net/service_test.cpp)
endif()
