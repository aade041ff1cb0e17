# Run by ctest after the tests (CTEST_CUSTOM_POST_TEST in the build tree's
# CTestCustom.cmake): prints why tests skipped, one line per reason with its
# count, so that the summary says it and not only `ctest -V`. Reads the log
# of the run that has just ended, which ctest names LastTest.log only after
# its post-test commands; prints nothing when nothing skipped.
#   cmake -DLOG=<build>/Testing/Temporary/LastTest.log -P skip_summary.cmake
if(EXISTS "${LOG}.tmp")
  set(LOG "${LOG}.tmp")
elseif(NOT EXISTS "${LOG}")
  return()
endif()
# A CMake list cannot hold a ';' or an unmatched '[' in an element, so those
# are spelt otherwise before the log is split into lines.
file(READ "${LOG}" log)
string(REPLACE ";" "," log "${log}")
string(REPLACE "[" "(" log "${log}")
string(REPLACE "]" ")" log "${log}")
string(REPLACE "\n" ";" lines "${log}")
set(reasons)
set(take_next FALSE)
foreach(line IN LISTS lines)
  if(take_next)
    list(APPEND reasons "${line}")
    set(take_next FALSE)
  elseif(line MATCHES ": Skipped$")
    # GoogleTest writes the reason on the line after "FILE:LINE: Skipped".
    set(take_next TRUE)
  elseif(line MATCHES "^SKIPPED \\(([0-9]+)\\) [^:]+:[0-9]+: (.*)$")
    # pytest -rs: "SKIPPED [COUNT] FILE:LINE: REASON".
    foreach(i RANGE 1 ${CMAKE_MATCH_1})
      list(APPEND reasons "${CMAKE_MATCH_2}")
    endforeach()
  endif()
endforeach()
list(LENGTH reasons total)
if(total EQUAL 0)
  return()
endif()
set(distinct ${reasons})
list(REMOVE_DUPLICATES distinct)
set(summary "Skipped tests by reason (a skip is not a failure; ${total} in all):")
foreach(reason IN LISTS distinct)
  set(count 0)
  foreach(r IN LISTS reasons)
    if(r STREQUAL reason)
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  string(APPEND summary "\n  ${count} x ${reason}")
endforeach()
# On standard output: ctest does not show what its post-test commands write
# to standard error.
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${summary}")
