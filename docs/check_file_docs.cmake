# SPDX-License-Identifier: MIT
# Doxygen reports undocumented names only in files that are documented
# themselves, so every public header must open with a @file block: a header
# without one would let its undocumented names through silently.
# Usage: cmake -DLIST=<file that sets HEADERS> -P check_file_docs.cmake
#    or: cmake -DHEADERS=<a;b> -P check_file_docs.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/report_problems.cmake)
if(DEFINED LIST)
  include(${LIST})
endif()
set(bad "")
foreach(h IN LISTS HEADERS)
  file(READ ${h} text)
  if(NOT text MATCHES "/\\*\\*[^*]*(\\*[^/][^*]*)*[@\\\\]file")
    list(APPEND bad ${h})
  endif()
endforeach()
report_problems("public headers without a /** @file */ block" "${bad}")
