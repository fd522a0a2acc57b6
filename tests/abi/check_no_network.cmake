# SPDX-License-Identifier: MIT
# Checks that a shared object brings no network code: it needs no libcurl and
# refers to no curl_ function.
# Usage: cmake -DLIB=... -P check_no_network.cmake
execute_process(COMMAND readelf -d --dyn-syms --wide ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIB}")
endif()
if(NOT out MATCHES "\\(NEEDED\\)")
  message(FATAL_ERROR "no NEEDED entries read from ${LIB}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*libcurl[^\n]*" needed "${out}")
string(REGEX MATCHALL " curl_[A-Za-z0-9_]+" refs "${out}")
if(needed OR refs)
  message(FATAL_ERROR "${LIB} links network code: ${needed} ${refs}")
endif()
message(STATUS "${LIB} needs no libcurl")
