# Service client, the part without HTTP: the health verdict, endpoints and error
# texts, the model catalogue's records, pricing and grouping. In corvane_base, so it
# also builds (and is tested) for Windows; the requests are in service.cmake.
target_sources(corvane_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/health.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/catalog.cpp)
target_sources(corvane_base_tests PRIVATE
  ${CMAKE_SOURCE_DIR}/tests/core/health_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/catalog_pure_test.cpp)
