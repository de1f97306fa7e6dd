# Company attribution over the built-in table, and registrable domains through libpsl.
brelvane_library(companies
  SOURCES core/tables/companies.cc
  DEPS bv_base bv_company_data nlohmann_json::nlohmann_json PkgConfig::PSL)
brelvane_test(companies_test
  SOURCES tests/unit/companies_test.cc
  DEPS bv_companies
  SINGLE_THREADED)
brelvane_bench(geo_companies_bench
  SOURCES bench/geo_companies_bench.cc
  DEPS bv_geo bv_companies benchmark::benchmark)

# Country lookup over the built-in table of address ranges.
brelvane_library(geo
  SOURCES core/tables/geo.cc
  DEPS bv_base bv_country_data)
brelvane_test(geo_test
  SOURCES tests/unit/geo_test.cc
  DEPS bv_geo
  SINGLE_THREADED)
