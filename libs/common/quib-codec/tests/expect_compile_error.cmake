# cmake -DBUILD_DIR=... -DTARGET=... [-DEXPECT=regex[&&regex...]] [-DOUTPUT=file] -P expect_compile_error.cmake
# Builds TARGET. Without EXPECT the build must succeed; with it, the build must fail and its
# output must match every pattern, so a check cannot pass because of some unrelated failure.
# OUTPUT keeps the build's output in a file; without TARGET, the patterns are matched against the
# output kept there instead (one failing build, several checks of what it said).
if(DEFINED TARGET)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(DEFINED OUTPUT)
    file(WRITE ${OUTPUT} "${output}")
  endif()
  if(NOT DEFINED EXPECT)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${TARGET} did not build:\n${output}")
    endif()
    return()
  endif()
  if(result EQUAL 0)
    message(FATAL_ERROR "${TARGET} compiled, but must not")
  endif()
else()
  if(NOT EXISTS ${OUTPUT})
    message(FATAL_ERROR "${OUTPUT} is missing: the build it keeps did not run")
  endif()
  set(TARGET ${OUTPUT})
  file(READ ${OUTPUT} output)
endif()
string(REPLACE "&&" ";" patterns "${EXPECT}")
foreach(pattern IN LISTS patterns)
  if(NOT output MATCHES "${pattern}")
    message(FATAL_ERROR "${TARGET} failed, but not with \"${pattern}\":\n${output}")
  endif()
endforeach()
