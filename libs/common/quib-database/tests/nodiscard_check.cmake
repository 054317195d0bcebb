# The DatabaseNodiscard checks, which share one compile of nodiscard_probe.cpp with every result
# dropped (PROBE -1) instead of a compile each.
#   cmake -DMODE=compile -DCXX=... -DINCLUDE=... -DSOURCE=... -DOUT=file -P nodiscard_check.cmake
#     compiles it; the compile must fail; its messages go to OUT.
#   cmake -DMODE=check -DSOURCE=... -DOUT=file -DPROBE=N -P nodiscard_check.cmake
#     the line after `#if DROPS(N)` must be among the lines OUT refuses for a dropped result.
if(MODE STREQUAL "compile")
  execute_process(COMMAND ${CXX} -std=c++23 -fsyntax-only -Werror=unused-result -DPROBE=-1 -I${INCLUDE} ${SOURCE}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  file(WRITE ${OUT} "${output}")
  if(result EQUAL 0)
    message(FATAL_ERROR "nodiscard_probe.cpp compiled with every result dropped, but must not")
  endif()
  return()
endif()

if(NOT EXISTS ${OUT})
  message(FATAL_ERROR "${OUT} is missing: DatabaseNodiscard.every_drop did not run")
endif()
file(STRINGS ${SOURCE} lines)
set(number 0)
set(probe_line "")
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line STREQUAL "#if DROPS(${PROBE})")
    math(EXPR probe_line "${number} + 1")
    break()
  endif()
endforeach()
if(probe_line STREQUAL "")
  message(FATAL_ERROR "no #if DROPS(${PROBE}) in ${SOURCE}")
endif()
file(READ ${OUT} output)
if(NOT output MATCHES "nodiscard_probe\\.cpp:${probe_line}:[0-9]+: error: ignoring return value")
  message(FATAL_ERROR "line ${probe_line} (probe ${PROBE}) was not refused for its dropped result:\n${output}")
endif()
