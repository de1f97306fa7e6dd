# The DNS transports (UDP and TCP listeners, loops, the TCP conversation).
brelvane_library(transport
  SOURCES core/services/dns/dns_transport.cc
  DEPS bv_base bv_wire bv_socket_io bv_socket_listener bv_accept_loop bv_slot_pool Threads::Threads)
brelvane_test(dns_transport_test SOURCES tests/integration/dns_transport_test.cc
  DEPS bv_transport LABEL integration SANITIZED)
