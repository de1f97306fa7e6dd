#!/bin/sh
# Regenerates data/companies/company_table.json from data/companies/source/ and
# data/companies/overrides.json. Needs only python3.
set -eu
dir=$(cd "$(dirname "$0")/companies" && pwd)
python3 "$dir/convert.py" "$dir/company_table.json.tmp"
mv "$dir/company_table.json.tmp" "$dir/company_table.json"
