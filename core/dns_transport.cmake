# Socket reads and writes against absolute deadlines, shared by every server and client socket.
brelvane_library(socket_io SOURCES core/socket_io.cc DEPS bv_base)

# Slot pools and the DNS transports (UDP and TCP listeners, loops, the TCP conversation).
brelvane_library(transport
  SOURCES core/slot_pool.cc core/dns_transport.cc
  DEPS bv_base bv_wire bv_socket_io Threads::Threads)
brelvane_test(slot_pool_test SOURCES tests/unit/slot_pool_test.cc DEPS bv_transport)
brelvane_test(dns_transport_test SOURCES tests/integration/dns_transport_test.cc
  DEPS bv_transport LABEL integration)

# Plain forwarding to upstream resolvers, and the fake resolver the tests use.
brelvane_library(upstream SOURCES core/upstream.cc DEPS bv_base bv_wire bv_socket_io)
brelvane_library(fakes_upstream SOURCES tests/fakes/fake_upstream.cc DEPS bv_upstream Threads::Threads)
brelvane_test(upstream_test SOURCES tests/integration/upstream_test.cc
  DEPS bv_fakes_upstream LABEL integration)
