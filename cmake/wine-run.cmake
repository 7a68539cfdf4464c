# Runs a Windows program under wine with a private prefix, creating the prefix first
# when it is missing or was left half made. Non-interactive: no display, no
# Mono or Gecko installers, wine's own messages off.
#
#   cmake -DWINE=<wine64> -DWINESERVER=<wineserver> -DPREFIX=<dir> -DPROGRAM=<exe>
#         [-DTIMEOUT=<seconds>] [-DWITH_DISPLAY=ON] [-DSCREEN=<w>x<h>x<depth>]
#         -P wine-run.cmake [-- args...]
#
# WITH_DISPLAY: the program makes windows; it runs on a display of its own (Xvfb),
# 1280x1024x24 unless SCREEN says otherwise.

foreach(v WINE WINESERVER PREFIX PROGRAM)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "wine-run: ${v} is not set")
  endif()
endforeach()
if(NOT DEFINED TIMEOUT)
  set(TIMEOUT 600)
endif()

# Arguments after "--" go to the program.
set(args)
set(collect OFF)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(collect)
    list(APPEND args "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(collect ON)
  endif()
endforeach()

set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} "-all")
# No Mono or Gecko: neither at creation nor when a newer wine updates the prefix
# on a later start (the test programs need neither).
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")
unset(ENV{DISPLAY})
unset(ENV{WAYLAND_DISPLAY})

set(ready "${PREFIX}/.corvane-prefix-ready")
get_filename_component(parent "${PREFIX}" DIRECTORY)
file(MAKE_DIRECTORY "${parent}")
# Two runs in the same build folder must not both create the prefix.
file(LOCK "${PREFIX}.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE locked)
if(NOT locked STREQUAL "0")
  message(FATAL_ERROR "wine-run: cannot lock ${PREFIX}.lock: ${locked}")
endif()

if(NOT EXISTS "${ready}")
  file(REMOVE_RECURSE "${PREFIX}")
  message(STATUS "wine-run: creating the wine prefix ${PREFIX}")
  execute_process(COMMAND "${WINE}" wineboot --init
                  INPUT_FILE /dev/null TIMEOUT 300 RESULT_VARIABLE rc
                  OUTPUT_VARIABLE boot_out ERROR_VARIABLE boot_out)
  # wineboot returns before the server has written the registry; wait for it.
  execute_process(COMMAND "${WINESERVER}" -w TIMEOUT 120 RESULT_VARIABLE wait_rc)
  if(NOT rc STREQUAL "0" OR NOT wait_rc STREQUAL "0" OR NOT EXISTS "${PREFIX}/system.reg")
    execute_process(COMMAND "${WINESERVER}" -k TIMEOUT 30)
    message(FATAL_ERROR "wine-run: creating the prefix failed (${rc}, ${wait_rc}):\n${boot_out}")
  endif()
  file(WRITE "${ready}" "")
endif()

set(launcher)
if(WITH_DISPLAY)
  find_program(XVFB_RUN xvfb-run REQUIRED)
  if(NOT DEFINED SCREEN)
    set(SCREEN 1280x1024x24)
  endif()
  set(launcher "${XVFB_RUN}" -a -s "-screen 0 ${SCREEN}")
  # There is no window manager on the test display: wine is told not to wait for one
  # each time a window is shown or hidden.
  set(unmanaged "${PREFIX}/.corvane-x11-unmanaged")
  if(NOT EXISTS "${unmanaged}")
    execute_process(COMMAND "${WINE}" reg add "HKCU\\Software\\Wine\\X11 Driver" /v Managed
                            /d N /f
                    INPUT_FILE /dev/null TIMEOUT 120 RESULT_VARIABLE reg_rc
                    OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND "${WINESERVER}" -w TIMEOUT 60)
    if(NOT reg_rc STREQUAL "0")
      message(FATAL_ERROR "wine-run: cannot set up the prefix for a display: ${reg_rc}")
    endif()
    file(WRITE "${unmanaged}" "")
  endif()
endif()
execute_process(COMMAND ${launcher} "${WINE}" "${PROGRAM}" ${args}
                INPUT_FILE /dev/null TIMEOUT ${TIMEOUT} RESULT_VARIABLE rc)
# Let the server go before the next run (it stays a few seconds after the last client).
execute_process(COMMAND "${WINESERVER}" -w TIMEOUT 60 RESULT_VARIABLE wait_rc)
if(NOT wait_rc STREQUAL "0")
  execute_process(COMMAND "${WINESERVER}" -k TIMEOUT 30)
endif()
file(LOCK "${PREFIX}.lock" RELEASE)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "wine-run: ${PROGRAM} failed: ${rc}")
endif()
