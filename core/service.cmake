# Service client requests over the application's HTTP client: device linking and
# unlinking, the health check, the model list (corvane_net; the plain records, verdicts
# and pricing they use are in service_base.cmake).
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
