# Service client: endpoints and errors, device linking, the health check, the model
# catalogue. Records, verdicts and pricing that need no HTTP are plain code in
# corvane_base (they also build for Windows); the requests live in corvane_net.
target_sources(corvane_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/health.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/catalog.cpp)
target_sources(corvane_base_tests PRIVATE
  ${CMAKE_SOURCE_DIR}/tests/core/health_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/catalog_pure_test.cpp)

if(TARGET corvane_net)
  target_sources(corvane_net PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/src/service_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/monitor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/catalog_fetch.cpp)
  target_sources(corvane_net_tests PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/net/service_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/net/device_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/net/monitor_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/net/catalog_test.cpp)
  # The dev service is defined later (tools/dev-service); the name resolves at generation.
  if(EXISTS ${CMAKE_SOURCE_DIR}/tools/dev-service/CMakeLists.txt)
    target_link_libraries(corvane_net_tests PRIVATE corvane_dev_service)
  endif()
endif()
