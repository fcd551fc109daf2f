include(GoogleTest)

# zyv_core_module(NAME <mod> [SOURCES ...] [DEPS <other core modules>] [LIBS <outside targets>])
# Builds the core module as zyv_<mod>, and a second time as zyv_<mod>_ordered with
# ZYV_ORDERED_JSON (JSON objects keep document order), for the desktop program.
# Without SOURCES, every *.cc of the module's folder is compiled; a module with no sources yet
# is an interface library, so that modules above it can already link it.
function(zyv_core_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;LIBS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  foreach(variant "" "_ordered")
    set(t zyv_${M_NAME}${variant})
    set(deps)
    foreach(d ${M_DEPS})
      list(APPEND deps zyv_${d}${variant})
    endforeach()
    if(NOT M_SOURCES)
      add_library(${t} INTERFACE)
      target_include_directories(${t} INTERFACE ${ZYV_CORE_SRC})
      target_link_libraries(${t} INTERFACE zyv_platform ${deps} ${M_LIBS})
      if(variant STREQUAL "_ordered")
        target_compile_definitions(${t} INTERFACE ZYV_ORDERED_JSON=1)
      endif()
      continue()
    endif()
    if(variant STREQUAL "")
      add_library(${t} STATIC ${M_SOURCES})
    else()
      add_library(${t} STATIC EXCLUDE_FROM_ALL ${M_SOURCES})
      target_compile_definitions(${t} PUBLIC ZYV_ORDERED_JSON=1)
    endif()
    target_include_directories(${t} PUBLIC ${ZYV_CORE_SRC})
    target_link_libraries(${t} PUBLIC zyv_platform ${deps} ${M_LIBS})
  endforeach()
  set(ZYV_CORE_MODULES ${ZYV_CORE_MODULES} ${M_NAME} CACHE INTERNAL "")
endfunction()

# zyv_test(NAME <exe> LABEL <label> [<label> ...] SOURCES ... [LIBS ...] [TIMEOUT s])
function(zyv_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABEL;SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  list(LENGTH T_LABEL _nlabels)
  if(_nlabels GREATER 1)
    # Test discovery flattens a list of labels into separate property words, so an executable
    # with several labels ("p2p;slow") runs as one CTest entry.
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
                         ENVIRONMENT "ZYV_TEST_BIN_DIR=${CMAKE_BINARY_DIR}")
  else()
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
                 ENVIRONMENT "ZYV_TEST_BIN_DIR=${CMAKE_BINARY_DIR}")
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
