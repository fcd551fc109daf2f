# cmake -DMANIFEST=<file> [-DSTAMP=<file>] -P ZyvCheckModuleIncludes.cmake
# Holds each core module's DEPS to what its files include: every `#include "<spelling>/..."`
# of another core module must be declared, and every declared module must be included by at
# least one of the module's files (*.cc and *.h of its folder). A module's headers reach its
# users through the modules that declare it, so an undeclared include can compile and still
# hide an edge of the module graph; an unused declaration adds one that is not there.
# The manifest (written by zyv_check_core_modules) sets ZYV_CHECK_MODULES and, for each module
# <m>, ZYV_CHECK_<m>_DIR, ZYV_CHECK_<m>_SPELLING and ZYV_CHECK_<m>_DEPS. With STAMP, the file
# is touched when the check passes (the build's record that it ran).
cmake_policy(VERSION 3.25)
if(NOT MANIFEST)
  message(FATAL_ERROR "ZyvCheckModuleIncludes: MANIFEST is required")
endif()
include(${MANIFEST})

# The longest spelling first, so that "api/core/x.h" is api_core's even beside a module "api".
set(by_length)
foreach(m ${ZYV_CHECK_MODULES})
  string(LENGTH "${ZYV_CHECK_${m}_SPELLING}" n)
  math(EXPR key "1000 - ${n}")  # three digits for any spelling, so text order is length order
  list(APPEND by_length "${key}|${m}")
endforeach()
list(SORT by_length)
list(TRANSFORM by_length REPLACE "^[0-9]+\\|" "")

set(problems)
set(reported)
foreach(m ${ZYV_CHECK_MODULES})
  set(dir ${ZYV_CHECK_${m}_DIR})
  file(GLOB files ${dir}/*.cc ${dir}/*.h)
  list(SORT files)
  set(used)
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" path "${line}")
      foreach(other ${by_length})
        string(LENGTH "${ZYV_CHECK_${other}_SPELLING}/" n)
        string(SUBSTRING "${path}" 0 ${n} head)
        if(head STREQUAL "${ZYV_CHECK_${other}_SPELLING}/")
          if(NOT other STREQUAL m)
            if(NOT other IN_LIST used)
              list(APPEND used ${other})
            endif()
            if(NOT other IN_LIST ZYV_CHECK_${m}_DEPS AND NOT "${m}>${other}" IN_LIST reported)
              file(RELATIVE_PATH where ${dir} ${f})
              list(APPEND problems
                   "core module ${m} includes ${path} (${where}) but does not declare ${other} in DEPS")
              list(APPEND reported "${m}>${other}")
            endif()
          endif()
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
  foreach(d ${ZYV_CHECK_${m}_DEPS})
    if(NOT d IN_LIST used)
      list(APPEND problems "core module ${m} declares ${d} in DEPS but includes none of its headers")
    endif()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "DEPS and includes differ:\n  ${text}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
