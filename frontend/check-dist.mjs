// Fails the build when the built folder holds other files than the embedded list names, so a
// renamed or added asset cannot silently go missing from the program.
import { readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const [dist, ...expected] = process.argv.slice(2);
const found = [];
(function walk(dir) {
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry);
    if (statSync(path).isDirectory()) walk(path);
    else found.push(relative(dist, path));
  }
})(dist);

const missing = expected.filter((file) => !found.includes(file));
const extra = found.filter((file) => !expected.includes(file));
if (missing.length || extra.length) {
  console.error(`interface build: missing ${JSON.stringify(missing)}, unexpected ${JSON.stringify(extra)}`);
  process.exit(1);
}
