// Checks a country table file before it is committed: the size matches the counts, starts are
// ordered, both families start at 0 with "ZZ", multicast and reserved IPv4 space (224.0.0.0 up)
// is "ZZ", codes are two capitals, and no two neighbours share a code.
//
// Usage: node check.mjs <table file>

import { readFileSync } from 'node:fs';

const file = process.argv[2];
if (!file) {
  console.error('usage: node check.mjs <table file>');
  process.exit(2);
}
const table = readFileSync(file);
const problems = [];
const fail = (text) => problems.push(text);

function family(name, count, startAt, width, codeAt) {
  const read = width === 4 ? (at) => BigInt(table.readUInt32LE(at)) : (at) => table.readBigUInt64LE(at);
  const codes = new Set();
  let equalStarts = 0;
  let previous = { start: -1n, code: '' };
  for (let i = 0; i < count; i++) {
    const start = read(startAt + width * i);
    const code = table.toString('ascii', codeAt + 2 * i, codeAt + 2 * i + 2);
    if (!/^[A-Z]{2}$/.test(code)) fail(`${name} range ${i}: code "${code}"`);
    if (i === 0 && (start !== 0n || code !== 'ZZ')) fail(`${name}: first range is ${start} ${code}, not 0 ZZ`);
    if (i > 0) {
      if (start < previous.start) fail(`${name} range ${i}: start ${start} below ${previous.start}`);
      if (start === previous.start) {
        if (width === 4) fail(`${name} range ${i}: repeated start ${start}`);
        equalStarts++;
      }
      if (code === previous.code) fail(`${name} range ${i}: same code ${code} as its neighbour`);
    }
    codes.add(code);
    previous = { start, code };
  }
  return { codes, equalStarts, last: previous };
}

const n4 = table.length >= 8 ? table.readUInt32LE(0) : 0;
const n6 = table.length >= 8 ? table.readUInt32LE(4) : 0;
const expected = 8 + 6 * n4 + 10 * n6;
if (table.length !== expected) {
  fail(`size ${table.length} is not 8 + 6 x ${n4} + 10 x ${n6} = ${expected}`);
} else {
  const v4 = family('IPv4', n4, 8, 4, 8 + 4 * n4);
  const v6 = family('IPv6', n6, 8 + 6 * n4, 8, 8 + 6 * n4 + 8 * n6);
  const multicast = 0xe0000000n;
  if (v4.last.start !== multicast || v4.last.code !== 'ZZ') {
    fail(`last IPv4 range is ${v4.last.start} ${v4.last.code}, not 224.0.0.0 ZZ`);
  }
  const all = new Set([...v4.codes, ...v6.codes]);
  if (problems.length === 0) {
    console.log(`country table ok: ${n4} IPv4 and ${n6} IPv6 ranges, ${table.length} bytes, ` +
      `${all.size} codes, ${v6.equalStarts} equal IPv6 neighbour starts`);
  }
}
if (problems.length > 0) {
  for (const p of problems.slice(0, 20)) console.error(`country table: ${p}`);
  process.exit(1);
}
