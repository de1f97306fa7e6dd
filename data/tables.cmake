# The data tables built into the program. Each committed file becomes an object through a small
# generated C++ file whose top-level asm pulls the bytes in with .incbin: no conversion step at
# build time, and only a changed table rebuilds its object (brelvane_embed_file in
# cmake/brelvane.cmake). Regenerate the tables themselves with
# data/build-country.sh and data/build-companies.sh.

brelvane_embed_file(country_data ${PROJECT_SOURCE_DIR}/data/country/country_table.bin brelvane_country_table)
brelvane_embed_file(company_data ${PROJECT_SOURCE_DIR}/data/companies/company_table.json brelvane_company_table)
