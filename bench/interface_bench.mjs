// The interface benchmark: the size of the embedded files, the cold load (navigation start to
// the first status shown), the program's CPU while a page polls, and, over a large seeded week,
// the time from choosing each page to its data shown and the CPU of an open Home page.
//
//   BRELVANE_BIN=build/release/brelvane E2E_SEED=build/release/e2e_seed \
//     node bench/interface_bench.mjs [--dist build/release/frontend/dist] [--rows 5000000]
//     [--config FOLDER (an already seeded configuration folder)] [--seconds 60]
import { readFileSync, statSync, mkdtempSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { closeBrowser, openPage, seedData, startBrelvane } from '../tests/e2e/harness.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const dist = option('--dist', 'build/release/frontend/dist');
const rows = Number(option('--rows', '5000000'));
const seconds = Number(option('--seconds', '60'));
let bigConfig = option('--config', null);

const TICKS = 100; // clock ticks per second of /proc/<pid>/stat
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS;
}

async function cpuShare(pid, ms) {
  const start = cpuSeconds(pid);
  await new Promise((resolve) => setTimeout(resolve, ms));
  return ((cpuSeconds(pid) - start) / (ms / 1000)) * 100;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function sizes() {
  const assets = join(dist, 'assets');
  const files = readdirSync(assets).map((name) => [name, statSync(join(assets, name)).size]);
  for (const [name, size] of files) console.log(`size ${name}: ${(size / 1000).toFixed(1)} KB`);
  const code = files.filter(([name]) => /\.(js|css)$/.test(name));
  const sum = (sizes) => sizes.reduce((total, size) => total + size, 0);
  const raw = sum(code.map(([, size]) => size));
  const gzipped = sum(code.map(([name]) => gzipSync(readFileSync(join(assets, name)), { level: 9 }).length));
  console.log(`size script + stylesheet: ${(raw / 1000).toFixed(1)} KB, ${(gzipped / 1000).toFixed(1)} KB gzip (goal under 250 KB)`);
}

// Navigation start to the first status on the rail, in ms, for a fresh browser context, with
// where the time went: the script loaded, the document parsed and run, the first call answered.
async function coldLoad(app) {
  const { page, context } = await openPage(app);
  await page.locator('.status-line .dot').waitFor();
  const timing = await page.evaluate(() => {
    const resources = performance.getEntriesByType('resource');
    const script = resources.find((r) => r.name.endsWith('/assets/index.js'));
    const firstCall = resources.find((r) => r.name.endsWith('/call'));
    return {
      shown: performance.now(),
      script: script?.responseEnd ?? 0,
      parsed: performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd,
      called: firstCall?.startTime ?? 0,
      answered: firstCall?.responseEnd ?? 0,
    };
  });
  await context.close();
  return timing;
}

async function smallFolder() {
  const app = await startBrelvane({ seed: ['--welcomed'] });
  try {
    await coldLoad(app); // the browser's own start-up is not the page's
    const loads = [];
    for (let i = 0; i < 7; i++) loads.push(await coldLoad(app));
    const at = (key) => median(loads.map((t) => t[key])).toFixed(0);
    console.log(`cold load to first status: median ${at('shown')} ms (${loads.map((t) => t.shown.toFixed(0)).join(', ')}) (goal under 300 ms)`);
    console.log(`  medians: script loaded ${at('script')} ms, document parsed and run ${at('parsed')} ms, first call sent ${at('called')} ms and answered ${at('answered')} ms`);

    const idle = await cpuShare(app.pid, seconds * 500);
    const { page, context } = await openPage(app);
    await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
    const polled = await cpuShare(app.pid, seconds * 500);
    await context.close();
    console.log(`program CPU, no page: ${idle.toFixed(2)} % of a core; with the status and device polls: ${polled.toFixed(2)} % (goal: the polls under 1 %)`);
  } finally {
    await app.stop();
  }
}

async function largeWeek() {
  if (!bigConfig) {
    bigConfig = mkdtempSync(join(tmpdir(), 'brelvane-bench-'));
    const started = Date.now();
    seedData(join(bigConfig, 'app.brelvane.desktop'), ['--welcomed', '--week', '--queries', String(rows)]);
    console.log(`seeded ${rows} query rows in ${((Date.now() - started) / 1000).toFixed(1)} s into ${bigConfig}`);
  }
  const app = await startBrelvane({ config: bigConfig });
  try {
    const { page, context } = await openPage(app);
    await page.locator('.status-line .dot').waitFor();
    const shown = {
      Activity: 'tbody tr',
      Apps: 'tbody tr',
      Devices: 'tbody tr',
      Home: '.mesh-svg',
    };
    for (let round = 0; round < 3; round++) {
      const line = [];
      for (const [label, selector] of Object.entries(shown)) {
        const started = await page.evaluate(() => performance.now());
        await page.getByRole('navigation').getByRole('button', { name: label }).click();
        await page.locator(selector).first().waitFor({ timeout: 60000 });
        const ms = (await page.evaluate(() => performance.now())) - started;
        line.push(`${label} ${ms.toFixed(0)} ms`);
      }
      console.log(`page data shown (24 hours, ${rows} rows), round ${round + 1}: ${line.join(', ')} (goal under 500 ms)`);
    }
    const home = await cpuShare(app.pid, seconds * 1000);
    console.log(`program CPU with Home open for ${seconds} s: ${home.toFixed(2)} % of a core (goal under 5 %)`);
    await context.close();
  } finally {
    await app.stop();
  }
}

sizes();
await smallFolder();
await largeWeek();
await closeBrowser();
