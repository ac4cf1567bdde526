# Compiler and linker settings shared by every Vantle target.

find_program(VANTLE_CCACHE ccache)
if(VANTLE_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${VANTLE_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER "${VANTLE_CCACHE}")
endif()

# lld links the test binaries several times faster than bfd; use it when present.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" VANTLE_HAVE_LLD)
if(VANTLE_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Keep debug information small: line tables are enough for back traces and
# sanitizer reports, and full information doubles the build time of the
# Boost-heavy targets.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1")
if(VANTLE_SANITIZE)
  # -O1 is what the sanitizers advise: reports keep their frames, and the
  # instrumented tree compiles about 8% faster than at -O2.
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1")
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1")
endif()
# A unity build (CMAKE_UNITY_BUILD=ON, as scripts/test and .ci/run configure
# it) compiles a target's sources sixteen to a file, so that each batch
# parses the Boost and test headers once: against one file at a time that
# saves about a third of a cold build (eight to a file saves a quarter), and
# the largest batch still compiles in under 2 GB.
if(NOT DEFINED CMAKE_UNITY_BUILD_BATCH_SIZE)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# Every Vantle target links this for its warnings (and only its own sources
# get them: PRIVATE everywhere).
add_library(vantle_warnings INTERFACE)
target_compile_options(vantle_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports a false mismatched-new-delete on coroutine frames (its bug
  # 109224: the frame's own operator new and delete are a matching pair), and
  # every layer above the JSON reader has coroutines. AddressSanitizer still
  # checks real pairs at run time.
  target_compile_options(vantle_warnings INTERFACE -Wno-mismatched-new-delete)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The locks the compiler checks: a member marked VANTLE_GUARDED_BY (see
  # vantle/base/thread_annotations.hpp) touched without its mutex, or a
  # function called without the lock it requires, fails the clang tree (CI
  # builds its sanitized tests and fuzzers with clang).
  target_compile_options(vantle_warnings INTERFACE -Wthread-safety -Werror=thread-safety)
endif()
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batch each source is an included file, so GCC takes the types of its
  # anonymous namespace for a header's and warns wherever a coroutine frame
  # or a lambda holds one.
  target_compile_options(vantle_warnings INTERFACE -Wno-subobject-linkage)
endif()

# libstdc++ 12 offers <expected> only when the concepts macro says C++20;
# clang 16 to 18 compile the header but still announce the older value. Every
# component's headers use it, so every source of a clang tree gets the
# definition.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L;-Wno-macro-redefined>")
endif()

if(VANTLE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
