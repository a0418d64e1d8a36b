# cmake -DOUTPUT=<file> -P stdout_to_file.cmake -- <program> [args...]
# Runs the program and writes its standard output to OUTPUT. Its standard
# error is shown only when it fails (or prints nothing), which fails the build.
set(command "")
set(seen_separator OFF)
foreach(i RANGE ${CMAKE_ARGC})
  if(seen_separator AND DEFINED CMAKE_ARGV${i})
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif("${CMAKE_ARGV${i}}" STREQUAL "--")
    set(seen_separator ON)
  endif()
endforeach()
if(NOT command OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DOUTPUT=<file> -P stdout_to_file.cmake -- <program> [args...]")
endif()

execute_process(COMMAND ${command} OUTPUT_FILE "${OUTPUT}.tmp" ERROR_VARIABLE errors RESULT_VARIABLE status)
file(SIZE "${OUTPUT}.tmp" size)
if(NOT status EQUAL 0 OR size EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "${command}: status ${status}, ${size} bytes of output\n${errors}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
