// A normal user's own copy of the program (a build folder that user owns) on a plain
// resolv.conf, approving the administrator step through a pkexec stand-in that runs the helper
// as root: nothing that root runs for the system safety net is a file the user may change, a
// rewrite of resolv.conf is pointed here again by root's net, turning protection off removes
// every root file, and quitting with the wish on keeps the net.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, lstatSync, mkdtempSync, readFileSync, realpathSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { BIN, eventually, makeHome, read, sampleDuringRuleChanges, schedulerStandIn, startProgram } from './system.mjs';

const USER = 4242;
const ORIGINAL = '# The test\'s own resolver file.\nnameserver 192.0.2.53\nsearch example.test\nnameserver 192.0.2.54\n';
const LEASE = '# A new lease, written by a DHCP client.\nnameserver 192.0.2.77\nsearch lease.test\n';
const NET = '/var/lib/brelvane/rescue.sh';
const CRON = '/etc/cron.d/brelvane-rescue';
const ROOT_FILES = [
  NET,
  '/var/lib/brelvane/brelvane-helper',
  '/var/lib/brelvane/resolv.conf.orig',
  CRON,
  '/etc/systemd/system/brelvane-rescue.service',
  '/etc/systemd/system/brelvane-rescue.timer',
];

// pkexec as the desktop would run it after an approval: the helper named by its caller, as root,
// with a clean environment but for PKEXEC_UID, the caller's user id. Each call is logged.
const PKEXEC = `
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
  int at = 1;
  if (at < argc && strcmp(argv[at], "--disable-internal-agent") == 0) at++;
  if (at >= argc) return 127;
  FILE* log = fopen("/tmp/pkexec.log", "a");
  if (log) {
    for (int i = at; i < argc; i++) fprintf(log, "%s%s", i > at ? " " : "", argv[i]);
    fputc('\\n', log);
    fclose(log);
  }
  char caller[16];
  snprintf(caller, sizeof caller, "%u", (unsigned)getuid());
  if (setgid(0) != 0 || setuid(0) != 0) return 126;
  clearenv();
  setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  setenv("PKEXEC_UID", caller, 1);
  execv(argv[at], argv + at);
  return 127;
}
`;

function run(command, args, options = {}) {
  const ran = spawnSync(command, args, { encoding: 'utf8', ...options });
  assert.equal(ran.status, 0, `${command} ${args.join(' ')}: ${ran.stderr}`);
  return ran.stdout;
}

function installPkexec() {
  const source = join(mkdtempSync('/tmp/pkexec-'), 'pkexec.c');
  writeFileSync(source, PKEXEC);
  run('cc', ['-o', '/usr/bin/pkexec', source]);
  run('chmod', ['4755', '/usr/bin/pkexec']);
}

function addUser() {
  if (!readFileSync('/etc/passwd', 'utf8').includes(`:${USER}:`)) {
    writeFileSync('/etc/passwd', readFileSync('/etc/passwd', 'utf8') + `builder:x:${USER}:${USER}::/tmp:/bin/sh\n`);
    writeFileSync('/etc/group', readFileSync('/etc/group', 'utf8') + `builder:x:${USER}:\n`);
  }
}

// The user's build folder: the program and its helper, owned by the user.
function userBuild() {
  const folder = mkdtempSync('/tmp/brelvane-build-');
  for (const name of ['brelvane', 'brelvane-helper']) {
    const from = name === 'brelvane' ? BIN : join(process.env.BRELVANE_HELPER_DIR, name);
    copyFileSync(from, join(folder, name));
  }
  run('chmod', ['0755', folder, join(folder, 'brelvane'), join(folder, 'brelvane-helper')]);
  run('chown', ['-R', `${USER}:${USER}`, folder]);
  return folder;
}

// The path and every folder above it belong to root and no one else may write them, both as
// named and where its links lead (a link's own mode means nothing; its owner and folder do); the
// user cannot open it for writing either.
function assertOnlyRootChanges(path) {
  for (const named of [path, realpathSync(path)]) {
    for (let at = named; ; at = dirname(at)) {
      const st = lstatSync(at);
      assert.equal(st.uid, 0, `${at} belongs to root`);
      if (!st.isSymbolicLink()) {
        assert.equal(st.mode & 0o022, 0, `${at} (mode ${(st.mode & 0o7777).toString(8)}) is writable by root alone`);
      }
      if (at === '/') break;
    }
  }
  const asUser = spawnSync('setpriv', [`--reuid=${USER}`, `--regid=${USER}`, '--clear-groups', 'test', '-w', path]);
  assert.notEqual(asUser.status, 0, `${path} is not writable by the user`);
}

// Every absolute path in the script: quoted ones and the bare tools.
function pathsIn(text) {
  const quoted = [...text.matchAll(/'(\/[^']*)'/g)].map((m) => m[1]);
  const bare = [...text.matchAll(/(?:^|[\s;(])(\/(?:usr\/)?s?bin\/[\w.-]+)/gm)].map((m) => m[1]);
  return [...new Set([...quoted, ...bare])];
}

const pkexecCalls = () => (read('/tmp/pkexec.log') ?? '').toString().split('\n').filter(Boolean);

test('a normal user’s own copy: root runs only root’s files, and turning off leaves none', async () => {
  writeFileSync('/etc/resolv.conf', ORIGINAL);
  // The user may bind port 53 in this network namespace, as after the port-53 step.
  writeFileSync('/proc/sys/net/ipv4/ip_unprivileged_port_start', '53');
  addUser();
  installPkexec();
  // This test reads the files the net is made of and runs none of them.
  schedulerStandIn();
  const build = userBuild();
  const home = makeHome(['--welcomed', '--protection-off'], USER);
  const app = await startProgram(home, { bin: join(build, 'brelvane'), uid: USER });
  let quitDone = false;
  try {
    assert.ok(await eventually(async () => (await app.status()).listening), app.log.join('\n'));
    assert.equal((await app.status()).port, 53);

    await app.call('set_protection', { enabled: true });
    assert.equal((await app.status()).protection.active, true, app.log.join('\n'));
    assert.match(readFileSync('/etc/resolv.conf', 'utf8'), /^nameserver 127\.0\.0\.1$/m);
    // Values only went to the helper: no script, no file content.
    const install = pkexecCalls().find((line) => line.includes(' safety-net safety-net-install '));
    assert.equal(install, `${join(build, 'brelvane-helper')} safety-net safety-net-install 53 ${join(build, 'brelvane')} ${USER} resolv.conf 1 192.0.2.53,192.0.2.54`);

    // Rule changes in the middle of protection: the file points here throughout, and the nudge
    // after each change, which this user may not write the file for, neither asks for approval nor
    // logs a failure.
    const beforeChanges = pkexecCalls().length;
    const { changes, reads, strays } = await sampleDuringRuleChanges(app);
    assert.ok(reads >= 20 * changes, `only ${reads} reads of the file in ${changes} changes`);
    assert.equal(strays.length, 0, `${strays.length} of ${reads} reads did not point here, as:\n${strays[0]}`);
    assert.deepEqual(pkexecCalls().slice(beforeChanges), []);
    assert.deepEqual(app.log.filter((line) => line.includes('could not refresh remembered lookups')), []);

    // What root runs: the cron file, the script it names, and everything the script names.
    const cron = readFileSync(CRON, 'utf8');
    assert.match(cron, /^\* \* \* \* \* root \/bin\/sh '\/var\/lib\/brelvane\/rescue\.sh'/m);
    const script = readFileSync(NET, 'utf8');
    const named = [...pathsIn(cron), ...pathsIn(script)];
    assert.ok(named.includes('/var/lib/brelvane/brelvane-helper'), script);
    for (const path of named) {
      if (path === join(build, 'brelvane')) {
        // The user's program is only looked for, never run: the net ends once it is gone.
        assert.ok(script.includes(`[ ! -e '${path}' ]`), script);
        assert.equal(script.split(path).length, 2, script);
        continue;
      }
      if (!existsSync(path)) {
        assert.ok(ROOT_FILES.includes(path) || path.startsWith('/etc/systemd/'), `${path} is named but missing`);
        continue;
      }
      assertOnlyRootChanges(path);
    }
    assert.ok(!script.includes(join(build, 'brelvane-helper')), 'the user’s helper is not named');
    for (const path of [NET, '/var/lib/brelvane/brelvane-helper', CRON, '/var/lib/brelvane/resolv.conf.orig']) {
      assertOnlyRootChanges(path);
    }

    // A DHCP client rewrites the file; root's net (run here directly rather than waiting for
    // cron) points it here again while Brelvane answers, keeping the lease's other lines.
    writeFileSync('/etc/resolv.conf.new', LEASE);
    renameSync('/etc/resolv.conf.new', '/etc/resolv.conf');
    run('/bin/sh', [NET]);
    assert.equal(readFileSync('/etc/resolv.conf', 'utf8'), '# A new lease, written by a DHCP client.\nnameserver 127.0.0.1\nsearch lease.test\n');

    // Off: one approval puts the lease back and removes the net; no root file is left.
    const before = pkexecCalls().length;
    await app.call('set_protection', { enabled: false });
    const status = await app.status();
    assert.equal(status.protection.active, false, app.log.join('\n'));
    assert.equal(status.protection.error, null);
    assert.equal(readFileSync('/etc/resolv.conf', 'utf8'), LEASE);
    assert.deepEqual(pkexecCalls().slice(before), [`${join(build, 'brelvane-helper')} dns safety-net-remove resolv-conf-restore 192.0.2.53,192.0.2.54`]);
    for (const path of ROOT_FILES) assert.equal(existsSync(path), false, `${path} is gone`);

    // On again, then a quit with the wish on: the settings come back, the net stays for the
    // next start.
    await app.call('set_protection', { enabled: true });
    assert.equal((await app.status()).protection.active, true, app.log.join('\n'));
    assert.ok(existsSync(NET) && existsSync(CRON));
    assert.equal((await app.quit()).code, 0, app.log.join('\n'));
    quitDone = true;
    assert.equal(readFileSync('/etc/resolv.conf', 'utf8'), LEASE);
    assert.ok(existsSync(NET) && existsSync(CRON), 'the net stays while the wish is on');
    assert.equal(existsSync('/var/lib/brelvane/resolv.conf.orig'), false);
  } finally {
    if (!quitDone && app.ended() === null) app.child.kill('SIGKILL');
  }
});
