# SPDX-License-Identifier: MIT
# Run by `cmake --install`: writes qvplus/_paths.py into the installed
# package with the installed libraries' paths, relative to the package folder
# when both lie under the prefix (the prefix may then be moved or staged with
# DESTDIR), absolute otherwise. Variables: QVPLUS_PY_DIR, QVPLUS_PY_LIBDIR
# (relative to the prefix or absolute), QVPLUS_PY_CLIENT and
# QVPLUS_PY_TRANSPORT (the libraries' file names), QVPLUS_PY_WORK (a scratch
# folder).
foreach(var QVPLUS_PY_DIR QVPLUS_PY_LIBDIR)
  if(IS_ABSOLUTE "${${var}}")
    set(${var}_ABS "${${var}}")
  else()
    set(${var}_ABS "${CMAKE_INSTALL_PREFIX}/${${var}}")
  endif()
endforeach()
set(package "${QVPLUS_PY_DIR_ABS}/qvplus")
set(lines "")
foreach(pair "LIBRARY|${QVPLUS_PY_CLIENT}" "TRANSPORT_LIBRARY|${QVPLUS_PY_TRANSPORT}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 file)
  set(target "${QVPLUS_PY_LIBDIR_ABS}/${file}")
  if(IS_ABSOLUTE "${QVPLUS_PY_DIR}" OR IS_ABSOLUTE "${QVPLUS_PY_LIBDIR}")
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
  "\"\"\"Where the libraries were installed, written by the installation\n"
  "(relative paths are relative to this folder).\"\"\"\n"
  "from typing import Optional\n\n"
  "${lines}")
file(INSTALL "${scratch}/_paths.py" DESTINATION "${package}")
file(REMOVE_RECURSE "${scratch}")
