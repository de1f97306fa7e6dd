# Block-list text (parsing, the domain test) and list downloads.
brelvane_library(lists
  SOURCES core/lists/lists.cc
  DEPS bv_base bv_curl_transfer PkgConfig::CURL)
brelvane_library(fakes_http TESTING
  SOURCES tests/fakes/http_server.cc
  DEPS Threads::Threads)
brelvane_test(lists_test
  SOURCES tests/unit/lists_test.cc
  DEPS bv_lists
  SINGLE_THREADED)
brelvane_test(download_test
  SOURCES tests/integration/download_test.cc
  DEPS bv_lists bv_fakes_http
  LABEL integration)
brelvane_fuzz(parse_list
  SOURCE tests/fuzz/parse_list_fuzz.cc
  DEPS bv_lists SINGLE_THREADED)
brelvane_bench(lists_bench
  SOURCES bench/lists_bench.cc
  DEPS bv_lists benchmark::benchmark)
