# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DTARGET=... -DHEADER=... -P expect_include_fails.cmake
# Builds TARGET and passes only when the build fails because HEADER cannot
# be found. HEADER must be a file of the tree under that name (from its top,
# or from a library's include folder): a probe of a header that is gone
# fails to compile whatever the include folders are, and proves nothing.
file(GLOB include_roots LIST_DIRECTORIES true ${SOURCE_DIR}/*/include)
set(found "")
foreach(root ${SOURCE_DIR} ${include_roots})
  if(EXISTS ${root}/${HEADER} AND NOT IS_DIRECTORY ${root}/${HEADER})
    set(found ${root}/${HEADER})
    break()
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "${HEADER} is not a file of the tree: ${TARGET} would fail to compile whatever it may include; "
                      "point the probe at a header that exists")
endif()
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
message(STATUS "${TARGET}: ${HEADER} (${found}) is out of reach, as it must be")
