// The browser-test harness: starts the real brelvane in its web kit mode on test ports with a
// data folder seeded by e2e_seed, reads the interface address it prints, and opens pages in
// Debian's chromium through playwright-core. Every request a page makes is recorded.
import { spawn, spawnSync } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const BIN = process.env.BRELVANE_BIN;
const SEED = process.env.E2E_SEED;
export const OUT = process.env.E2E_OUT ?? join(tmpdir(), 'brelvane-e2e-screenshots');
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
// brelvane with the system tools replaced by the stateful fakes built beside it.
const FAKE_SYSTEM_BIN = process.env.BRELVANE_FAKE_SYSTEM;

if (!BIN || !SEED) throw new Error('BRELVANE_BIN and E2E_SEED must name the program and the seeding tool');

const ADDRESS_LINE = /Brelvane interface: (http:\/\/127\.0\.0\.1:\d+\/)#([A-Za-z0-9_-]+)/;

// A TCP and UDP port that is free on loopback right now.
export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts brelvane. seed: e2e_seed options (e.g. ['--welcomed', '--week']); env: extra
// variables; config: an already seeded configuration folder to use instead of a new one (the
// benchmark's large week), left in place at the end; fakeSystem: run it on the fake system tools
// (one Wi-Fi service, an administrator) and let start-up protection run, so protection becomes
// active while this machine's own DNS settings stay untouched. Returns {url, origin, pid,
// dnsPort, log, waitForLog, stop, halt, relaunch, data, world}; world() reads the fake tools'
// state, halt() ends the program and keeps its data, relaunch() starts it again.
export async function startBrelvane({ seed = [], env = {}, config: givenConfig, fakeSystem = false } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'brelvane-e2e-'));
  const config = givenConfig ?? join(root, 'config');
  const data = join(config, 'app.brelvane.desktop');
  const runtime = join(root, 'run');
  mkdirSync(data, { recursive: true, mode: 0o700 });
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  mkdirSync(join(root, 'home'), { recursive: true });

  if (!givenConfig || seed.length > 0) seedData(data, seed);

  const tools = join(root, 'tools');
  if (fakeSystem) {
    if (!FAKE_SYSTEM_BIN) throw new Error('BRELVANE_FAKE_SYSTEM must name brelvane_fake_system');
    mkdirSync(tools, { recursive: true, mode: 0o700 });
    const world = { services: [{ name: 'Wi-Fi' }], uid: process.getuid(), groups: 'staff admin' };
    writeFileSync(join(tools, 'world.json'), JSON.stringify(world));
  }
  const dnsPort = await freePort();
  const childEnv = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    HOME: join(root, 'home'),
    XDG_CONFIG_HOME: config,
    XDG_RUNTIME_DIR: runtime,
    BRELVANE_KIT: 'web',
    BRELVANE_UI_PORT: '0',
    BRELVANE_PORT: String(dnsPort),
    BRELVANE_PAGE_PORT: '0',
    ...(fakeSystem ? { BRELVANE_FAKE_TOOLS_DIR: tools } : { BRELVANE_NO_AUTOSETUP: '1' }),
    ...env,
  };

  const log = [];
  const waiters = [];
  const take = (chunk) => {
    for (const line of String(chunk).split('\n')) {
      if (line === '') continue;
      log.push(line);
      for (const waiter of [...waiters]) {
        if (waiter.pattern.test(line)) {
          waiters.splice(waiters.indexOf(waiter), 1);
          waiter.resolve(line);
        }
      }
    }
  };

  let child;
  let exited;
  // Starts the program (again) on the same data folder and ports; resolves with its address.
  async function launch() {
    const from = log.length;
    // setpriv asks the kernel to end the program when this test process ends, whatever ends it
    // (a timeout's SIGKILL included), and then becomes the program itself (same process id).
    const program = fakeSystem ? FAKE_SYSTEM_BIN : BIN;
    child = spawn('setpriv', ['--pdeathsig', 'KILL', program], {
      env: childEnv,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    child.stdout.on('data', take);
    child.stderr.on('data', take);
    exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    const line = await waitForLog(ADDRESS_LINE, 20000, from);
    const [, origin, token] = line.match(ADDRESS_LINE);
    return { url: `${origin}#${token}`, origin, pid: child.pid };
  }

  // from: the first log line to look at (a restart waits for its own lines).
  function waitForLog(pattern, ms = 10000, from = 0) {
    const seen = log.slice(from).find((line) => pattern.test(line));
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const waiter = { pattern, resolve };
      waiters.push(waiter);
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(waiter), 1);
        reject(new Error(`no log line ${pattern} within ${ms} ms; log:\n${log.join('\n')}`));
      }, ms);
      timer.unref();
      exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`brelvane ended (${code ?? signal}) before ${pattern}; log:\n${log.join('\n')}`));
      });
    });
  }

  // Ends the program (SIGTERM, SIGKILL after 5 s) and keeps its data folder.
  async function halt() {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
  }

  const first = await launch();

  async function stop() {
    await halt();
    rmSync(root, { recursive: true, force: true });
  }

  const world = () => JSON.parse(readFileSync(join(tools, 'world.json'), 'utf8'));
  const app = { ...first, dnsPort, log, waitForLog, stop, halt, data, world };
  // Starts the program again after halt(); the new address and pid replace the old ones.
  app.relaunch = async () => Object.assign(app, await launch());
  return app;
}

// Fills a data folder with e2e_seed.
export function seedData(data, seed) {
  mkdirSync(data, { recursive: true, mode: 0o700 });
  const seeded = spawnSync(SEED, ['--data', data, ...seed], { encoding: 'utf8' });
  if (seeded.status !== 0) throw new Error(`e2e_seed failed: ${seeded.stderr}`);
}

let browser = null;

export async function launchBrowser() {
  browser ??= await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return browser;
}

export async function closeBrowser() {
  await browser?.close();
  browser = null;
}

// Opens the app's interface in a new browser context. Options: viewport {width, height},
// colorScheme, reducedMotion, clock (a time in ms: Playwright's clock is installed at it before
// the page loads). Returns {page, requests, consoleErrors}.
export async function openPage(app, { viewport = { width: 1120, height: 760 }, colorScheme = 'light', reducedMotion = 'reduce', clock } = {}) {
  const context = await (await launchBrowser()).newContext({ viewport, colorScheme, reducedMotion });
  const page = await context.newPage();
  const requests = [];
  const consoleErrors = [];
  page.on('request', (request) => requests.push(request.url()));
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  page.on('pageerror', (error) => consoleErrors.push(error.message));
  if (clock !== undefined) await page.clock.install({ time: clock });
  await page.goto(app.url);
  await pageSession(page);
  return { page, context, requests, consoleErrors };
}

// Resolves once the page has opened its session with the program, which a reload resumes (the
// secret of the address is in the page's memory only, so a reload before then cannot get in).
export async function pageSession(page, ms = 20000) {
  const until = Date.now() + ms;
  while (!(await page.evaluate(() => window.sessionStorage.getItem('brelvane.session') !== null))) {
    if (Date.now() > until) throw new Error('the page opened no session with the program');
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// Writes a screenshot into the build folder for a person to look at.
export async function screenshot(page, name) {
  mkdirSync(OUT, { recursive: true });
  const path = join(OUT, `${name}.png`);
  await page.screenshot({ path, fullPage: false });
  return path;
}

// The reply of one command, called through the page's own runtime; a failure throws an Error
// with the command's error text.
export async function call(page, command, args = {}) {
  const outcome = await page.evaluate(
    async ([c, a]) => {
      try {
        return { reply: JSON.parse((await window.main.App.Call(c, JSON.stringify(a))) || 'null') };
      } catch (failure) {
        return { error: failure.message };
      }
    },
    [command, args],
  );
  if ('error' in outcome) throw new Error(outcome.error);
  return outcome.reply;
}

// Answers a routed bridge call in place of the program with `answer` ({reply} or {error}), signed
// with the page's session as the program signs its answers (kit/web/page_session.h), so that the
// page takes it: for tests that change what the program says.
export async function fulfillCall(route, page, answer) {
  const kept = JSON.parse(await page.evaluate(() => window.sessionStorage.getItem('brelvane.session')));
  const sequence = route.request().headers()['x-brelvane-sequence'];
  const body = JSON.stringify(answer);
  const mac = createHmac('sha256', Buffer.from(kept.key, 'base64url'))
    .update(`brelvane reply\n${sequence}\n${body}`)
    .digest('base64url');
  return route.fulfill({ status: 200, headers: { 'content-type': 'application/json', 'x-brelvane-mac': mac }, body });
}

// The name of the bridge command a request calls, or undefined for any other request.
export function commandOf(request) {
  if (!request.url().endsWith('/call')) return undefined;
  try {
    return JSON.parse(request.postData() ?? '{}').command;
  } catch {
    return undefined;
  }
}

// Reloads the page and resolves once the start decision has read the "welcomed" flag, its last
// step: from then on no welcome sheet can open by itself.
export async function reloadPastWelcome(page) {
  const flagRead = page.waitForResponse((response) => commandOf(response.request()) === 'flag');
  await page.reload();
  await (await flagRead).finished();
}

// Resolves once every finite animation of the page has finished (the status dot pulses forever).
export async function settled(page) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity || a.playState !== 'running'),
  );
}
