// A computer where no safety net can run: no systemd (neither as the service manager nor for the
// user) and no cron. The status says there is no net, the log says why, and SIGTERM, which
// elsewhere leaves the settings to the net, puts them back, since nothing else would.
import assert from 'node:assert/strict';
import { rmSync, readFileSync, writeFileSync } from 'node:fs';
import { test } from 'node:test';
import { eventually, makeHome, sleep, startProgram } from './system.mjs';

const ORIGINAL = 'nameserver 192.0.2.53\nsearch example.test\n';

test('without any scheduler the status says so and SIGTERM restores the settings', async () => {
  writeFileSync('/etc/resolv.conf', ORIGINAL);
  for (const path of ['/usr/bin/crontab', '/usr/sbin/cron', '/run/systemd/system']) {
    rmSync(path, { recursive: true, force: true });
  }
  const home = makeHome();
  const app = await startProgram(home);
  try {
    assert.ok(await eventually(async () => (await app.status()).listening), app.log.join('\n'));
    await app.call('set_protection', { enabled: true });
    const { protection } = await app.status();
    assert.equal(protection.active, true, app.log.join('\n'));
    assert.equal(protection.noSafetyNet, true, app.log.join('\n'));
    assert.match(readFileSync('/etc/resolv.conf', 'utf8'), /^nameserver 127\.0\.0\.1$/m);
    assert.ok(
      app.log.some((line) => line.endsWith('could not install the safety net: crontab not found')),
      app.log.join('\n'),
    );
    const reasonless = app.log.filter((line) => /: $/.test(line));
    assert.deepEqual(reasonless, [], 'every failure names its reason');

    // A rule change right before: its nudge of the system comes 300 ms later, as the quit runs.
    await app.call('set_rule', { domain: 'blocked.example', kind: 'block' });
    await sleep(250);
    app.child.kill('SIGTERM');
    const ended = await app.exited;
    assert.equal(ended.code, 0, app.log.join('\n'));
    assert.equal(readFileSync('/etc/resolv.conf', 'utf8'), ORIGINAL, app.log.join('\n'));
  } finally {
    if (app.ended() === null) app.child.kill('SIGKILL');
  }
});
