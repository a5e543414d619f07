# Builds TARGET in BUILD_DIR and passes only when the compiler refuses it because a call of CALL
# lacks arguments: a build that succeeds, or one that fails for any other reason (a missing
# include, a misspelt name), fails the test.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "${TARGET} compiled: ${CALL} took the call without its bounds")
endif()
# GCC names the function in both forms; Clang names it when no overload matches.
if(NOT output MATCHES "error: (too few arguments to function|no matching (member )?function for call to)[^\n]*${CALL}")
  message(FATAL_ERROR "${TARGET} was refused, but not for a call of ${CALL} that lacks arguments:\n${output}")
endif()
