// The installed copy (`cmake --install` into the namespace's /usr/local) run by a normal user on a
// plain resolv.conf, which needs a DNS server on port 53. Its port-53 step (through a pkexec
// stand-in that runs the root helper as root) puts the capability on the installed launcher only;
// the next start goes through the launcher and listens on port 53 as a normal process, asked no
// more. Under Xvfb with a session bus it keeps that bus: no secure-execution mode, so GLib does
// not refuse it ("Cannot spawn a message bus when AT_SECURE is set").
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { askUdp, endSession, eventually, installCopy, makeHome, sleep, spawnSession, startPkexecStandIn, startProgram } from './system.mjs';

const NOBODY = 65534;
const ORIGINAL = 'nameserver 192.0.2.53\nsearch example.test\n';
const PREFIX = process.env.BRELVANE_INSTALL_PREFIX ?? '/usr/local';
const BIN = join(PREFIX, 'bin/brelvane');
const LAUNCHER = join(PREFIX, 'libexec/brelvane/brelvane-port53');
const HELPER = join(PREFIX, 'libexec/brelvane/brelvane-helper');
const AT_SECURE = 23;

const getcap = (path) => spawnSync('getcap', [path], { encoding: 'utf8' }).stdout.trim();

// The process's capability sets from /proc (hex masks) and its AT_SECURE flag from its auxv.
function processFacts(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const mask = (name) => BigInt(`0x${status.match(new RegExp(`^${name}:\\s*([0-9a-f]+)$`, 'm'))[1]}`);
  const auxv = readFileSync(`/proc/${pid}/auxv`);
  let secure = null;
  for (let at = 0; at + 16 <= auxv.length; at += 16) {
    if (auxv.readBigUInt64LE(at) === BigInt(AT_SECURE)) secure = Number(auxv.readBigUInt64LE(at + 8));
  }
  const bind = 1n << 10n;
  return { effective: (mask('CapEff') & bind) !== 0n, ambient: mask('CapAmb'), secure };
}

test('the installed copy gets port 53 through its launcher and keeps its session bus', async () => {
  writeFileSync('/etc/resolv.conf', ORIGINAL);
  installCopy();
  assert.equal(getcap(LAUNCHER), '', 'no capability before the step');
  const pkexec = await startPkexecStandIn([HELPER]);
  const grants = () => pkexec.requests.filter((args) => args.includes('grant-port-53')).length;
  const home = makeHome(['--welcomed'], NOBODY); // protection wanted: the start applies it
  try {
    // First start: port 5553; the start asks once for port 53, and says to open Brelvane again.
    let app = await startProgram(home, { bin: BIN, uid: NOBODY });
    let status = await eventually(async () => {
      const s = await app.status();
      return s.listening && !s.protection.busy && s.protection.error ? s : null;
    }, 20000);
    assert.ok(status, app.log.join('\n'));
    assert.equal(status.port, 5553);
    assert.equal(status.protection.error, 'Brelvane may now use port 53. Quit Brelvane and open it again to turn on protection.');
    assert.equal(grants(), 1);
    assert.match(getcap(LAUNCHER), /cap_net_bind_service[=+]ep/);
    assert.equal(getcap(BIN), '', 'the program itself carries no capability');
    assert.equal(readFileSync('/etc/resolv.conf', 'utf8'), ORIGINAL);
    await app.quit();

    // Second start: through the launcher, on port 53, a normal process; protection applies.
    app = await startProgram(home, { bin: BIN, uid: NOBODY });
    status = await eventually(async () => {
      const s = await app.status();
      return s.listening && !s.protection.busy ? s : null;
    }, 20000);
    assert.equal(status.port, 53, app.log.join('\n'));
    assert.equal(status.protection.active, true, app.log.join('\n'));
    assert.equal(status.protection.error, null);
    assert.match(readFileSync('/etc/resolv.conf', 'utf8'), /^nameserver 127\.0\.0\.1$/m);
    assert.equal(grants(), 1, 'asked once');
    const facts = processFacts(app.child.pid);
    assert.deepEqual(facts, { effective: false, ambient: 0n, secure: 0 }, 'a normal process that gave the right up once its sockets were open');
    await app.call('set_protection', { enabled: false });
    assert.equal(readFileSync('/etc/resolv.conf', 'utf8'), ORIGINAL);
    await app.quit();

    // Under Xvfb with a private session bus: the window module and the menu-bar item start; no
    // part refuses the bus.
    const env = {
      PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
      LANG: 'C.UTF-8',
      HOME: home.home,
      XDG_CONFIG_HOME: home.config,
      XDG_RUNTIME_DIR: home.runtime,
      BRELVANE_PAGE_PORT: '0',
    };
    const desktop = spawnSession(
      'setpriv',
      [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', '--inh-caps=-all',
        'dbus-run-session', '--', 'xvfb-run', '-a', '-s', '-screen 0 1280x1024x24', BIN],
      { env, stdio: ['ignore', 'pipe', 'pipe'] },
    );
    const log = [];
    desktop.stdout.on('data', (chunk) => log.push(String(chunk)));
    desktop.stderr.on('data', (chunk) => log.push(String(chunk)));
    try {
      assert.ok(await eventually(async () => (await askUdp(53, 'brelvane-health.local', 1000)) !== null, 30000, 500), log.join(''));
      await sleep(3000); // the window and the menu-bar item come up after the DNS server
      const pid = spawnSync('pgrep', ['-x', '-u', String(NOBODY), 'brelvane'], { encoding: 'utf8' }).stdout.trim();
      assert.match(pid, /^\d+$/, log.join(''));
      assert.equal(processFacts(pid).secure, 0);
      const text = log.join('');
      assert.doesNotMatch(text, /AT_SECURE/);
      assert.doesNotMatch(text, /window module could not be loaded/);
      assert.doesNotMatch(text, /Brelvane interface: http/, 'the window, not the web mode');
    } finally {
      await endSession(desktop.pid, 0); // the session bus, Xvfb, Brelvane: killed, and gone
    }
  } finally {
    pkexec.close();
  }
});
