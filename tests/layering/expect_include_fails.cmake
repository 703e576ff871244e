# cmake -DBUILD_DIR=... -DTARGET=... -DHEADER=... -P expect_include_fails.cmake
# Builds TARGET and passes only when the build fails because HEADER cannot
# be found.
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "${TARGET} compiled: its source can include ${HEADER}")
endif()
string(FIND "${out}${err}" "${HEADER}: No such file or directory" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${TARGET} failed for another reason:\n${out}${err}")
endif()
message(STATUS "${TARGET}: ${HEADER} is out of reach, as it must be")
