# The tray icon on Linux: a StatusNotifierItem with its dbusmenu menu on the session bus.
# A library of its own, linked into the desktop shell when the shell is part of the
# build; it also builds alone, with its tests against the test tray host.
if(NOT TARGET corvane_tray)
  pkg_check_modules(CORVANE_TRAY_PC REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4 gio-2.0
                    gdk-pixbuf-2.0)

  add_library(corvane_tray STATIC ${CMAKE_CURRENT_LIST_DIR}/tray.cpp)
  corvane_target(corvane_tray)
  target_include_directories(corvane_tray PUBLIC ${CMAKE_SOURCE_DIR}/app/src)
  target_link_libraries(corvane_tray PUBLIC corvane_base PkgConfig::CORVANE_TRAY_PC)

  set(_tray_tests ${CMAKE_SOURCE_DIR}/tests/tray)
  add_executable(corvane_tray_tests ${_tray_tests}/tray_host.cpp ${_tray_tests}/tray_test.cpp)
  corvane_target(corvane_tray_tests)
  target_include_directories(corvane_tray_tests PRIVATE ${_tray_tests})
  target_link_libraries(corvane_tray_tests PRIVATE corvane_tray corvane_gtest)
  # Each test process starts a private bus daemon of its own (GTestDBus).
  gtest_discover_tests(corvane_tray_tests DISCOVERY_TIMEOUT 60)

  # The host as a program of its own, for tests that run the real program on a private
  # session bus.
  add_executable(corvane-tray-host ${_tray_tests}/tray_host.cpp ${_tray_tests}/tray_host_main.cpp)
  corvane_target(corvane-tray-host)
  target_include_directories(corvane-tray-host PRIVATE ${_tray_tests})
  target_link_libraries(corvane-tray-host PRIVATE corvane_deps PkgConfig::CORVANE_TRAY_PC
                        GTest::gtest)

  # The application's tray behaviour through the real icon, when the application
  # library and the dev service are part of the build.
  if(TARGET corvane_app AND TARGET corvane_dev_service)
    add_executable(corvane_tray_app_tests ${_tray_tests}/tray_host.cpp
                   ${_tray_tests}/app_tray_test.cpp ${CMAKE_SOURCE_DIR}/tests/app/app_fixture.cpp)
    corvane_target(corvane_tray_app_tests)
    target_include_directories(corvane_tray_app_tests PRIVATE ${_tray_tests}
                               ${CMAKE_SOURCE_DIR}/tests/app)
    target_link_libraries(corvane_tray_app_tests PRIVATE corvane_tray corvane_app
                          corvane_dev_service corvane_gtest)
    gtest_discover_tests(corvane_tray_app_tests DISCOVERY_TIMEOUT 60)
  endif()
endif()

if(TARGET corvane_shell)
  target_link_libraries(corvane_shell PUBLIC corvane_tray)
endif()
