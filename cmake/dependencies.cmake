# Libraries found once for every fragment. Each is imported as a PkgConfig:: target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(nlohmann_json 3 REQUIRED)

# Only for tests, fuzz targets and benchmarks: the fake encrypted-DNS server's TLS and HTTP/2,
# GoogleTest and Google Benchmark.
if(BUILD_TESTING)
  pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  if(NOT BRELVANE_FUZZ)
    find_package(GTest REQUIRED)
    find_package(benchmark REQUIRED)
  endif()
endif()
