# Settings all test code shares, applied once every folder is read. Test
# code is every executable that links GoogleTest, whether made with
# validator_test() or by hand (the ones labelled for `make tsan`), and every
# target under tests/ (the fake servers, the process helper).
#
# - One precompiled header of GoogleTest/GoogleMock, nlohmann-json and the
#   standard library, built once and reused by all test code.
# - Test code (not the libraries it tests) is compiled with
#   VALIDATOR_TEST_CXX_FLAGS: in an optimised build, -Og and line tables
#   only, which halves its compile time. The code under test keeps the
#   build type's flags.

set(VALIDATOR_TEST_CXX_FLAGS_DEFAULT "")
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
  set(VALIDATOR_TEST_CXX_FLAGS_DEFAULT "-Og -g1")
endif()
set(VALIDATOR_TEST_CXX_FLAGS "${VALIDATOR_TEST_CXX_FLAGS_DEFAULT}" CACHE STRING
    "Extra flags for the test sources, after the build type's (empty: the build type's alone)")
option(VALIDATOR_TEST_PCH "Compile the tests with one shared precompiled header" ON)

separate_arguments(validator_test_flags UNIX_COMMAND "${VALIDATOR_TEST_CXX_FLAGS}")

# The precompiled header's own target: its flags are the tests' flags, so
# that every test can use the header it builds.
if(VALIDATOR_TEST_PCH)
  add_library(validator_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cc)
  target_link_libraries(validator_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_compile_options(validator_test_pch PRIVATE ${validator_test_flags})
  target_precompile_headers(validator_test_pch PRIVATE
    <gmock/gmock.h>
    <gtest/gtest.h>
    <nlohmann/json.hpp>
    <algorithm>
    <atomic>
    <chrono>
    <condition_variable>
    <cstdint>
    <cstdio>
    <cstdlib>
    <cstring>
    <filesystem>
    <fstream>
    <functional>
    <map>
    <memory>
    <mutex>
    <optional>
    <set>
    <sstream>
    <string>
    <string_view>
    <thread>
    <tuple>
    <utility>
    <vector>
  )
endif()

function(validator_configure_tests)
  validator_all_targets(${CMAKE_SOURCE_DIR} targets)
  set(tests_dir ${CMAKE_SOURCE_DIR}/tests)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(dir ${target} SOURCE_DIR)
    cmake_path(IS_PREFIX tests_dir "${dir}" under_tests)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR target STREQUAL "validator_test_pch")
      continue()
    endif()
    if(NOT under_tests AND NOT (type STREQUAL "EXECUTABLE" AND links MATCHES "GTest::"))
      continue()
    endif()
    target_compile_options(${target} PRIVATE ${validator_test_flags})
    if(VALIDATOR_TEST_PCH)
      # The header is only used with the macros it was built with, and
      # GoogleTest's look at those its targets define: the fakes, which do
      # not link GoogleTest, get them too.
      target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_DEFINITIONS>)
      target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_OPTIONS>)
      target_precompile_headers(${target} REUSE_FROM validator_test_pch)
    endif()
  endforeach()
endfunction()
validator_configure_tests()
