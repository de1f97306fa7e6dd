#!/bin/sh
# Regenerates frontend/src/lib/globeData.js, the globe's land dots, country centroids and
# time-zone positions. Needs node, npm (network for the first install) and Debian's tzdata and
# iso-codes; the interface's build only reads the committed module.
set -eu
dir=$(cd "$(dirname "$0")" && pwd)
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error
node generate.mjs ../../frontend/src/lib/globeData.js.tmp
mv ../../frontend/src/lib/globeData.js.tmp ../../frontend/src/lib/globeData.js
