# SPDX-License-Identifier: MIT
# Doxygen reports undocumented names only in files that are documented
# themselves, so every public header must open with a @file block: a header
# without one would let its undocumented names through silently.
# Usage: cmake -DLIST=<file that sets HEADERS> -P check_file_docs.cmake
#    or: cmake -DHEADERS=<a;b> -P check_file_docs.cmake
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
if(bad)
  string(REPLACE ";" "\n  " report "${bad}")
  message(FATAL_ERROR "public headers without a /** @file */ block:\n  ${report}")
endif()
