// The user safety net under a real systemd user manager (tests/system/user_manager.sh: systemd
// --user in a cgroup of its own, as a desktop session has). After Brelvane is killed, the net's
// timer starts it again in a unit of its own, and that copy stays up and keeps the settings
// pointed at it: the net's oneshot service ends after every run, and systemd ends what is left
// in it, so a copy started inside it would die with it and DNS would flap between the two.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { askUdp, eventually, makeHome, sleep, startProgram } from './system.mjs';

const ORIGINAL = 'nameserver 192.0.2.53\nsearch example.test\n';
const WATCH_MS = 120000;
const HERE = import.meta.dirname;

const brelvanePids = () =>
  (spawnSync('pgrep', ['-x', 'brelvane'], { encoding: 'utf8' }).stdout ?? '').split('\n').filter(Boolean);
const pointsHere = () => /^nameserver 127\.0\.0\.1$/m.test(readFileSync('/etc/resolv.conf', 'utf8'));
// The health-probe name, which the DNS server answers itself.
const answers = async () => (await askUdp(53, 'brelvane-health.local', 1500)) !== null;

test('a program killed under systemd is started again and stays up', async () => {
  writeFileSync('/etc/resolv.conf', ORIGINAL);
  const home = makeHome(['--welcomed', '--protection-off']);
  const userEnv = { ...process.env, HOME: home.home, XDG_RUNTIME_DIR: home.runtime, LANG: 'C.UTF-8' };
  const systemctl = (...args) => spawnSync('systemctl', ['--user', ...args], { env: userEnv, encoding: 'utf8' });
  const cgroup = `brelvane-test-${process.pid}-${Date.now()}`;
  const managerLog = [];
  const manager = spawn(join(HERE, 'user_manager.sh'), ['start', cgroup], { env: userEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  manager.stdout.on('data', (chunk) => managerLog.push(String(chunk)));
  manager.stderr.on('data', (chunk) => managerLog.push(String(chunk)));
  let app = null;
  try {
    const up = await eventually(() => existsSync(join(home.runtime, 'systemd/private')) && systemctl('is-system-running').stdout.trim() !== '', 20000, 100);
    assert.ok(up, `no user manager:\n${managerLog.join('')}`);
    rmSync('/run/systemd/system', { recursive: true, force: true });

    app = await startProgram(home);
    assert.ok(await eventually(async () => (await app.status()).listening), app.log.join('\n'));
    await app.call('set_protection', { enabled: true });
    assert.equal((await app.status()).protection.active, true, app.log.join('\n'));
    assert.ok(pointsHere());
    assert.equal(systemctl('is-active', 'brelvane-rescue.timer').stdout.trim(), 'active', app.log.join('\n'));

    const killed = String(app.child.pid);
    app.child.kill('SIGKILL');
    await app.exited;
    // The timer's next run (within 30 s) finds no answer and starts Brelvane again.
    const relaunched = await eventually(async () => {
      const pids = brelvanePids().filter((pid) => pid !== killed);
      return pids.length === 1 && (await answers()) ? pids[0] : null;
    }, 60000, 500);
    assert.ok(relaunched, `not started again:\n${systemctl('status', 'brelvane-rescue.service').stdout}\n${managerLog.join('')}`);
    assert.equal(systemctl('is-active', 'brelvane-relaunched.service').stdout.trim(), 'active');

    // It stays up, answering, with the settings pointed at it, while the net keeps running.
    const start = Date.now();
    while (Date.now() - start < WATCH_MS) {
      const seconds = Math.round((Date.now() - start) / 1000);
      assert.deepEqual(brelvanePids(), [relaunched], `after ${seconds} s:\n${managerLog.join('')}`);
      assert.ok(await answers(), `no answer after ${seconds} s`);
      assert.ok(pointsHere(), `resolv.conf after ${seconds} s:\n${readFileSync('/etc/resolv.conf', 'utf8')}`);
      await sleep(5000);
    }
    assert.match(systemctl('show', '-p', 'NRestarts,ActiveState', 'brelvane-relaunched.service').stdout, /ActiveState=active/);

    // Stopping it as systemd does (SIGTERM) leaves the settings to the safety net.
    systemctl('stop', 'brelvane-relaunched.service');
    assert.ok(await eventually(() => brelvanePids().length === 0, 10000));
    assert.ok(pointsHere(), 'left to the safety net');
  } finally {
    if (app && app.ended() === null) app.child.kill('SIGKILL');
    manager.kill('SIGTERM');
    await eventually(() => manager.exitCode !== null || manager.signalCode !== null, 10000);
    spawnSync(join(HERE, 'user_manager.sh'), ['cleanup', cgroup]);
  }
});
