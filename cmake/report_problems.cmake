# SPDX-License-Identifier: MIT
# How a check script run with `cmake -P` ends: the problems it collected in a
# list fail it, under a heading, one indented line each; none, and it goes on.
#   include(${CMAKE_CURRENT_LIST_DIR}/<up to the source root>/cmake/report_problems.cmake)
#   report_problems("the heading" "${bad}")
function(report_problems heading problems)
  if(problems)
    string(REPLACE ";" "\n  " report "${problems}")
    message(FATAL_ERROR "${heading}:\n  ${report}")
  endif()
endfunction()
