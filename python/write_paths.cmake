# SPDX-License-Identifier: MIT
# Run by `cmake --install`: writes qvplus/_paths.py into the installed
# package with the installed libraries' and tool's paths, relative to the package folder
# when both lie under the prefix (the prefix may then be moved or staged with
# DESTDIR), absolute otherwise. Variables: QVPLUS_PY_DIR, QVPLUS_PY_LIBDIR and
# QVPLUS_PY_BINDIR (relative to the prefix or absolute), QVPLUS_PY_CLIENT and
# QVPLUS_PY_TRANSPORT (the libraries' file names), QVPLUS_PY_TOOL (the tool's
# file name; empty when it is not installed), QVPLUS_PY_WORK (a scratch
# folder).
foreach(var QVPLUS_PY_DIR QVPLUS_PY_LIBDIR QVPLUS_PY_BINDIR)
  if(IS_ABSOLUTE "${${var}}")
    set(${var}_ABS "${${var}}")
  else()
    set(${var}_ABS "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
set(package "${QVPLUS_PY_DIR_ABS}/qvplus")
set(lines "")
set(entries "LIBRARY|LIBDIR|${QVPLUS_PY_CLIENT}" "TRANSPORT_LIBRARY|LIBDIR|${QVPLUS_PY_TRANSPORT}")
if(QVPLUS_PY_TOOL)
  list(APPEND entries "TOOL|BINDIR|${QVPLUS_PY_TOOL}")
else()
  string(APPEND lines "TOOL: Optional[str] = None\n")
endif()
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 dir)
  list(GET entry 2 file)
  set(target "${QVPLUS_PY_${dir}_ABS}/${file}")
  if(IS_ABSOLUTE "${QVPLUS_PY_DIR}" OR IS_ABSOLUTE "${QVPLUS_PY_${dir}}")
    set(recorded "${target}")
  else()
    file(RELATIVE_PATH recorded "${package}" "${target}")
  endif()
  string(APPEND lines "${name}: Optional[str] = \"${recorded}\"\n")
endforeach()
# Each installation writes its own scratch file: several may run at once.
string(RANDOM LENGTH 12 tag)
set(scratch "${QVPLUS_PY_WORK}/paths-${tag}")
file(WRITE "${scratch}/_paths.py"
  "# SPDX-License-Identifier: MIT\n"
  "\"\"\"Where the libraries and the tool were installed, written by the installation\n"
  "(relative paths are relative to this folder).\"\"\"\n"
  "from typing import Optional\n\n"
  "${lines}")
file(INSTALL "${scratch}/_paths.py" DESTINATION "${package}")
file(REMOVE_RECURSE "${scratch}")
