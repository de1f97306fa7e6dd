# Encrypted upstream lookups: the endpoint table, the health state and the HTTP/2 client thread.
brelvane_library(doh
  SOURCES core/upstream/doh.cc
  DEPS bv_base PkgConfig::CURL Threads::Threads)
# A DNS-over-HTTPS server and a certificate authority made at test time, for tests and benchmarks.
brelvane_library(fakes_doh TESTING
  SOURCES tests/fakes/fake_doh_server.cc tests/fakes/test_ca.cc
  DEPS PkgConfig::NGHTTP2 PkgConfig::OPENSSL Threads::Threads)
brelvane_test(doh_test
  SOURCES tests/unit/doh_test.cc
  DEPS bv_doh)
brelvane_test(doh_integration_test
  SOURCES tests/integration/doh_test.cc
  DEPS bv_doh bv_fakes_doh
  LABEL integration SANITIZED)
brelvane_bench(doh_bench
  SOURCES bench/doh_bench.cc
  DEPS bv_doh bv_fakes_doh)

# Plain forwarding to upstream resolvers, and the fake resolver the tests use.
brelvane_library(upstream SOURCES core/upstream/upstream.cc DEPS bv_base bv_wire bv_socket_io)
brelvane_library(fakes_upstream TESTING SOURCES tests/fakes/fake_upstream.cc DEPS bv_upstream Threads::Threads)
brelvane_test(upstream_test SOURCES tests/integration/upstream_test.cc
  DEPS bv_fakes_upstream LABEL integration)
