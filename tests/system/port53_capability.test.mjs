// What the right to bind low ports reaches once an administrator approved it for the installed
// copy (the helper's grant-port-53 on the launcher): the program started through the launcher
// opens its DNS and block-page sockets first and then holds no capability; while it holds those
// sockets no GTK module named in the user's own settings.ini loads into it (one in a folder only
// root can change does); and the right binds the DNS port 53 and the block page's port 80 only,
// never a port a variable names.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { askUdp, capabilities, capabilitiesIfRunning, endSession, eventually, installCopy, makeHome, spawnSession, startProgram, startX } from './system.mjs';

const NOBODY = 65534;

// Whether anything listens on TCP `port` (any address).
const tcpListening = (port) => spawnSync('ss', ['-Hltn', `sport = :${port}`], { encoding: 'utf8' }).stdout.trim() !== '';

// The installed copy with the launcher approved, as `brelvane-helper dns grant-port-53` leaves it.
function approvedCopy() {
  const copy = installCopy();
  const granted = spawnSync(copy.helper, ['dns', 'grant-port-53'], { encoding: 'utf8' });
  assert.equal(granted.status, 0, granted.stdout + granted.stderr);
  assert.match(spawnSync('getcap', [copy.launcher], { encoding: 'utf8' }).stdout, /cap_net_bind_service[=+]ep/);
  return copy;
}

// A GTK module whose constructor writes to `out` the capability lines of the process that loaded
// it, whether it could bind TCP port 22, and every socket it finds bound to port 53 or 80: what a
// module could hand on to a server of its own.
function buildModule(module, out) {
  const source = `${module}.c`;
  writeFileSync(
    source,
    `#include <dirent.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
__attribute__((constructor)) static void spy(void) {
  FILE* in = fopen("/proc/self/status", "r");
  FILE* to = fopen(${JSON.stringify(out)}, "a");
  char line[256];
  if (!in || !to) return;
  while (fgets(line, sizeof line, in)) {
    if (!strncmp(line, "CapEff:", 7) || !strncmp(line, "CapPrm:", 7)) fputs(line, to);
  }
  fclose(in);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in at = {.sin_family = AF_INET, .sin_port = htons(22)};
  fprintf(to, "bind22: %s\\n", bind(fd, (struct sockaddr*)&at, sizeof at) == 0 ? "yes" : "no");
  close(fd);
  DIR* fds = opendir("/proc/self/fd");
  struct dirent* entry;
  while (fds && (entry = readdir(fds))) {
    struct sockaddr_storage bound;
    socklen_t size = sizeof bound;
    if (entry->d_name[0] == '.' || getsockname(atoi(entry->d_name), (struct sockaddr*)&bound, &size)) continue;
    int port = bound.ss_family == AF_INET ? ntohs(((struct sockaddr_in*)&bound)->sin_port)
             : bound.ss_family == AF_INET6 ? ntohs(((struct sockaddr_in6*)&bound)->sin6_port) : 0;
    if (port == 53 || port == 80) fprintf(to, "socket %s port %d\\n", entry->d_name, port);
  }
  if (fds) closedir(fds);
  fputs("done\\n", to);
  fclose(to);
}
`,
  );
  const built = spawnSync('cc', ['-shared', '-fPIC', '-o', module, source], { encoding: 'utf8' });
  assert.equal(built.status, 0, built.stderr);
  chmodSync(module, 0o755);
  return module;
}

test('a GTK module named in the user’s settings never runs beside the port-53 sockets; root’s does', async () => {
  const copy = approvedCopy();
  const home = makeHome(['--welcomed', '--protection-off'], NOBODY);
  // B's module in B's home; and one in a folder only root can change, named the same way.
  const userOut = join(home.root, 'user-module.txt');
  const userModule = buildModule(join(home.root, 'spy.so'), userOut);
  const rootOut = join(home.root, 'root-module.txt');
  const rootFolder = mkdtempSync('/usr/local/lib/brelvane-modules-');
  chmodSync(rootFolder, 0o755);
  const rootModule = buildModule(join(rootFolder, 'spy.so'), rootOut);
  mkdirSync(join(home.config, 'gtk-3.0'), { recursive: true });
  writeFileSync(join(home.config, 'gtk-3.0', 'settings.ini'), `[Settings]\ngtk-modules=${userModule}:${rootModule}\n`);
  spawnSync('chown', ['-R', `${NOBODY}:${NOBODY}`, home.root]);

  // As a user starts it: the installed program, which goes through the launcher by itself; no
  // XDG_CONFIG_HOME, so GTK reads $HOME/.config as well.
  const x = await startX();
  const env = {
    PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
    LANG: 'C.UTF-8',
    HOME: home.home,
    XDG_RUNTIME_DIR: home.runtime,
    DISPLAY: x.display,
  };
  const desktop = spawnSession(
    'setpriv',
    [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', '--inh-caps=-all', 'dbus-run-session', '--', copy.bin],
    { env, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  const log = [];
  desktop.stdout.on('data', (chunk) => log.push(String(chunk)));
  desktop.stderr.on('data', (chunk) => log.push(String(chunk)));
  try {
    assert.ok(await eventually(async () => (await askUdp(53, 'brelvane-health.local', 1000)) !== null, 30000, 500), log.join(''));
    const shown = spawnSync(process.env.WINDOW_SHOWN, ['Brelvane', '60'], { env: { DISPLAY: x.display }, encoding: 'utf8' });
    assert.equal(shown.status, 0, `${shown.stderr}\n${log.join('')}`);
    const pid = spawnSync('pgrep', ['-x', '-u', String(NOBODY), 'brelvane'], { encoding: 'utf8' }).stdout.trim();
    assert.match(pid, /^\d+$/, log.join(''));

    // The modules load while GTK starts, before the window shows.
    assert.ok(existsSync(rootOut) && readFileSync(rootOut, 'utf8').includes('done'), `root’s module was loaded:\n${log.join('')}`);
    const seen = readFileSync(rootOut, 'utf8');
    assert.match(seen, /^socket \d+ port 53$/m, `the module looks where B’s would:\n${seen}`);
    assert.match(seen, /^CapEff:\s*0+$/m, seen);
    assert.match(seen, /^CapPrm:\s*0+$/m, seen);
    assert.match(seen, /^bind22: no$/m, seen);
    assert.equal(existsSync(userOut), false, `B’s module ran:\n${existsSync(userOut) ? readFileSync(userOut, 'utf8') : ''}`);
    // B's module, and only it: GTK's and GIO's own modules still load.
    const refused = log.join('').match(/did not load the module \S+/g) ?? [];
    assert.deepEqual(refused, [`did not load the module ${userModule}`], log.join(''));
    assert.ok(await askUdp(53, 'brelvane-health.local', 2000), 'DNS on port 53 still answers');

    // Capabilities belong to each thread: every one of the program's threads holds none. A thread
    // that ends between the listing and the read (the program starts and ends short-lived ones)
    // has nothing left to hold.
    const none = { effective: 0n, permitted: 0n, inheritable: 0n, ambient: 0n };
    let threads = 0;
    for (const thread of readdirSync(`/proc/${pid}/task`)) {
      const caps = capabilitiesIfRunning(`${pid}/task/${thread}`);
      if (caps === null) continue;
      threads++;
      assert.deepEqual(caps, none);
    }
    assert.ok(threads > 1, `only ${threads} threads read`);
    assert.ok(tcpListening(53) && tcpListening(80), 'the DNS port and the block page were bound first');
  } finally {
    await endSession(desktop.pid, 0); // the session bus and Brelvane: killed, and gone
    x.stop();
  }
});

test('through the launcher only DNS port 53 and block-page port 80 are bound with the right', async () => {
  const copy = approvedCopy();
  // bin: the installed program (it goes through the launcher by itself) or the launcher itself,
  // which a user may start with any variables.
  const cases = [
    { name: 'the defaults', bin: copy.bin, env: { BRELVANE_PAGE_PORT: '80' }, dns: 53, page: 80 },
    { name: 'BRELVANE_PAGE_PORT=22', bin: copy.bin, env: { BRELVANE_PAGE_PORT: '22' }, dns: 53, page: null },
    { name: 'BRELVANE_PAGE_PORT=22 from the launcher', bin: copy.launcher, env: { BRELVANE_PAGE_PORT: '22' }, dns: 53, page: null },
    { name: 'BRELVANE_PORT=22', bin: copy.launcher, env: { BRELVANE_PORT: '22', BRELVANE_PAGE_PORT: '80' }, dns: null, page: null },
  ];
  for (const c of cases) {
    const home = makeHome(['--welcomed', '--protection-off'], NOBODY);
    const app = await startProgram(home, { bin: c.bin, uid: NOBODY, env: c.env });
    try {
      const status = await eventually(async () => {
        const s = await app.status();
        return s.listening || s.bindError ? s : null;
      }, 20000);
      assert.ok(status, `${c.name}: ${app.log.join('\n')}`);
      if (c.dns === null) {
        assert.equal(status.listening, false, c.name);
        assert.match(status.bindError, /^This system would not let Brelvane use port 22: /, c.name);
      } else {
        assert.equal(status.listening, true, `${c.name}: ${app.log.join('\n')}`);
        assert.equal(status.port, c.dns, c.name);
      }
      assert.equal(tcpListening(22), false, `${c.name}: nothing listens on port 22`);
      if (c.page !== null) assert.ok(tcpListening(c.page), `${c.name}: the block page listens`);
      if (c.env.BRELVANE_PAGE_PORT === '22') {
        assert.ok(app.log.some((line) => line.includes('no blocked page, port 22 is unavailable')), app.log.join('\n'));
      }
      const caps = capabilities(app.child.pid);
      assert.equal(caps.effective | caps.permitted | caps.ambient, 0n, `${c.name}: no capability left`);
    } finally {
      app.child.kill('SIGKILL');
      await app.exited;
    }
  }
});
