# Every outside library the build uses, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
endif()
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# Full Unicode case mapping (the process-name comparisons).
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)

# Standalone Asio is header-only.
add_library(zyv_asio INTERFACE)
# ASIO_DISABLE_STD_ALIGNED_ALLOC: Asio decides between aligned_alloc and operator new by whether
# libstdc++'s config was included before its own, which differs between files; the mix frees
# with the wrong function (AddressSanitizer: alloc-dealloc-mismatch). One choice everywhere.
target_compile_definitions(zyv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(zyv_asio INTERFACE Threads::Threads)
if(ZYV_SANITIZE MATCHES "thread")
  # ThreadSanitizer does not model the fences Asio puts around each handler call (g++ warns at
  # every one); the scheduler's own locks order the handlers, so the thread build goes without.
  target_compile_definitions(zyv_asio INTERFACE ASIO_DISABLE_FENCED_BLOCK)
endif()
add_library(zyv::asio ALIAS zyv_asio)

# cpp-httplib for the in-process HTTP doubles of the tests. Debian's is a compiled library:
# linked (with its compile flags) through pkg-config.
if(BUILD_TESTING)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(zyv_httplib INTERFACE)
  target_compile_definitions(zyv_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT)
  target_link_libraries(zyv_httplib INTERFACE PkgConfig::CPP_HTTPLIB OpenSSL::SSL OpenSSL::Crypto
                        ZLIB::ZLIB Threads::Threads)
  add_library(zyv::httplib ALIAS zyv_httplib)
endif()
# The desktop window: Qt 6.4 Quick (Debian's packages), found here so the tests see its targets;
# QtTest only for the window tests.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Qml Quick QuickControls2)
if(BUILD_TESTING)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
endif()
