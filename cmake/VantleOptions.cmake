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
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

add_library(vantle_warnings INTERFACE)
target_compile_options(vantle_warnings INTERFACE -Wall -Wextra -Wpedantic)

if(VANTLE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
