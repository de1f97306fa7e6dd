// A computer whose DNS is a plain /etc/resolv.conf, in a private namespace: protection turned on
// from the interface makes the system resolver answer through Brelvane, start at login exists
// only while protection is active, quitting puts the file back byte for byte, and a killed
// program is undone by the safety net, which then removes its own files.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import {
  copyProgramAndHelper, eventually, getent, makeHome, pythonAddresses, read, sampleDuringRuleChanges, sleep, startProgram,
} from './system.mjs';

const ORIGINAL =
  '# The test\'s own resolver file: every byte must come back.\n' +
  'nameserver 192.0.2.53\n' +
  'search example.test\n' +
  'nameserver 192.0.2.54\n' +
  'options timeout:1 attempts:1\n';

const active = async (app) => (await app.status()).protection.active;

test('protection from the interface, then quitting, on a plain resolv.conf', async () => {
  writeFileSync('/etc/resolv.conf', ORIGINAL);
  const home = makeHome();
  const app = await startProgram(home);
  try {
    assert.ok(await eventually(async () => (await app.status()).listening), app.log.join('\n'));
    const status = await app.status();
    assert.equal(status.port, 53);
    assert.equal(status.platform, 'linux');
    assert.equal(status.protection.supported, true);
    assert.equal(status.protection.active, false);
    assert.equal(read(home.autostart), null, 'no autostart entry for a wish that is off');

    await app.call('set_rule', { domain: 'blocked.example', kind: 'block' });
    await app.call('set_protection', { enabled: true });
    assert.equal(await active(app), true, app.log.join('\n'));
    const pointed = readFileSync('/etc/resolv.conf', 'utf8');
    assert.match(pointed, /^nameserver 127\.0\.0\.1$/m);
    assert.doesNotMatch(pointed, /192\.0\.2\.5[34]/);
    assert.match(pointed, /^search example\.test$/m, 'the other lines are kept');
    assert.match(readFileSync(home.autostart, 'utf8'), /^Exec=env BRELVANE_PORT=53 .* --background$/m);

    // Programs asking the system resolver get Brelvane's answer for the blocked name the first
    // time they ask (getent hosts asks for IPv6 first: the blocked answer there is "::"). The file
    // keeps the test's "timeout:1 attempts:1": a lookup that reached the original servers (a
    // change putting them back for a moment) fails here instead of being asked again.
    const hosts = getent('blocked.example', 'hosts');
    assert.ok(['0.0.0.0', '::'].includes(hosts), hosts);
    assert.equal(getent('blocked.example', 'ahostsv4'), '0.0.0.0');
    assert.match(pythonAddresses('blocked.example'), /^0\.0\.0\.0( ::)?$/, 'only the null addresses');

    // Rule changes in the middle of protection: the file points here throughout, lookups made
    // meanwhile are answered here, and the nudge after each change logs nothing.
    const during = sampleDuringRuleChanges(app);
    const lookups = [];
    for (let i = 0; i < 8; i++) {
      await sleep(900);
      lookups.push(getent('blocked.example', 'ahostsv4'));
    }
    const { changes, reads, strays } = await during;
    assert.ok(reads >= 20 * changes, `only ${reads} reads of the file in ${changes} changes`);
    assert.equal(strays.length, 0, `${strays.length} of ${reads} reads did not point here, as:\n${strays[0]}`);
    assert.deepEqual(lookups, Array(8).fill('0.0.0.0'));
    assert.deepEqual(app.log.filter((line) => line.includes('could not refresh remembered lookups')), []);
    const logged = await eventually(async () => {
      const log = await app.call('query_log', { search: 'blocked.example', limit: 50 });
      const rows = Array.isArray(log) ? log : (log?.entries ?? log?.rows ?? []);
      return rows.some((row) => row.domain === 'blocked.example' || row.name === 'blocked.example');
    }, 10000, 250);
    assert.ok(logged, 'the lookup is in the query log');

    // Off puts the file back and removes the entry; on again points it here again.
    await app.call('set_protection', { enabled: false });
    assert.equal(readFileSync('/etc/resolv.conf', 'utf8'), ORIGINAL);
    assert.equal(read(home.autostart), null);
    await app.call('set_protection', { enabled: true });
    assert.equal(await active(app), true);
    assert.ok(existsSync(home.autostart));
  } finally {
    const ended = await app.quit();
    assert.equal(ended.code, 0, app.log.join('\n'));
  }
  assert.equal(readFileSync('/etc/resolv.conf', 'utf8'), ORIGINAL, 'quitting restores every byte');
});

// cron, unpacked from its Debian package by scripts/setup.sh, put in place inside the namespace
// and started in the foreground: it runs both safety nets as a machine without systemd would.
function startCron() {
  const root = join(process.env.BRELVANE_SYSTEM_DEBS ?? '', 'root');
  if (!existsSync(join(root, 'usr/sbin/cron'))) throw new Error(`no cron unpacked in ${root} (run scripts/setup.sh)`);
  copyFileSync(join(root, 'usr/sbin/cron'), '/usr/sbin/cron');
  copyFileSync(join(root, 'usr/bin/crontab'), '/usr/bin/crontab');
  spawnSync('chmod', ['0755', '/usr/sbin/cron', '/usr/bin/crontab']);
  spawnSync('mkdir', ['-p', '/etc/cron.d', '/var/spool/cron/crontabs']);
  if (!readFileSync('/etc/group', 'utf8').includes('\ncrontab:')) {
    writeFileSync('/etc/group', readFileSync('/etc/group', 'utf8') + 'crontab:x:990:\n');
  }
  // No login session in here: the job sessions need nothing from PAM.
  writeFileSync('/etc/pam.d/cron', 'auth sufficient pam_permit.so\naccount sufficient pam_permit.so\nsession sufficient pam_permit.so\n');
  return spawn('/usr/sbin/cron', ['-f'], { stdio: 'ignore' });
}

const crontab = () => spawnSync('/usr/bin/crontab', ['-l'], { encoding: 'utf8' }).stdout ?? '';

test('a killed program is undone by the safety net, which then removes itself', async () => {
  writeFileSync('/etc/resolv.conf', ORIGINAL);
  const cron = startCron();
  // A copy of the program and its helper that can be taken away, as removing the program would.
  const { folder: installed, bin } = copyProgramAndHelper();
  const home = makeHome(['--welcomed']); // protection wanted: the start applies it
  const app = await startProgram(home, { bin });
  const userScript = join(home.data, 'rescue.sh');
  const netFiles = ['/var/lib/brelvane/rescue.sh', '/var/lib/brelvane/brelvane-helper', '/etc/cron.d/brelvane-rescue', userScript, home.autostart];
  try {
    assert.ok(await eventually(() => active(app), 20000), app.log.join('\n'));
    assert.match(readFileSync('/etc/resolv.conf', 'utf8'), /^nameserver 127\.0\.0\.1$/m);
    for (const file of netFiles) assert.ok(existsSync(file), `${file} is in place`);
    assert.match(crontab(), /rescue\.sh.*# brelvane-rescue$/m);
    assert.match(readFileSync('/var/lib/brelvane/rescue.sh', 'utf8'), /brelvane-helper' dns resolv-conf-restore '192\.0\.2\.53,192\.0\.2\.54'/);

    app.child.kill('SIGKILL');
    await app.exited;
    rmSync(installed, { recursive: true, force: true });
    const killedAt = Date.now();
    // The stated time: the next run within 30 s, a probe, 20 s, a probe, then the restore. cron
    // reads files that are new this minute only at the next one, and here the kill comes seconds
    // after they were written: up to 60 s + 20 s.
    const restored = await eventually(() => String(read("/etc/resolv.conf")) === ORIGINAL, 100000, 250);
    assert.ok(restored, `resolv.conf after ${Date.now() - killedAt} ms:\n${read('/etc/resolv.conf')}`);
    console.log(`restored ${Date.now() - killedAt} ms after the kill, at second ${new Date().getSeconds()}`);
    assert.ok(Date.now() - killedAt < 85000, `restored after ${Date.now() - killedAt} ms`);
    const cleaned = await eventually(() => netFiles.every((f) => !existsSync(f)) && !crontab().includes('brelvane-rescue'), 30000, 250);
    assert.ok(cleaned, `left: ${netFiles.filter((f) => existsSync(f)).join(' ')}\n${crontab()}`);
  } finally {
    if (app.ended() === null) app.child.kill('SIGKILL');
    cron.kill('SIGKILL');
  }
});
