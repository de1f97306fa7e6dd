// An upgrade under a running copy: the package manager writes the new program beside the old one
// and renames it over it, so the kernel names the running program "… (deleted)". The nets and the
// autostart entry the running copy writes afterwards still name the installed path, and after a
// crash the user's net starts the program again from there.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, readFileSync, readlinkSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { BIN, copyProgramAndHelper, eventually, makeHome, startProgram } from './system.mjs';

const ORIGINAL = 'nameserver 192.0.2.53\nsearch example.test\n';

const brelvanes = () =>
  spawnSync('pgrep', ['-x', 'brelvane'], { encoding: 'utf8' }).stdout.split('\n').filter(Boolean).map(Number);

test('after an upgrade under the running copy the nets name the installed program and start it again', async () => {
  writeFileSync('/etc/resolv.conf', ORIGINAL);
  // Root's net is installed only where a scheduler would run it; nothing here runs it by itself.
  if (!existsSync('/usr/sbin/cron')) writeFileSync('/usr/sbin/cron', '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const { folder: installed, bin } = copyProgramAndHelper();
  const home = makeHome(['--welcomed']); // protection wanted: the start applies it
  const app = await startProgram(home, { bin });
  const userScript = join(home.data, 'rescue.sh');
  const files = [userScript, '/var/lib/brelvane/rescue.sh', home.autostart];
  let relaunched = null;
  let script = null;
  try {
    assert.ok(await eventually(async () => (await app.status()).protection.active, 20000), app.log.join('\n'));

    // dpkg's way of replacing a file.
    copyFileSync(BIN, `${bin}.dpkg-new`);
    spawnSync('chmod', ['0755', `${bin}.dpkg-new`]);
    renameSync(`${bin}.dpkg-new`, bin);
    assert.equal(readlinkSync(`/proc/${app.child.pid}/exe`), `${bin} (deleted)`);
    // Turning protection on again writes the nets and start at login anew where their text changed.
    await app.call('set_protection', { enabled: true });
    assert.equal((await app.status()).protection.active, true, app.log.join('\n'));
    for (const file of files) {
      const text = readFileSync(file, 'utf8');
      assert.doesNotMatch(text, /\(deleted\)/, `${file}:\n${text}`);
      assert.ok(text.includes(bin), `${file} names ${bin}:\n${text}`);
    }

    // A crash; the user's net (run here by hand, as its timer would) starts the program again.
    app.child.kill('SIGKILL');
    await app.exited;
    script = spawn('/bin/sh', [userScript], { env: { ...process.env, HOME: home.home, XDG_CONFIG_HOME: home.config, XDG_RUNTIME_DIR: home.runtime, BRELVANE_KIT: 'web', BRELVANE_UI_PORT: '0', BRELVANE_PAGE_PORT: '0' }, stdio: 'ignore' });
    relaunched = await eventually(() => brelvanes().find((pid) => pid !== app.child.pid), 15000);
    assert.ok(relaunched, `the net started Brelvane again:\n${readFileSync(userScript, 'utf8')}`);
    assert.equal(readlinkSync(`/proc/${relaunched}/exe`), bin);
  } finally {
    if (app.ended() === null) app.child.kill('SIGKILL');
    if (script) script.kill('SIGKILL');
    if (relaunched) spawnSync('kill', ['-KILL', String(relaunched)]);
    rmSync(installed, { recursive: true, force: true });
  }
});
