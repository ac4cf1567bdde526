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
  # Every test target has the shared test support (testing/support).
  target_link_libraries(${name} PRIVATE vantle_warnings vantle_test_support ${ARG_DEPS} GTest::gmock GTest::gtest_main)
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

# vantle_node_test(<name> SCRIPT <file.mjs> WORKING_DIRECTORY <dir> TIMEOUT <s> [ENVIRONMENT ...])
# A test of node's runner (the official MCP SDK's clients). Without node it
# is still listed, and fails saying what is missing: an interoperability
# test that silently vanishes looks like one that passes.
function(vantle_node_test name)
  cmake_parse_arguments(ARG "" "SCRIPT;WORKING_DIRECTORY;TIMEOUT" "ENVIRONMENT" ${ARGN})
  find_program(VANTLE_NODE node)
  if(VANTLE_NODE)
    add_test(NAME ${name} COMMAND "${VANTLE_NODE}" --test "${ARG_SCRIPT}" WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}")
  else()
    add_test(NAME ${name}
      COMMAND sh -c "echo '${name}: node is not installed (scripts/setup installs nodejs)' >&2; exit 1")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ARG_ENVIRONMENT}")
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

# vantle_fuzzer(<target> SOURCES ... DEPS ... [COVERS <library>...] [INCLUDES <dir>...] [ASIO])
# A libFuzzer target, built only in a clang tree with VANTLE_FUZZ on. The
# libraries named in COVERS are compiled with the fuzzer's coverage as well,
# so that it guides the fuzzer through their code rather than only through
# the target's; a test binary linked without the fuzzer leaves it idle.
function(vantle_fuzzer name)
  if(NOT VANTLE_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "the fuzz targets need clang 16 or later (Debian: clang-16 libclang-rt-16-dev)")
  endif()
  cmake_parse_arguments(ARG "ASIO" "" "SOURCES;DEPS;COVERS;INCLUDES" ${ARGN})
  foreach(lib IN LISTS ARG_COVERS)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vantle_warnings)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  if(ARG_ASIO)
    vantle_use_asio_pch(${name})
  endif()
endfunction()

# vantle_light_test_code()
# Test code (the test binaries, the fakes of the mail service, the test host:
# every target whose sources all sit in a tests/ or the testing/ folder) is
# compiled at a lower optimisation than the libraries it tests, which keep
# the level they ship with (or, in a sanitized tree, its -O1). The test
# batches were over half of a cold build's processor time, for code that
# spends its time waiting on the libraries, on loopback sockets and on
# SQLite: GCC compiles them about a third faster at -O1 than at -O2, and
# clang with the sanitizers about four times faster at -O0 than at -O1.
# Called once, after every target exists.
if(VANTLE_SANITIZE)
  set(_vantle_test_code_optimize "-O0")
else()
  set(_vantle_test_code_optimize "-O1")
endif()
set(VANTLE_TEST_CODE_OPTIMIZE "${_vantle_test_code_optimize}" CACHE STRING
  "Optimisation of the test code in a RelWithDebInfo tree (the libraries keep theirs)")
function(vantle_light_test_code)
  set(dirs "${PROJECT_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      set(test_code TRUE)
      foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE path)
        if(NOT path MATCHES "^(testing|.*/tests)/")
          set(test_code FALSE)
          break()
        endif()
      endforeach()
      if(test_code AND sources)
        target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:${VANTLE_TEST_CODE_OPTIMIZE}>")
      endif()
    endforeach()
  endwhile()
endfunction()
