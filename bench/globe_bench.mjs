// The globe benchmark: the real program in its web kit mode with a seeded week, Debian's chromium
// through playwright-core, and for each globe (the Where page's at 30 frames a second, Home's at
// 12) over a stretch of wall time:
//   - the page's CPU: Chromium's own performance metrics (TaskDuration, ScriptDuration) over the
//     wall time, as a share of one core; beside it the CPU of all of this browser's processes
//     (browser, renderer, GPU and utility processes) from /proc, since a canvas also costs
//     compositing outside the page's main thread;
//   - frames drawn a second (the globe's clearRect or putImageData calls, one of which opens
//     every frame) and the main thread's time inside the animation callbacks that drew, per
//     frame;
//   - long tasks (over 50 ms, from a 'longtask' PerformanceObserver);
//   - and with the page hidden that nothing is drawn, and that drawing starts again once it is
//     shown.
// Headless chromium with --disable-gpu draws the canvas in software, so the figures are an upper
// bound for a window that draws on the GPU.
//
//   BRELVANE_BIN=build/release/brelvane E2E_SEED=build/release/e2e_seed \
//     node bench/globe_bench.mjs [--seconds 20] [--scale 1] [--dist FOLDER]...
//
// --scale sets the device pixel ratio (2 is a Retina screen: four times the pixels).
// --dist serves the interface from a built folder instead of the one the program embeds; given
// more than once, the builds run one after the other on the same program and browser, so two
// versions of the globe can be compared side by side under the same load.
// The Settings page, which has no globe, runs first as the reference. Besides the seeded
// countries, the Where page also runs with 16 countries (the most arcs the globe draws),
// answered by the benchmark in place of the program's "where_data".
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { closeBrowser, fulfillCall, launchBrowser, startBrelvane } from '../tests/e2e/harness.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : fallback;
};
const seconds = Number(option('--seconds', '20'));
const scale = Number(option('--scale', '1'));
const dists = args.flatMap((arg, i) => (arg === '--dist' ? [args[i + 1]] : []));
if (dists.length === 0) dists.push(null);

const TICKS = 100; // clock ticks per second of /proc/<pid>/stat

// The /proc/<pid>/stat fields after the command name: state is [0], the parent [1], the user
// and system times [11] and [12].
function statFields(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return { comm: text.slice(text.indexOf('(') + 1, text.lastIndexOf(')')), fields: text.slice(text.lastIndexOf(') ') + 2).split(' ') };
  } catch {
    return null; // the process ended between the listing and the read
  }
}

// The CPU seconds of every chromium process descended from this node process.
function browserCpuSeconds() {
  const parent = new Map();
  const stats = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const stat = statFields(name);
    if (!stat) continue;
    parent.set(Number(name), Number(stat.fields[1]));
    stats.set(Number(name), stat);
  }
  const descends = (pid) => {
    for (let at = pid; at > 1; at = parent.get(at) ?? 0) if (at === process.pid) return true;
    return false;
  };
  let total = 0;
  for (const [pid, stat] of stats) {
    if (pid === process.pid || !/chrom/i.test(stat.comm) || !descends(pid)) continue;
    total += (Number(stat.fields[11]) + Number(stat.fields[12])) / TICKS;
  }
  return total;
}

// Counts the globe's frames and the time of the animation callbacks that drew one, and keeps
// the long tasks; runs in the page before its own scripts.
function instrument() {
  const globe = { draws: 0, drawMs: 0, slowestDrawMs: 0, longTasks: [] };
  window.__globeBench = globe;
  // Every frame opens by clearing the canvas or by putting a whole image on it.
  for (const name of ['clearRect', 'putImageData']) {
    const original = CanvasRenderingContext2D.prototype[name];
    CanvasRenderingContext2D.prototype[name] = function (...rest) {
      if (this.canvas.classList.contains('globe')) globe.draws++;
      return original.apply(this, rest);
    };
  }
  const requestFrame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) =>
    requestFrame((t) => {
      const drawsBefore = globe.draws;
      const started = performance.now();
      callback(t);
      if (globe.draws > drawsBefore) {
        const ms = performance.now() - started;
        globe.drawMs += ms;
        globe.slowestDrawMs = Math.max(globe.slowestDrawMs, ms);
      }
    });
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) globe.longTasks.push({ start: entry.startTime, ms: entry.duration });
  }).observe({ type: 'longtask', buffered: true });
}

const SIXTEEN_COUNTRIES = ['US', 'DE', 'IE', 'NL', 'GB', 'FR', 'JP', 'SG', 'BR', 'AU', 'CA', 'IN', 'ZA', 'SE', 'KR', 'AR'].map((code, i) => ({
  code,
  sent: 400_000 >> (i % 8),
  received: 90_000_000 >> i,
  apps: ['Safari'],
  sites: [],
}));

async function openInterface(app, dist, { countries = null } = {}) {
  const browser = await launchBrowser();
  const context = await browser.newContext({
    viewport: { width: 1120, height: 760 },
    deviceScaleFactor: scale,
    colorScheme: 'light',
    reducedMotion: 'no-preference',
  });
  await context.addInitScript(instrument);
  if (dist) {
    await context.route('**/assets/*', (route) => {
      const name = new URL(route.request().url()).pathname.replace('/assets/', '');
      const type = name.endsWith('.js') ? 'text/javascript' : name.endsWith('.css') ? 'text/css' : 'font/woff2';
      return route.fulfill({ body: readFileSync(join(dist, 'assets', name)), contentType: type });
    });
  }
  const page = await context.newPage();
  if (countries) {
    await page.route('**/call', async (route) => {
      const message = JSON.parse(route.request().postData() ?? '{}');
      if (message.command !== 'where_data') return route.continue();
      return fulfillCall(route, page, { reply: JSON.stringify(countries) });
    });
  }
  await page.goto(app.url);
  await page.locator('.status-line .dot').waitFor();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  return { page, context, cdp };
}

async function metrics(cdp) {
  const { metrics: list } = await cdp.send('Performance.getMetrics');
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

async function globeState(page) {
  return page.evaluate(() => ({ ...window.__globeBench, now: performance.now() }));
}

// Measures the shown globe over the benchmark's wall time.
async function measure(page, cdp) {
  await page.evaluate(() => {
    window.__globeBench.slowestDrawMs = 0;
  });
  const metricsBefore = await metrics(cdp);
  const globeBefore = await globeState(page);
  const cpuBefore = browserCpuSeconds();
  const wallBefore = Date.now();
  await page.waitForTimeout(seconds * 1000);
  const wall = (Date.now() - wallBefore) / 1000;
  const browserCpu = browserCpuSeconds() - cpuBefore;
  const metricsAfter = await metrics(cdp);
  const globeAfter = await globeState(page);
  const span = metricsAfter.Timestamp - metricsBefore.Timestamp;
  const share = (name) => ((metricsAfter[name] - metricsBefore[name]) / span) * 100;
  const draws = globeAfter.draws - globeBefore.draws;
  const longTasks = globeAfter.longTasks.filter((task) => task.start >= globeBefore.now);
  return {
    task: share('TaskDuration'),
    script: share('ScriptDuration'),
    browser: (browserCpu / wall) * 100,
    fps: draws / ((globeAfter.now - globeBefore.now) / 1000),
    taskMsPerFrame: draws ? ((metricsAfter.TaskDuration - metricsBefore.TaskDuration) * 1000) / draws : 0,
    drawMs: draws ? (globeAfter.drawMs - globeBefore.drawMs) / draws : 0,
    slowestDrawMs: globeAfter.slowestDrawMs,
    longTasks: longTasks.length,
    longestTask: Math.max(0, ...longTasks.map((task) => task.ms)),
  };
}

function report(label, m, goal) {
  console.log(label);
  console.log(
    `  CPU: page main thread ${m.task.toFixed(1)} % of a core (script ${m.script.toFixed(1)} %), ` +
      `all browser processes ${m.browser.toFixed(1)} %` +
      (goal ? ` (${goal})` : ''),
  );
  if (m.fps > 0) {
    console.log(
      `  ${m.fps.toFixed(1)} frames/s drawn; per frame ${m.taskMsPerFrame.toFixed(2)} ms of main-thread work, ` +
        `${m.drawMs.toFixed(2)} ms in the drawing callback (slowest ${m.slowestDrawMs.toFixed(1)} ms)`,
    );
  }
  console.log(`  long tasks: ${m.longTasks}` + (m.longTasks ? `, longest ${m.longestTask.toFixed(0)} ms` : ''));
}

async function globeSize(page) {
  return page.locator('canvas.globe').evaluate((canvas) => `${canvas.clientWidth} px, canvas ${canvas.width}x${canvas.height}`);
}

// Headless chromium keeps every page visible, even minimized or behind another tab, so the page
// is told it is hidden the way a browser tells it: document.hidden, document.visibilityState
// and a visibilitychange event. The animation frames keep coming meanwhile, so the globe has to
// stop on its own. Counts what is drawn while hidden, then shows the page again.
async function hidden(page) {
  const setHidden = (hide) =>
    page.evaluate((hide) => {
      if (hide) {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      } else {
        delete document.hidden;
        delete document.visibilityState;
      }
      document.dispatchEvent(new Event('visibilitychange'));
    }, hide);
  await setHidden(true);
  const before = (await globeState(page)).draws;
  await page.waitForTimeout(Math.min(5, seconds) * 1000);
  const whileHidden = (await globeState(page)).draws - before;
  await setHidden(false);
  const shown = (await globeState(page)).draws;
  await page.waitForTimeout(1000);
  const afterShown = (await globeState(page)).draws - shown;
  return { whileHidden, afterShown };
}

// Opens one page, lets it settle, measures it and, when it shows a globe, hides it.
async function run(app, dist, { label, goal, countries = null, show }) {
  const { page, context, cdp } = await openInterface(app, dist, { countries });
  try {
    const detail = await show(page);
    // The spin starts 3 s after the page loads and the arcs draw in over about 4 s.
    await page.waitForTimeout(5000);
    const globe = (await page.locator('canvas.globe').count()) > 0;
    const size = globe ? `, globe ${await globeSize(page)}` : '';
    report(`${label}${detail ?? ''}${size}`, await measure(page, cdp), goal);
    if (!globe) return;
    const { whileHidden, afterShown } = await hidden(page);
    console.log(`  page hidden: ${whileHidden} frames drawn (goal 0); shown again: ${afterShown} frames in the next second`);
  } finally {
    await context.close();
  }
}

const showWhere = async (page) => {
  await page.getByRole('navigation').getByRole('button', { name: 'Where data goes' }).click();
  const list = page.getByRole('list', { name: 'Countries' });
  await list.getByRole('button').first().waitFor();
  return `, ${await list.getByRole('button').count()} countries listed`;
};

const app = await startBrelvane({ seed: ['--welcomed', '--week'] });
try {
  const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`${seconds} s a measurement, device pixel ratio ${scale}, headless chromium drawing in software; load average ${load()}`);
  for (const dist of dists) {
    const from = dist ? `interface from ${dist}` : 'embedded interface';
    await run(app, dist, {
      label: `Settings, no globe, for reference (${from})`,
      show: (page) => page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click(),
    });
    await run(app, dist, {
      label: `Where, 30 fps cap (${from}, seeded week)`,
      goal: 'goal under 10 % of a core, no long task',
      show: showWhere,
    });
    await run(app, dist, {
      label: `Where, 30 fps cap (${from}, 16 countries)`,
      goal: 'goal under 10 % of a core, no long task',
      countries: SIXTEEN_COUNTRIES,
      show: showWhere,
    });
    await run(app, dist, {
      label: `Home, 12 fps cap (${from})`,
      goal: 'no long task',
      // The small globe stands below the fold of the window; off screen it draws nothing.
      show: (page) => page.locator('canvas.globe').scrollIntoViewIfNeeded(),
    });
  }
  console.log(`load average at the end ${load()}`);
} finally {
  await app.stop();
  await closeBrowser();
}
