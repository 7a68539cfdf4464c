# Compiler settings, dependencies and test framework shared by every target.

function(corvane_target t)
  target_compile_options(${t} PRIVATE -Wall -Wextra)
  if(CORVANE_WERROR)
    target_compile_options(${t} PRIVATE -Werror)
    # g++ 12 reports false overlaps and overflows inside libstdc++'s own string
    # copies at -O2/-O3 (GCC bugs 105329, 105651); they stay warnings.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${t} PRIVATE -Wno-error=restrict -Wno-error=stringop-overflow
                             -Wno-error=array-bounds)
    endif()
  endif()
endfunction()

if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

add_library(corvane_deps INTERFACE)
target_compile_definitions(corvane_deps INTERFACE BOOST_ASIO_NO_DEPRECATED)

if(WIN32)
  # Header-only libraries reach the cross build through links to their own include
  # folders; the whole system include folder would pull in glibc's headers.
  set(_xinc ${CMAKE_BINARY_DIR}/xinclude)
  file(MAKE_DIRECTORY ${_xinc})
  foreach(dir boost nlohmann toml++)
    if(NOT EXISTS ${_xinc}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${_xinc}/${dir} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(corvane_deps SYSTEM INTERFACE ${_xinc})
  target_compile_definitions(corvane_deps INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
                             NOMINMAX WIN32_LEAN_AND_MEAN TOML_HEADER_ONLY=1)
  # toml++ without its debug checks, as the packaged library is built: they stop the
  # program on some invalid documents that the parser then reports as errors.
  target_compile_options(corvane_deps INTERFACE "-DTOML_ASSERT(expr)=static_assert(true)")
  target_link_options(corvane_deps INTERFACE -static -static-libgcc -static-libstdc++)
  target_link_libraries(corvane_deps INTERFACE advapi32 bcrypt shell32 ole32 uuid ws2_32 mswsock)
  # The network library: WinHTTP for the HTTP client (the system's TLS, certificate
  # store and proxy settings), Winsock for the relay's sockets.
  add_library(corvane_netdeps INTERFACE)
  target_link_libraries(corvane_netdeps INTERFACE winhttp ws2_32 mswsock)

  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  add_library(corvane_gtest INTERFACE)
  target_link_libraries(corvane_gtest INTERFACE gtest gmock gtest_main)
else()
  find_package(Boost 1.81 REQUIRED)
  find_package(PkgConfig REQUIRED)
  find_package(Threads REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
  # Checks the copy of Hermes Agent's config.yaml (core/src/tools).
  pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
  target_link_libraries(corvane_deps INTERFACE Boost::headers nlohmann_json::nlohmann_json
                        Threads::Threads)
  if(CORVANE_SANITIZE)
    # The sanitizers see into toml++ only when it is compiled here, as the Windows
    # build compiles it (header-only); the packaged library is built without them.
    target_compile_definitions(corvane_deps INTERFACE TOML_HEADER_ONLY=1)
    # Without its debug checks, as the packaged library is built: they stop the
    # program on some invalid documents that the parser then reports as errors.
    target_compile_options(corvane_deps INTERFACE "-DTOML_ASSERT(expr)=static_assert(true)")
  else()
    target_link_libraries(corvane_deps INTERFACE PkgConfig::TOMLPP)
  endif()

  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  add_library(corvane_netdeps INTERFACE)
  target_link_libraries(corvane_netdeps INTERFACE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)

  find_package(GTest REQUIRED)
  add_library(corvane_gtest INTERFACE)
  target_link_libraries(corvane_gtest INTERFACE GTest::gtest GTest::gmock GTest::gtest_main)
endif()
