# SPDX-License-Identifier: MIT
# The docs target fails on an undocumented public name: Doxygen with the
# project's settings passes a fully documented header, fails on one with an
# undocumented function and names it, and the @file check refuses a header
# that would hide its names from Doxygen.
# Usage: cmake -DDOXYGEN=... -DDOXYFILE=... -DFILE_CHECK=... -DFIXTURES=... -DWORK=... -P check_docs.cmake
set(bad "")
function(doxygen_on header)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  file(WRITE ${WORK}/Doxyfile
    "@INCLUDE = ${DOXYFILE}\nINPUT = ${header}\nOUTPUT_DIRECTORY = ${WORK}/out\nUSE_MDFILE_AS_MAINPAGE =\n")
  execute_process(COMMAND ${DOXYGEN} ${WORK}/Doxyfile WORKING_DIRECTORY ${WORK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  set(text "${out}${err}" PARENT_SCOPE)
endfunction()

doxygen_on(${FIXTURES}/documented.h)
if(NOT rc EQUAL 0)
  list(APPEND bad "a fully documented header fails: ${text}")
endif()

doxygen_on(${FIXTURES}/undocumented.h)
if(rc EQUAL 0)
  list(APPEND bad "an undocumented function passes")
elseif(NOT text MATCHES "fixture_undocumented")
  list(APPEND bad "the failure does not name the undocumented function: ${text}")
elseif(text MATCHES "fixture_documented")
  list(APPEND bad "the documented function is reported too: ${text}")
endif()

foreach(header documented no_file_block)
  execute_process(COMMAND ${CMAKE_COMMAND} -DHEADERS=${FIXTURES}/${header}.h -P ${FILE_CHECK}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(header STREQUAL "documented" AND NOT rc EQUAL 0)
    list(APPEND bad "the @file check refuses a header that has the block")
  elseif(header STREQUAL "no_file_block" AND rc EQUAL 0)
    list(APPEND bad "the @file check lets a header without the block through")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
if(bad)
  string(REPLACE ";" "\n  " report "${bad}")
  message(FATAL_ERROR "${report}")
endif()
