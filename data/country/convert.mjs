// Converts the DB-IP country lite CSV files (installed by npm into node_modules) into the
// program's country table:
//
//   u32 N4, u32 N6                      little-endian counts
//   N4 x u32 IPv4 range starts          little-endian, strictly ascending, first is 0
//   N4 x 2 bytes IPv4 codes             two ASCII capitals each
//   N6 x u64 IPv6 range starts          upper 64 bits of the first address, little-endian,
//                                       ascending (ranges finer than a /64 give equal starts)
//   N6 x 2 bytes IPv6 codes
//
// A range runs up to the next start, so space the source does not cover becomes a range coded
// "ZZ", and neighbours with one code are merged into one range.
//
// Usage: node convert.mjs <output file>

import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const source = join(here, 'node_modules', '@ip-location-db', 'dbip-country');
const NO_COUNTRY = 'ZZ';

function readRows(file) {
  const rows = [];
  for (const line of readFileSync(join(source, file), 'utf8').split('\n')) {
    if (line.trim() === '') continue;
    const [start, end, code] = line.trim().split(',');
    if (!/^[A-Z]{2}$/.test(code)) throw new Error(`${file}: unexpected code in "${line}"`);
    rows.push({ start: BigInt(start), end: BigInt(end), code });
  }
  rows.sort((a, b) => (a.start < b.start ? -1 : a.start > b.start ? 1 : 0));
  return rows;
}

// Ranges as {start, code}, covering the whole space from 0 with gaps coded "ZZ".
// keyOf maps a full address number to the key stored in the table.
function toRanges(rows, lastAddress, keyOf) {
  const ranges = [];
  const push = (start, code) => {
    const key = keyOf(start);
    if (ranges.length > 0 && ranges[ranges.length - 1].code === code) return;
    if (ranges.length > 0 && key < ranges[ranges.length - 1].start) {
      throw new Error(`starts out of order at ${start}`);
    }
    ranges.push({ start: key, code });
  };
  let next = 0n;  // first address not yet covered
  for (const row of rows) {
    if (row.end < next) continue;  // wholly inside what is covered already
    if (row.start > next) push(next, NO_COUNTRY);
    push(row.start > next ? row.start : next, row.code);
    next = row.end + 1n;
  }
  if (next <= lastAddress) push(next, NO_COUNTRY);
  return ranges;
}

function encode(v4, v6) {
  const size = 8 + 6 * v4.length + 10 * v6.length;
  const out = Buffer.alloc(size);
  out.writeUInt32LE(v4.length, 0);
  out.writeUInt32LE(v6.length, 4);
  let at = 8;
  for (const r of v4) { out.writeUInt32LE(Number(r.start), at); at += 4; }
  for (const r of v4) { out.write(r.code, at, 'ascii'); at += 2; }
  for (const r of v6) { out.writeBigUInt64LE(r.start, at); at += 8; }
  for (const r of v6) { out.write(r.code, at, 'ascii'); at += 2; }
  if (at !== size) throw new Error('size mismatch');
  return out;
}

const output = process.argv[2];
if (!output) {
  console.error('usage: node convert.mjs <output file>');
  process.exit(2);
}
const v4 = toRanges(readRows('dbip-country-ipv4-num.csv'), 0xffffffffn, (n) => n);
const v6 = toRanges(readRows('dbip-country-ipv6-num.csv'), (1n << 128n) - 1n, (n) => n >> 64n);
const table = encode(v4, v6);
writeFileSync(output, table);
const version = JSON.parse(readFileSync(join(source, 'package.json'), 'utf8')).version;
console.log(`country table from dbip-country ${version}: ${v4.length} IPv4 and ${v6.length} IPv6 ranges, ${table.length} bytes`);
