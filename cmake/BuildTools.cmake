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

# Every target defined in `dir` and the folders below it.
function(validator_all_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    validator_all_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Unity builds: the C++ sources of a library or test program are compiled a
# few at a time as one translation unit, so that the headers they share
# (nlohmann-json, fmt, yaml-cpp, the project's record templates) are parsed,
# instantiated and optimised once per batch instead of once per file. Small
# batches keep both cores busy and the rebuild after an edit to one file
# short. Applied once every folder is read (validator_unity_builds()); a
# target can opt out with `set_target_properties(t PROPERTIES UNITY_BUILD OFF)`
# before that, and a source with SKIP_UNITY_BUILD_INCLUSION.
option(VALIDATOR_UNITY_BUILD "Compile the C++ sources of each target a few at a time as one unit" ON)
set(VALIDATOR_UNITY_BATCH_SIZE 4 CACHE STRING "C++ sources per unit of a unity build")

function(validator_unity_builds)
  if(NOT VALIDATOR_UNITY_BUILD)
    return()
  endif()
  validator_all_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR unity STREQUAL "OFF")
      continue()
    endif()
    # Only C++ sources are batched (kdcrypto's C files share file-local
    # names), and only where a target has more than one.
    get_target_property(sources ${target} SOURCES)
    set(cxx_sources "")
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.(cc|cxx|cpp)$")
        list(APPEND cxx_sources ${source})
      else()
        set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    list(LENGTH cxx_sources count)
    if(count LESS 2)
      continue()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VALIDATOR_UNITY_BATCH_SIZE})
  endforeach()
endfunction()
