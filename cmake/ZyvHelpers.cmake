include(GoogleTest OPTIONAL)

# The project's warnings, in one place: every target of the project links zyv_warnings
# privately (zyv_apply_warnings at the end of the top-level CMakeLists.txt), so outside code
# that links our libraries gets none of our flags.
add_library(zyv_warnings INTERFACE)
target_compile_options(zyv_warnings INTERFACE -Wall -Wextra -Wpedantic $<$<BOOL:${ZYV_WERROR}>:-Werror>)
if(ZYV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12's flow analysis under the sanitizers reports maybe-uninitialized inside libstdc++
  # (std::function in <regex>); a warning there, not an error.
  target_compile_options(zyv_warnings INTERFACE -Wno-error=maybe-uninitialized)
endif()
if(ZYV_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ warns of every std::atomic_thread_fence under ThreadSanitizer, also those that Qt's
  # headers inline into our objects (Q_GLOBAL_STATIC's destructor); our own code has none.
  target_compile_options(zyv_warnings INTERFACE -Wno-tsan)
endif()
add_library(zyv::warnings ALIAS zyv_warnings)

# Links zyv_warnings into every compiled target defined under DIR (recursively).
function(zyv_apply_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_link_libraries(${t} PRIVATE zyv_warnings)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    zyv_apply_warnings(${d})
  endforeach()
endfunction()

# zyv_module_includes(<target> <scope> <module folder> <name> <spelling>)
# A module exports only its own folder, under its own name: the build tree gets
# <build>/include/<name>/<spelling> as a link to the folder (the spelling is the folder's path
# below the core's src/, "store" or "api/core"), and <build>/include/<name> is the exported
# include path. So `#include "<spelling>/x.h"` works exactly where the module is linked, and a
# header of a module that is not declared is not found.
function(zyv_module_includes target scope folder name spelling)
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  if(NOT EXISTS ${root}/${spelling})
    get_filename_component(parent ${root}/${spelling} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${folder} ${root}/${spelling} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()

# zyv_core_module(NAME <mod> [SOURCES ...] [DEPS <other core modules>] [LIBS <outside targets>])
# The one way a core module is declared. Builds the folder once, as zyv_<mod> (alias
# zyv::<mod>), for every program: the order in which JSON objects are written and read is the
# writer's and the reader's (JsonOrder), not the build's. DEPS names exactly the core modules
# whose headers the module includes; their headers are visible to it and to its users, nothing
# else of the core is. The platform layer is always there.
# Without SOURCES, every *.cc of the module's folder is compiled; a module whose folder has no
# sources is a header-only (interface) library.
function(zyv_core_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;LIBS" ${ARGN})
  if(NOT M_NAME)
    message(FATAL_ERROR "zyv_core_module: NAME is required")
  endif()
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  # The include spelling is the folder's path below the core's src/ ("api/core" for api_core).
  file(RELATIVE_PATH spelling ${ZYV_CORE_SRC_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(t zyv_${M_NAME})
  set(deps)
  foreach(d ${M_DEPS})
    list(APPEND deps zyv_${d})
  endforeach()
  if(NOT M_SOURCES)
    add_library(${t} INTERFACE)
    set(scope INTERFACE)
  else()
    add_library(${t} STATIC ${M_SOURCES})
    set(scope PUBLIC)
    zyv_use_pch(${t} zyv_pch_library)
  endif()
  add_library(zyv::${M_NAME} ALIAS ${t})
  zyv_module_includes(${t} ${scope} ${CMAKE_CURRENT_SOURCE_DIR} ${M_NAME} ${spelling})
  target_link_libraries(${t} ${scope} zyv::platform ${deps} ${M_LIBS})
  set_property(GLOBAL PROPERTY ZYV_CORE_DEPS_${M_NAME} ${M_DEPS})
  set_property(GLOBAL PROPERTY ZYV_CORE_DIR_${M_NAME} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL PROPERTY ZYV_CORE_SPELLING_${M_NAME} ${spelling})
  set(ZYV_CORE_MODULES ${ZYV_CORE_MODULES} ${M_NAME} CACHE INTERNAL "")
endfunction()

# After every module is declared: each declared dependency is a core module, and the
# dependencies form no cycle (a static library cycle would link, and hide a back edge).
# The build then holds each module's DEPS to its includes (cmake/ZyvCheckModuleIncludes.cmake),
# again whenever one of the modules' files changes.
function(zyv_check_core_modules)
  set(manifest "set(ZYV_CHECK_MODULES ${ZYV_CORE_MODULES})\n")
  set(inputs)
  foreach(m ${ZYV_CORE_MODULES})
    get_property(deps GLOBAL PROPERTY ZYV_CORE_DEPS_${m})
    get_property(dir GLOBAL PROPERTY ZYV_CORE_DIR_${m})
    get_property(spelling GLOBAL PROPERTY ZYV_CORE_SPELLING_${m})
    string(APPEND manifest "set(ZYV_CHECK_${m}_DIR \"${dir}\")\n"
           "set(ZYV_CHECK_${m}_SPELLING \"${spelling}\")\n" "set(ZYV_CHECK_${m}_DEPS ${deps})\n")
    file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.h)
    list(APPEND inputs ${files})
  endforeach()
  set(manifest_file ${CMAKE_BINARY_DIR}/zyv_core_modules.cmake)
  file(CONFIGURE OUTPUT ${manifest_file} CONTENT "${manifest}" @ONLY)
  set(script ${PROJECT_SOURCE_DIR}/cmake/ZyvCheckModuleIncludes.cmake)
  set(stamp ${CMAKE_BINARY_DIR}/zyv_core_module_includes.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest_file} -DSTAMP=${stamp} -P ${script}
    DEPENDS ${script} ${manifest_file} ${inputs}
    COMMENT "Checking each core module's DEPS against its includes" VERBATIM)
  add_custom_target(zyv_core_module_includes ALL DEPENDS ${stamp})

  foreach(m ${ZYV_CORE_MODULES})
    get_property(deps GLOBAL PROPERTY ZYV_CORE_DEPS_${m})
    foreach(d ${deps})
      if(NOT d IN_LIST ZYV_CORE_MODULES)
        message(FATAL_ERROR "core module ${m}: unknown dependency ${d}")
      endif()
    endforeach()
  endforeach()
  # Kahn's algorithm: repeatedly take the modules whose dependencies are all taken.
  set(done)
  set(left ${ZYV_CORE_MODULES})
  while(left)
    set(progress FALSE)
    foreach(m ${left})
      get_property(deps GLOBAL PROPERTY ZYV_CORE_DEPS_${m})
      set(ready TRUE)
      foreach(d ${deps})
        if(NOT d IN_LIST done)
          set(ready FALSE)
        endif()
      endforeach()
      if(ready)
        list(APPEND done ${m})
        list(REMOVE_ITEM left ${m})
        set(progress TRUE)
      endif()
    endforeach()
    if(NOT progress)
      message(FATAL_ERROR "core modules depend on each other in a cycle: ${left}")
    endif()
  endwhile()
endfunction()

# In a sanitizer build every zyv_test test (and each child it starts, which inherits the
# environment) reads the sanitizer's suppressions in tests/sanitizers/: leaks inside system
# libraries (lsan.supp), races outside our code (tsan.supp). One ENVIRONMENT_MODIFICATION
# entry, as test discovery splits lists.
# ThreadSanitizer reports go to files in <build>/tsan-reports, one per process, so that a race
# in a program a test starts is seen even where the test discards the child's output
# (tests/sanitizers/tsan-run.sh shows them). The folder is writable by the accounts the tests
# run children as.
set(ZYV_TEST_SANITIZER_PROPERTIES "")
if(ZYV_SANITIZE MATCHES "thread")
  set(ZYV_TSAN_REPORT_DIR ${CMAKE_BINARY_DIR}/tsan-reports)
  file(MAKE_DIRECTORY ${ZYV_TSAN_REPORT_DIR})
  file(CHMOD ${ZYV_TSAN_REPORT_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_WRITE GROUP_EXECUTE WORLD_READ WORLD_WRITE WORLD_EXECUTE)
  set(ZYV_TEST_SANITIZER_PROPERTIES ENVIRONMENT_MODIFICATION
      "TSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/tsan.supp:log_path=${ZYV_TSAN_REPORT_DIR}/report:second_deadlock_stack=1")
elseif(ZYV_SANITIZE)
  set(ZYV_TEST_SANITIZER_PROPERTIES ENVIRONMENT_MODIFICATION
      "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/tests/sanitizers/lsan.supp:print_suppressions=0")
endif()

# A test program's own files (the test bodies and what GoogleTest's macros expand to) are
# compiled at -O1 in the optimized builds, about a fifth less compile time than -O2 for them,
# and with line tables only (-g1): the debug detail of every local variable was about three
# tenths of their compile time, and a failing test is read from GoogleTest's file and line and
# from the sanitizers' stacks, which the line tables keep. The product's modules that they link
# keep the build's own flags, so the code under test is the code that ships, with its full
# debug detail.
function(zyv_test_optimization target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1 -g1>)
endfunction()

# zyv_test(NAME <exe> LABEL <label> [<label> ...] SOURCES ... [LIBS ...] [TIMEOUT s])
function(zyv_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABEL;SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  zyv_test_optimization(${T_NAME})
  # Not for the window's tests: Qt compiles programs with -fPIC.
  if(NOT T_LIBS MATCHES "Qt6::|zyv_desktop_ui")
    zyv_use_pch(${T_NAME} zyv_pch_test)
  endif()
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  list(LENGTH T_LABEL _nlabels)
  if(_nlabels GREATER 1)
    # Test discovery flattens a list of labels into separate property words, so an executable
    # with several labels ("p2p;slow") runs as one CTest entry.
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
                         ENVIRONMENT "ZYV_TEST_BIN_DIR=${CMAKE_BINARY_DIR}"
                         ${ZYV_TEST_SANITIZER_PROPERTIES})
  else()
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
                 ENVIRONMENT "ZYV_TEST_BIN_DIR=${CMAKE_BINARY_DIR}"
                 ${ZYV_TEST_SANITIZER_PROPERTIES})
  endif()
endfunction()

# Adds every direct subfolder of the current source folder that has a CMakeLists.txt.
macro(zyv_add_subdirs)
  file(GLOB _zyv_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _zyv_children)
  foreach(_c ${_zyv_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_c} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_c}/CMakeLists.txt)
      add_subdirectory(${_c})
    endif()
  endforeach()
endmacro()
