// The browser's CPU for an idle page whose only endless animation is the rail's status dot,
// with normal motion beside reduced motion (no pulse), so the pulse's own cost shows. Runs the
// real program in its web kit mode on the fake system tools (so protection is active and the dot
// is on) and sums the CPU of every browser process this script started, and splits it by thread:
// the page's main thread (style, layout, paint) against the compositor threads (the renderer's
// and the display compositor's), which is where a transform/opacity animation should cost.
//
//   BRELVANE_BIN=build/dev/brelvane E2E_SEED=build/dev/e2e_seed \
//   BRELVANE_FAKE_SYSTEM=build/dev/brelvane_fake_system \
//     unshare -n sh -c 'ip link set lo up; node bench/status_dot_bench.mjs [--seconds 20] [--rounds 3]'
import { readFileSync, readdirSync } from 'node:fs';
import { closeBrowser, openPage, startBrelvane } from '../tests/e2e/harness.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const seconds = option('--seconds', 20);
const rounds = option('--rounds', 3);
const TICKS = 100; // clock ticks per second of /proc/<pid>/stat

const statFields = (path) => readFileSync(path, 'utf8').split(') ')[1].split(' ');
const cpuOf = (fields) => (Number(fields[11]) + Number(fields[12])) / TICKS;

// Thread name -> utime + stime (s), summed over the threads of the given processes.
function threadCpu(pids) {
  const byName = {};
  for (const pid of pids) {
    try {
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        const raw = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const name = raw.slice(raw.indexOf('(') + 1, raw.lastIndexOf(')'));
        byName[name] = (byName[name] ?? 0) + cpuOf(raw.split(') ')[1].split(' '));
      }
    } catch {
      // ended meanwhile
    }
  }
  return byName;
}

// utime + stime (s) of every process below `root`, except the subtree of `skip`, with the
// processes counted.
function treeCpu(root, skip) {
  const parent = new Map();
  const cpu = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const fields = statFields(`/proc/${name}/stat`);
      parent.set(Number(name), Number(fields[1]));
      cpu.set(Number(name), cpuOf(fields));
    } catch {
      // ended meanwhile
    }
  }
  const below = (pid) => {
    for (let at = pid; at > 1; at = parent.get(at) ?? 1) {
      if (at === skip) return false;
      if (at === root) return pid !== root;
    }
    return false;
  };
  let sum = 0;
  const pids = [];
  for (const [pid, value] of cpu) {
    if (!below(pid)) continue;
    sum += value;
    pids.push(pid);
  }
  return { sum, pids };
}

const MAIN_THREAD = 'CrRendererMain';
const COMPOSITOR_THREADS = ['Compositor', 'VizCompositorTh'];

async function browserShare(app, reducedMotion) {
  const { page, context } = await openPage(app, { reducedMotion });
  await page.locator('.status-line .dot.on').waitFor({ timeout: 30000 });
  await page.getByRole('navigation').getByRole('button', { name: 'Devices' }).click();
  await page.waitForTimeout(2000); // entry animations over
  const start = treeCpu(process.pid, app.pid);
  const threadsBefore = threadCpu(start.pids);
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const end = treeCpu(process.pid, app.pid);
  const threadsAfter = threadCpu(end.pids);
  const percent = (s) => (s / seconds) * 100;
  const threadShare = (names) => percent(names.reduce((sum, n) => sum + (threadsAfter[n] ?? 0) - (threadsBefore[n] ?? 0), 0));
  const result = {
    all: percent(end.sum - start.sum),
    main: threadShare([MAIN_THREAD]),
    compositor: threadShare(COMPOSITOR_THREADS),
  };
  await context.close();
  return result;
}

const app = await startBrelvane({ seed: ['--welcomed'], fakeSystem: true });
try {
  const results = { 'no-preference': [], reduce: [] };
  for (let round = 0; round < rounds; round++) {
    for (const motion of Object.keys(results)) results[motion].push(await browserShare(app, motion));
  }
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  for (const [motion, values] of Object.entries(results)) {
    const all = values.map((v) => v.all);
    const part = (key) => median(values.map((v) => v[key])).toFixed(1);
    console.log(
      `browser CPU, Devices page idle, ${motion} motion: median ${median(all).toFixed(1)} % of a core ` +
        `(${all.map((v) => v.toFixed(1)).join(', ')}); page main thread ${part('main')} %, compositor threads ${part('compositor')} %`,
    );
  }
} finally {
  await closeBrowser();
  await app.stop();
}
