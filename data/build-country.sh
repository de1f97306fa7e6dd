#!/bin/sh
# Regenerates data/country/country_table.bin from the DB-IP country lite data pinned in
# data/country/package-lock.json. Needs node and npm (network for the first install); the
# build itself only reads the committed table.
set -eu
dir=$(cd "$(dirname "$0")/country" && pwd)
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error
node convert.mjs country_table.bin.tmp
node check.mjs country_table.bin.tmp
mv country_table.bin.tmp country_table.bin
cp node_modules/@ip-location-db/dbip-country/DBIP-LICENSE LICENSE-dbip.txt
