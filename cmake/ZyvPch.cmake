# Precompiled headers: the outside headers that most of our files include (the standard
# library's, nlohmann/json, fmt; GoogleTest's for the tests; Asio for the peer program; Qt for
# the window) are parsed once per kind of object instead of once in every file. Only outside
# headers go in, never one of ours, so a module still sees only the modules it declares.
#
# g++ takes a precompiled header only where it was made with the same code flags (-fPIC for
# libraries, -fPIE for programs) and the same macros that its headers test, so each kind has
# one host target that makes it and the targets of that kind reuse it.
#
# A precompiled header also makes its headers visible to files that forget to include them.
# The sanitizer and fuzz builds (CI builds both) compile without, so that such a file still
# fails to build there.
if(ZYV_SANITIZE)
  set(zyv_pch_default OFF)
else()
  set(zyv_pch_default ON)
endif()
option(ZYV_PCH "Precompile the outside headers most files include" ${zyv_pch_default})

set(ZYV_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view>
  <system_error> <thread> <unordered_map> <utility> <variant> <vector>)

# ccache caches a file compiled with a precompiled header only when it may ignore the macros and
# time stamps the header was made with, and (in its preprocessor mode) when g++ names the header
# in what it preprocesses. The sloppiness is passed to each compile, added to the configured one.
if(ZYV_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(GET CMAKE_CXX_COMPILER_LAUNCHER -1 zyv_ccache)
  execute_process(COMMAND ${zyv_ccache} -k sloppiness OUTPUT_VARIABLE zyv_sloppiness
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE " " "" zyv_sloppiness "${zyv_sloppiness}")
  if(zyv_sloppiness)
    string(APPEND zyv_sloppiness ",")
  endif()
  string(APPEND zyv_sloppiness "pch_defines,time_macros")
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=${zyv_sloppiness} ${zyv_ccache})
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endif()

# zyv_pch_host(<name> LIBRARY|PROGRAM HEADERS ... LIBS ...)
# A target that only makes the precompiled header: an object library (compiled like a static
# library's files) or a program with an empty main (compiled like a program's files).
function(zyv_pch_host name kind)
  cmake_parse_arguments(H "" "" "HEADERS;LIBS" ${ARGN})
  set(src ${CMAKE_BINARY_DIR}/generated/${name}.cc)
  if(kind STREQUAL "PROGRAM")
    file(CONFIGURE OUTPUT ${src} CONTENT "int main() { return 0; }\n")
    add_executable(${name} EXCLUDE_FROM_ALL ${src})
  else()
    file(CONFIGURE OUTPUT ${src} CONTENT "// The precompiled header's host.\n")
    add_library(${name} OBJECT EXCLUDE_FROM_ALL ${src})
  endif()
  target_link_libraries(${name} PRIVATE ${H_LIBS})
  target_precompile_headers(${name} PRIVATE ${H_HEADERS})
endfunction()

if(ZYV_PCH)
  # Static libraries of the core, the platform layer and the window's logic.
  zyv_pch_host(zyv_pch_library LIBRARY
    HEADERS ${ZYV_PCH_STD} <fmt/format.h> <nlohmann/json.hpp>
    LIBS fmt::fmt nlohmann_json::nlohmann_json)
  # The test programs (zyv_test).
  if(BUILD_TESTING)
    zyv_pch_host(zyv_pch_test PROGRAM
      HEADERS ${ZYV_PCH_STD} <fmt/format.h> <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>
      LIBS fmt::fmt nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
    # Made with the test programs' own optimization (zyv_test_optimization).
    zyv_test_optimization(zyv_pch_test)
  endif()
endif()

# zyv_use_pch(<target> <host>): <target>'s files are compiled with <host>'s precompiled header.
function(zyv_use_pch target host)
  if(ZYV_PCH AND TARGET ${host})
    target_precompile_headers(${target} REUSE_FROM ${host})
  endif()
endfunction()
