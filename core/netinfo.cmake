# Network information: LAN address, gateway, neighbours, model name.
brelvane_library(netinfo
  SOURCES core/netinfo.cc
  DEPS bv_runner bv_wire bv_base nlohmann_json::nlohmann_json)

brelvane_test(netinfo_test
  SOURCES tests/unit/netinfo_test.cc
  DEPS bv_netinfo bv_fake_tools)

brelvane_fuzz(netinfo_arp SOURCE tests/fuzz/netinfo_arp_fuzz.cc DEPS bv_netinfo)
brelvane_fuzz(netinfo_neighbors SOURCE tests/fuzz/netinfo_neighbors_fuzz.cc DEPS bv_netinfo)
brelvane_fuzz(netinfo_route SOURCE tests/fuzz/netinfo_route_fuzz.cc DEPS bv_netinfo)
