# Helpers that give every component the same shape:
#   components/<name>/include/vantle/<short>/   public headers
#   components/<name>/src/                      implementation
#   components/<name>/tests/                    GoogleTest cases, one binary per component

# vantle_component(<target> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [ASIO])
# ASIO gives the target the precompiled Boost.Asio/Beast headers.
function(vantle_component name)
  cmake_parse_arguments(ARG "ASIO" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                     PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE vantle_warnings ${ARG_PRIVATE_DEPS})
  if(ARG_ASIO)
    vantle_use_asio_pch(${name})
  endif()
endfunction()

# vantle_tests(<target> SOURCES ... DEPS ... [ASIO] [LABELS ...])
# One test binary; each GoogleTest case becomes its own CTest test so that
# ctest -j spreads them over the cores.
function(vantle_tests name)
  cmake_parse_arguments(ARG "ASIO" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vantle_warnings ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ARG_ASIO)
    vantle_use_asio_pch(${name})
  endif()
  set(props TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${props}
    ENVIRONMENT "TZ=UTC")
endfunction()

# Precompiled headers for the heavy Boost headers, in the file-by-file build
# only. Each target compiles its own copy (a few seconds): sharing one through
# REUSE_FROM breaks as soon as two targets differ in a definition. A unity
# build parses the headers once per batch of sixteen sources anyway, so there
# the thirty-nine copies (105 to 204 MB each, 4.6 GB of a 7 GB build tree)
# cost as much processor time to build as they save, and only take the disk.
set(VANTLE_ASIO_PCH
  <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/asio/as_tuple.hpp>)
function(vantle_use_asio_pch name)
  if(CMAKE_UNITY_BUILD)
    return()
  endif()
  target_precompile_headers(${name} PRIVATE ${VANTLE_ASIO_PCH} <boost/asio/post.hpp>)
endfunction()

# Precompiled headers for targets that also speak HTTP through Beast.
function(vantle_use_beast_pch name)
  if(CMAKE_UNITY_BUILD)
    return()
  endif()
  target_precompile_headers(${name} PRIVATE ${VANTLE_ASIO_PCH}
    <boost/asio/ip/tcp.hpp>
    <boost/asio/ssl.hpp>
    <boost/beast/core.hpp>
    <boost/beast/http.hpp>)
endfunction()
