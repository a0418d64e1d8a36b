# What makes a build faster without changing the code it builds: ccache for
# rebuilds and mold (else lld) for links, each only when installed, and line
# tables only as the optimised build's debug information. An explicit choice
# on the command line (a compiler launcher, -fuse-ld=... in the linker flags,
# -DVALIDATOR_FULL_DEBUG_INFO=ON) is left as given.

option(VALIDATOR_CCACHE "Compile through ccache when it is installed" ON)
if(VALIDATOR_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_C_COMPILER_LAUNCHER
   AND NOT DEFINED ENV{CMAKE_CXX_COMPILER_LAUNCHER})
  find_program(VALIDATOR_CCACHE_PROGRAM ccache)
  if(VALIDATOR_CCACHE_PROGRAM)
    # Test code includes a precompiled header (see TestTargets.cmake): with
    # these two sloppinesses ccache caches its compiles as well.
    set(launcher env CCACHE_SLOPPINESS=pch_defines,time_macros ${VALIDATOR_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  endif()
endif()

option(VALIDATOR_FAST_LINKER "Link with mold, else lld, when installed" ON)
if(VALIDATOR_FAST_LINKER AND NOT "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}" MATCHES "-fuse-ld=")
  include(CheckLinkerFlag)
  foreach(linker mold lld)
    check_linker_flag(CXX -fuse-ld=${linker} VALIDATOR_LINKER_${linker})
    if(VALIDATOR_LINKER_${linker})
      add_link_options(-fuse-ld=${linker})
      break()
    endif()
  endforeach()
endif()

# The optimised build with debug information (the default) keeps line tables
# only: backtraces, profiles and breakpoints by line keep their file and line,
# and the full descriptions of variables, which an -O2 binary mostly
# optimises away, no longer cost a fifth of every compile.
option(VALIDATOR_FULL_DEBUG_INFO "Full debug information (-g) in RelWithDebInfo builds, not only line tables" OFF)
if(NOT VALIDATOR_FULL_DEBUG_INFO)
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
endif()
