// Helpers of the system tests, which run inside tests/system/netns.sh as root: start the real
// brelvane in its web kit mode, call its bridge as the page does (a session, then signed POST
// /call), ask the system resolver the way programs do (getent, Python's getaddrinfo), and send DNS
// queries by hand.
import { spawn, spawnSync } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, existsSync, writeFileSync } from 'node:fs';
import { createHmac, randomBytes } from 'node:crypto';
import { request } from 'node:http';
import { dirname, join } from 'node:path';
import { after } from 'node:test';

export const BIN = process.env.BRELVANE_BIN;
export const SEED = process.env.E2E_SEED;
if (!BIN || !SEED) throw new Error('BRELVANE_BIN and E2E_SEED must name the program and the seeding tool');

const ADDRESS_LINE = /Brelvane interface: (http:\/\/127\.0\.0\.1:(\d+))\/#([A-Za-z0-9_-]+)/;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls check() until it returns a truthy value or ms pass; returns the last value.
export async function eventually(check, ms = 10000, every = 100) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value || Date.now() > end) return value;
    await sleep(every);
  }
}

// A home with its configuration and runtime folders, the data folder seeded by e2e_seed.
export function makeHome(seed = ['--welcomed', '--protection-off'], owner = null) {
  const root = mkdtempSync('/tmp/brelvane-system-');
  const home = join(root, 'home');
  const config = join(home, '.config');
  const runtime = join(root, 'run');
  const data = join(config, 'app.brelvane.desktop');
  mkdirSync(data, { recursive: true, mode: 0o700 });
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const seeded = spawnSync(SEED, ['--data', data, ...seed], { encoding: 'utf8' });
  if (seeded.status !== 0) throw new Error(`e2e_seed failed: ${seeded.stderr}`);
  if (owner !== null) spawnSync('chown', ['-R', `${owner}:${owner}`, root]);
  return { root, home, config, runtime, data, autostart: join(config, 'autostart', 'app.brelvane.desktop.desktop') };
}

function environment(home, extra) {
  return {
    PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
    LANG: 'C.UTF-8',
    HOME: home.home,
    XDG_CONFIG_HOME: home.config,
    XDG_RUNTIME_DIR: home.runtime,
    BRELVANE_KIT: 'web',
    BRELVANE_UI_PORT: '0',
    BRELVANE_PAGE_PORT: '0',
    ...extra,
  };
}

// The processes of a session (named by its leader's pid) that have not ended, as {pid, name}. A
// process that has ended but was not reaped counts as ended: orphans pass to the namespace's first
// process, the test runner, which reaps none of them.
export function sessionProcesses(session) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue; // ended meanwhile
    }
    const close = stat.lastIndexOf(')'); // the name may hold spaces and parentheses
    const [state, , , id] = stat.slice(close + 2).split(' ');
    if (Number(id) === session && state !== 'Z' && state !== 'X') {
      found.push({ pid: Number(entry), name: stat.slice(stat.indexOf('(') + 1, close) });
    }
  }
  return found;
}

// Sessions a test started and did not see end: killed once the file's tests are over, so a failed
// assertion is reported at once instead of leaving the file to run into its time limit.
const sessions = new Set();
after(async () => {
  for (const session of sessions) await endSession(session, 0);
});

// Starts a command as the leader of a session of its own, so that every process it starts (a
// session bus, the program's WebKit processes) can be found by the session's id even after its
// parent has ended. A program's first process ending is not the program ending: its other
// processes may still write into its home for a while.
export function spawnSession(command, args, options = {}) {
  const child = spawn(command, args, { ...options, detached: true });
  if (child.pid !== undefined) sessions.add(child.pid);
  return child;
}

// Waits up to ms for every process of a session from spawnSession to end, then kills those still
// running and waits for them to go. Resolves with the names of the processes it had to kill.
export async function endSession(session, ms = 20000) {
  await eventually(() => sessionProcesses(session).length === 0, ms, 20);
  const outlived = sessionProcesses(session);
  for (const { pid } of outlived) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // ended meanwhile
    }
  }
  await eventually(() => sessionProcesses(session).length === 0, 10000, 20);
  sessions.delete(session);
  return outlived.map(({ name }) => name);
}

// Starts the program (bin, as the user `uid` when given) and waits for its interface line.
export async function startProgram(home, { bin = BIN, env = {}, uid = null } = {}) {
  const command = uid === null ? bin : 'setpriv';
  const args = uid === null ? [] : [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', '--inh-caps=-all', bin];
  const child = spawnSession(command, args, { env: environment(home, env), stdio: ['ignore', 'pipe', 'pipe'] });
  const log = [];
  const take = (chunk) => log.push(...String(chunk).split('\n').filter((line) => line !== ''));
  child.stdout.on('data', take);
  child.stderr.on('data', take);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  let ended = null;
  exited.then((how) => (ended = how));

  const line = await eventually(() => ended !== null || log.find((l) => ADDRESS_LINE.test(l)), 20000);
  if (!line || ended !== null) throw new Error(`brelvane did not start:\n${log.join('\n')}`);
  const [, origin, uiPort, token] = line.match(ADDRESS_LINE);

  // POST to the interface: resolves with {status, headers, body}.
  function post(path, body, headers = {}) {
    return new Promise((resolve, reject) => {
      const req = request(
        {
          host: '127.0.0.1',
          port: Number(uiPort),
          path,
          method: 'POST',
          headers: {
            Host: `127.0.0.1:${uiPort}`,
            Origin: origin,
            'Content-Type': 'application/json',
            'Content-Length': Buffer.byteLength(body),
            ...headers,
          },
        },
        (res) => {
          let text = '';
          res.on('data', (chunk) => (text += chunk));
          res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
        },
      );
      req.on('error', reject);
      req.end(body);
    });
  }

  // A session as the page opens one (kit/web/page_session.h): the program proves it holds the
  // secret, then each call is signed with the session's key.
  const hmac = (key, text) => createHmac('sha256', key).update(text).digest();
  const host = `127.0.0.1:${uiPort}`;
  let session = null;
  async function openSession() {
    const nonce = randomBytes(32).toString('base64url');
    const hello = await post('/.brelvane/hello', JSON.stringify({ nonce }));
    const answer = JSON.parse(hello.body);
    const tail = `${host}\n${nonce}\n${answer.session}`;
    if (hmac(token, `brelvane proof\n${tail}`).toString('base64url') !== answer.proof) {
      throw new Error('the interface did not prove that it holds the secret');
    }
    return { id: answer.session, key: hmac(token, `brelvane session\n${tail}`), next: 1 };
  }

  async function call(command, args = {}) {
    session ??= await openSession();
    const sequence = session.next++;
    const body = JSON.stringify({ command, args: JSON.stringify(args) });
    const answer = await post('/call', body, {
      'X-Brelvane-Session': session.id,
      'X-Brelvane-Sequence': String(sequence),
      'X-Brelvane-Mac': hmac(session.key, `brelvane call\n${sequence}\n${body}`).toString('base64url'),
    });
    if (answer.status !== 200) throw new Error(`${command}: status ${answer.status}`);
    const signed = hmac(session.key, `brelvane reply\n${sequence}\n${answer.body}`).toString('base64url');
    if (answer.headers['x-brelvane-mac'] !== signed) throw new Error(`${command}: the answer is not signed`);
    const reply = JSON.parse(answer.body);
    if ('error' in reply) throw new Error(`${command}: ${reply.error}`);
    return reply.reply === undefined ? null : JSON.parse(reply.reply);
  }

  return {
    child,
    log,
    exited,
    call,
    status: () => call('status'),
    ended: () => ended,
    // A second launch with --quit, as a user would type it; resolves once every process of this
    // copy has ended, with its exit and the names of any process that had to be killed (outlived).
    async quit() {
      spawnSync(command, [...args, '--quit'], { env: environment(home, env) });
      const how = await exited;
      return { ...how, outlived: await endSession(child.pid) };
    },
  };
}

// What the system resolver answers for a name, through the C library's files-then-DNS path.
export function getent(name, database = 'hosts') {
  const run = spawnSync('getent', [database, name], { encoding: 'utf8', timeout: 15000 });
  return run.stdout.trim().split(/\s+/)[0] ?? '';
}

// The addresses Python's socket.getaddrinfo gives for a name (AI_ADDRCONFIG as programs use).
export function pythonAddresses(name) {
  const script =
    'import socket,sys\n' +
    'try:\n' +
    '  infos = socket.getaddrinfo(sys.argv[1], 80, 0, socket.SOCK_STREAM, 0, socket.AI_ADDRCONFIG)\n' +
    '  print(" ".join(sorted({i[4][0] for i in infos})))\n' +
    'except socket.gaierror as e:\n' +
    '  print("error", e)\n';
  const run = spawnSync('python3', ['-c', script, name], { encoding: 'utf8', timeout: 15000 });
  return run.stdout.trim();
}

// One A query over UDP to 127.0.0.1:port; resolves with the reply's bytes, or null after ms.
export function askUdp(port, name, ms = 2000, server = '127.0.0.1') {
  const labels = name.split('.').flatMap((label) => [label.length, ...Buffer.from(label)]);
  const query = Buffer.from([0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, ...labels, 0, 0, 1, 0, 1]);
  return new Promise((resolve) => {
    const socket = createSocket('udp4');
    const timer = setTimeout(() => {
      socket.close();
      resolve(null);
    }, ms);
    socket.on('message', (reply) => {
      clearTimeout(timer);
      socket.close();
      resolve(reply);
    });
    socket.send(query, port, server);
  });
}

// The IPv4 addresses of a reply's A records (the question is the one askUdp sent).
export function answerAddresses(reply) {
  if (!reply) return [];
  let at = 12;
  while (reply[at] !== 0) at += reply[at] + 1;
  at += 5;
  const out = [];
  for (let i = 0; i < reply.readUInt16BE(6); i++) {
    if ((reply[at] & 0xc0) === 0xc0) {
      at += 2;
    } else {
      while (reply[at] !== 0) at += reply[at] + 1;
      at += 1;
    }
    const type = reply.readUInt16BE(at);
    const length = reply.readUInt16BE(at + 8);
    if (type === 1 && length === 4) out.push([...reply.subarray(at + 10, at + 14)].join('.'));
    at += 10 + length;
  }
  return out;
}

// The build installed into the namespace's /usr/local overlay (`cmake --install`), as a user gets
// it; returns the paths of the program, the port-53 launcher and the root helper.
export function installCopy() {
  const prefix = process.env.BRELVANE_INSTALL_PREFIX ?? '/usr/local';
  if (prefix !== '/usr/local') throw new Error(`the test installs into the namespace's /usr/local overlay, not ${prefix}`);
  const run = spawnSync('cmake', ['--install', process.env.BRELVANE_BUILD_DIR, '--prefix', prefix], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`cmake --install failed:\n${run.stdout}${run.stderr}`);
  const copy = {
    bin: join(prefix, 'bin/brelvane'),
    launcher: join(prefix, 'libexec/brelvane/brelvane-port53'),
    helper: join(prefix, 'libexec/brelvane/brelvane-helper'),
  };
  for (const path of Object.values(copy)) if (!existsSync(path)) throw new Error(`${path} is not installed`);
  // Until the window module has an install rule of its own it is put where the program looks.
  const installed = spawnSync('find', [prefix, '-name', 'brelvane-kit-gtk.so'], { encoding: 'utf8' }).stdout.trim();
  if (installed === '') {
    copyFileSync(join(process.env.BRELVANE_BUILD_DIR, 'brelvane-kit-gtk.so'), join(dirname(copy.bin), 'brelvane-kit-gtk.so'));
  }
  return copy;
}

// A copy of the program and its helper in a folder of its own, which the test may replace or take
// away as an upgrade or a removal would. Returns the folder and the program's path in it.
export function copyProgramAndHelper() {
  const folder = mkdtempSync('/tmp/brelvane-installed-');
  const bin = join(folder, 'brelvane');
  const helper = join(folder, 'brelvane-helper');
  copyFileSync(BIN, bin);
  copyFileSync(join(process.env.BRELVANE_HELPER_DIR, 'brelvane-helper'), helper);
  chmodSync(bin, 0o755);
  chmodSync(helper, 0o755);
  return { folder, bin };
}

// An X server of the test's own that any local user may use, as a user's desktop session has.
export async function startX() {
  const server = spawn('Xvfb', ['-displayfd', '1', '-ac', '-nolisten', 'tcp', '-screen', '0', '1280x1024x24'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let out = '';
  server.stdout.on('data', (chunk) => (out += chunk));
  const display = await eventually(() => /^\d+\n/.test(out) && `:${out.trim()}`, 10000);
  if (!display) throw new Error('Xvfb did not start');
  return { display, stop: () => server.kill('SIGTERM') };
}

// A process's capability sets from /proc (hex masks as BigInt).
export function capabilities(pid) {
  return capabilitiesOf(readFileSync(`/proc/${pid}/status`, 'utf8'));
}

// The same for a process or thread that may have ended: null when it has.
export function capabilitiesIfRunning(pid) {
  try {
    return capabilitiesOf(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'ESRCH') return null;
    throw error;
  }
}

function capabilitiesOf(status) {
  const mask = (name) => BigInt(`0x${status.match(new RegExp(`^${name}:\\s*([0-9a-f]+)$`, 'm'))[1]}`);
  return { effective: mask('CapEff'), permitted: mask('CapPrm'), inheritable: mask('CapInh'), ambient: mask('CapAmb') };
}

// Puts a stand-in cron daemon in place: root's safety net is installed only where a scheduler would
// run it (systemd or cron). For tests that read the net's files or run its script by hand; it runs
// nothing by itself.
export function schedulerStandIn() {
  if (!existsSync('/usr/sbin/cron')) writeFileSync('/usr/sbin/cron', '#!/bin/sh\nexit 0\n', { mode: 0o755 });
}

export const read = (path) => (existsSync(path) ? readFileSync(path) : null);

// Reads /etc/resolv.conf every 10 ms until the shared flag is set, on a thread of its own so that
// the test's synchronous lookups (getent, Python) cannot hold it up; posts how many reads there
// were and every read whose nameservers were not exactly 127.0.0.1.
const RESOLV_CONF_SAMPLER = `
const { parentPort, workerData } = require('node:worker_threads');
const { readFileSync } = require('node:fs');
const stop = new Int32Array(workerData.stop);
const pause = new Int32Array(new SharedArrayBuffer(4));
const strays = [];
let reads = 0;
while (Atomics.load(stop, 0) === 0) {
  let text = null;
  try { text = readFileSync('/etc/resolv.conf', 'utf8'); } catch {}
  reads++;
  const servers = String(text).split('\\n').filter((line) => /^nameserver\\s/.test(line));
  if (servers.length !== 1 || servers[0].split(/\\s+/)[1] !== '127.0.0.1') strays.push(String(text));
  Atomics.wait(pause, 0, 0, 10);
}
parentPort.postMessage({ reads, strays });
`;

// Changes a rule every second (each change makes the program nudge the system to forget cached
// answers 300 ms later) while /etc/resolv.conf is read every 10 ms, and for a second after the last
// change. Returns how many changes and reads there were and every read whose nameservers were not
// exactly 127.0.0.1: a change in the middle of protection must never point the computer elsewhere.
// Callers check that reads >= 20 * changes (a read every 50 ms, ten in each 500 ms a change once
// put the original servers back for).
// BRELVANE_RULE_CHANGES sets how many changes (10 by default; 60 for a minute's run by hand).
export async function sampleDuringRuleChanges(app, changes = Number(process.env.BRELVANE_RULE_CHANGES || 10)) {
  const { Worker } = await import('node:worker_threads');
  const stop = new SharedArrayBuffer(4);
  const sampler = new Worker(RESOLV_CONF_SAMPLER, { eval: true, workerData: { stop } });
  const sampled = new Promise((resolve, reject) => {
    sampler.once('message', resolve);
    sampler.once('error', reject);
  });
  try {
    for (let i = 0; i < changes; i++) {
      await app.call('set_rule', { domain: `change-${i}.example`, kind: i % 2 === 0 ? 'block' : 'allow' });
      await sleep(1000);
    }
  } finally {
    Atomics.store(new Int32Array(stop), 0, 1);
  }
  const { reads, strays } = await sampled;
  return { changes, reads, strays };
}

// A stand-in for pkexec, for a program run as a normal user: /usr/bin/pkexec (in the namespace's
// overlay) hands its command over a socket to this test process, which runs it as root when it
// is one of the programs allowed (the installed root helper), with PKEXEC_UID naming the caller as
// pkexec does, and answers with its output and exit status. `answer`, when set, decides instead:
// return {status, err} (126 is a dismissed request).
// Every request is recorded in `requests` (the arguments after --disable-internal-agent).
export async function startPkexecStandIn(allowed) {
  const { createServer } = await import('node:net');
  const { chmodSync, writeFileSync: write } = await import('node:fs');
  const socketPath = '/run/brelvane-test-pkexec.sock';
  const standIn = {
    requests: [],
    answer: null,
    close: () => server.close(),
  };
  const server = createServer((connection) => {
    let text = '';
    connection.on('data', (chunk) => {
      text += chunk;
      if (!text.includes('\n')) return;
      const { uid, args } = JSON.parse(text.slice(0, text.indexOf('\n')));
      standIn.requests.push(args);
      let reply;
      if (standIn.answer) {
        reply = { out: '', err: '', ...standIn.answer(args) };
      } else if (!allowed.includes(args[0])) {
        reply = { status: 127, out: '', err: `pkexec stand-in: ${args[0]} is not allowed\n` };
      } else {
        // pkexec names its caller to the program it runs.
        const env = { ...process.env, PKEXEC_UID: String(uid) };
        const run = spawnSync(args[0], args.slice(1), { encoding: 'utf8', env });
        reply = { status: run.status ?? 1, out: run.stdout, err: run.stderr };
      }
      connection.end(JSON.stringify(reply) + '\n');
    });
  });
  await new Promise((resolve) => server.listen(socketPath, resolve));
  chmodSync(socketPath, 0o666);
  write(
    '/usr/bin/pkexec',
    '#!/usr/bin/python3\n' +
      '# pkexec stand-in of the system tests (tests/system/system.mjs): the test runs the command.\n' +
      'import json, os, socket, sys\n' +
      'args = [a for a in sys.argv[1:] if a != "--disable-internal-agent"]\n' +
      's = socket.socket(socket.AF_UNIX)\n' +
      `s.connect(${JSON.stringify(socketPath)})\n` +
      's.sendall((json.dumps({"uid": os.getuid(), "args": args}) + "\\n").encode())\n' +
      'reply = json.loads(s.makefile().readline())\n' +
      'sys.stdout.write(reply["out"])\n' +
      'sys.stderr.write(reply["err"])\n' +
      'sys.exit(reply["status"])\n',
    { mode: 0o755 },
  );
  chmodSync('/usr/bin/pkexec', 0o755);
  return standIn;
}
