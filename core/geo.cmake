# Country lookup over the built-in table of address ranges.
brelvane_library(geo
  SOURCES core/geo.cc
  DEPS bv_base bv_country_data)
brelvane_test(geo_test
  SOURCES tests/unit/geo_test.cc
  DEPS bv_geo)
