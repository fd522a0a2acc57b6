# SPDX-License-Identifier: MIT
# The one version of the build, as every consumer sees it: the header macros
# and qvplus_version() (HOST prints the first after checking it against the
# second), the pkg-config file, the CMake package and the shared object's name.
# Usage: cmake -DVERSION=... -DHOST=... -DPC=... -DCONFIG_VERSION=... [-DLIB_NAME=...] -P check_version.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/report_problems.cmake)
set(bad "")

execute_process(COMMAND ${HOST} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${HOST} failed (${rc}): ${err}")
endif()
if(NOT out MATCHES "^version ([^\n]*)\n")
  message(FATAL_ERROR "${HOST} printed no version: ${out}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  list(APPEND bad "QVPLUS_VERSION_TEXT and qvplus_version() say ${CMAKE_MATCH_1}")
endif()

file(STRINGS ${PC} pc_version REGEX "^Version: ")
if(NOT pc_version STREQUAL "Version: ${VERSION}")
  list(APPEND bad "${PC} says '${pc_version}'")
endif()

# The package version file answers find_package(qvplus <VERSION> EXACT).
set(PACKAGE_FIND_VERSION ${VERSION})
string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
list(GET parts 2 PACKAGE_FIND_VERSION_PATCH)
set(CMAKE_SIZEOF_VOID_P 8)
include(${CONFIG_VERSION})
if(NOT PACKAGE_VERSION STREQUAL VERSION OR NOT PACKAGE_VERSION_EXACT)
  list(APPEND bad "the CMake package says ${PACKAGE_VERSION}")
endif()

if(DEFINED LIB_NAME AND NOT LIB_NAME MATCHES "\\.so\\.${VERSION}$")
  list(APPEND bad "the shared object is ${LIB_NAME}")
endif()

report_problems("the build's version is ${VERSION}, but" "${bad}")
message(STATUS "version ${VERSION} everywhere")
