# The query decision: the plan of a query and carrying it out, over a narrow host.
brelvane_library(decide
  SOURCES core/services/dns/decide.cc core/services/dns/query_plan.cc
  DEPS bv_base bv_wire bv_filter bv_netinfo bv_transport bv_upstream)
brelvane_test(decide_test SOURCES tests/unit/decide_test.cc DEPS bv_decide
  SINGLE_THREADED)

# The engine as the decision's host.
brelvane_library(engine_decision
  SOURCES core/services/dns/engine_decision.cc
  DEPS bv_engine bv_decide)

# The DNS service and the maintenance loop.
brelvane_library(server
  SOURCES core/services/server.cc core/services/service_sockets.cc core/services/maintenance.cc
  DEPS bv_engine bv_engine_blockpage bv_engine_decision bv_connections_engine bv_transport
       bv_upstream)
brelvane_test(dns_service_test SOURCES tests/integration/dns_service_test.cc
  DEPS bv_server bv_fakes_upstream bv_fakes_doh bv_fake_tools LABEL integration SANITIZED
  TIMEOUT 600)
# Whole messages through the query handler over an engine with lists, rules and fake resolvers.
brelvane_fuzz(decide SOURCE tests/fuzz/decide_fuzz.cc DEPS bv_server bv_fakes_upstream)

# The maintenance loop's pass schedule, driven by the manual clock.
brelvane_test(maintenance_test
  SOURCES tests/unit/maintenance_test.cc
  DEPS bv_server bv_fake_tools)
