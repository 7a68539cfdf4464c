# Foundation: shared helpers, the strict record reader, the state file, the key store
# and the platform services they use.
target_sources(corvane_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/json_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/keystore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/platform/credentials.cpp)
if(WIN32)
  target_sources(corvane_base PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/src/platform/windows/files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/platform/windows/random.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/platform/windows/credentials.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/platform/windows/system.cpp)
else()
  target_sources(corvane_base PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/src/platform/linux/files.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/platform/linux/random.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/platform/linux/credentials.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/platform/linux/system.cpp)
  target_link_libraries(corvane_base PRIVATE PkgConfig::LIBSECRET)
endif()

target_sources(corvane_base_tests PRIVATE
  ${CMAKE_SOURCE_DIR}/tests/core/lib_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/json_record_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/state_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/core/keystore_test.cpp)
if(NOT WIN32)
  # The Secret Service tests skip themselves unless run against the private keyring
  # that with-keyring.sh starts (its own session bus and a throwaway keyring).
  target_sources(corvane_base_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/core/secret_service_test.cpp)
  add_test(NAME secret_service_private_keyring
           COMMAND ${CMAKE_SOURCE_DIR}/tests/core/with-keyring.sh $<TARGET_FILE:corvane_base_tests>
                   --gtest_filter=RealSecretService.*:SecretService.*)
  set_tests_properties(secret_service_private_keyring PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
