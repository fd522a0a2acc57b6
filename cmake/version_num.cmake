# SPDX-License-Identifier: MIT
# version_num(OUT MAJOR MINOR PATCH) sets OUT to the version as one number in
# hexadecimal, a byte per part ("0x010200" for 1.2.0), for the *_VERSION_NUM
# macros of the generated version headers. A part past 255 does not fit.
function(version_num out major minor patch)
  set(num "0x")
  foreach(n ${major} ${minor} ${patch})
    if(n GREATER 255)
      message(FATAL_ERROR "version component ${n} does not fit ${out}")
    endif()
    math(EXPR hex "${n}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${hex}" 2 -1 hex)
    string(LENGTH "${hex}" len)
    if(len LESS 2)
      set(hex "0${hex}")
    endif()
    string(APPEND num "${hex}")
  endforeach()
  set(${out} "${num}" PARENT_SCOPE)
endfunction()
