// The installed program, as a user gets it: `cmake --install` and the Debian package that cpack
// makes from the same build, each installed into the namespace's overlay over /usr. The installed
// copy, started as a normal user on its own X server and session bus, shows its window (so it found
// its window module in the libexec folder), the desktop finds its launcher and icon, the polkit
// policy names the installed helper, and removing the package leaves none of its files behind.
// The command line only prints or refuses before anything starts; the package keeps an
// administrator's port-53 approval across a reinstall, is safe to remove while its program
// protects, and where no administrator prompt can be shown the status names the command to run.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { endSession, eventually, makeHome, schedulerStandIn, spawnSession, startPkexecStandIn, startProgram, startX } from './system.mjs';

const NOBODY = 65534;
const BUILD = process.env.BRELVANE_BUILD_DIR;
const PREFIX = process.env.BRELVANE_INSTALL_PREFIX;
const CMAKE = process.env.CMAKE_COMMAND;
const CPACK = process.env.CPACK_COMMAND;
const WINDOW_SHOWN = process.env.WINDOW_SHOWN;
if (!BUILD || !PREFIX || !CMAKE || !CPACK || !WINDOW_SHOWN) {
  throw new Error('BRELVANE_BUILD_DIR, BRELVANE_INSTALL_PREFIX, CMAKE_COMMAND, CPACK_COMMAND and WINDOW_SHOWN must be set');
}
const APP_ID = 'app.brelvane.desktop';
const ORIGINAL = 'nameserver 192.0.2.53\nsearch example.test\n';
const GRANT_RECORD = '/var/lib/brelvane/port-53-granted';
const USER_PATH = '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin';
const asUser = ['--reuid', String(NOBODY), '--regid', String(NOBODY), '--clear-groups', '--inh-caps=-all'];

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  assert.equal(result.status, 0, `${command} ${args.join(' ')}:\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

// Runs a command the program printed for an administrator ("sudo …") as one would. sudo is not
// installed in the namespace, so this does what it does: the command as root (this test runs as
// root), in a fresh environment that names the administrator who ran it (SUDO_UID, SUDO_GID,
// SUDO_USER) and carries nothing of the caller's (sudo's env_reset; no PKEXEC_UID).
const ADMIN = 1002;
function asAdministrator(command) {
  assert.match(command, /^sudo /);
  const words = command.slice('sudo '.length);
  const env = {
    PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
    HOME: '/root', LOGNAME: 'root', USER: 'root', SHELL: '/bin/sh', TERM: 'dumb',
    SUDO_UID: String(ADMIN), SUDO_GID: String(ADMIN), SUDO_USER: 'admin', SUDO_COMMAND: words,
  };
  return run('sh', ['-c', words], { env });
}

// The files an install puts under the prefix, and the one polkit reads from its fixed folder.
function layout(prefix) {
  const share = join(prefix, 'share');
  return {
    program: join(prefix, 'bin/brelvane'),
    module: join(prefix, 'libexec/brelvane/brelvane-kit-gtk.so'),
    helper: join(prefix, 'libexec/brelvane/brelvane-helper'),
    launcher53: join(prefix, 'libexec/brelvane/brelvane-port53'),
    copyright: join(share, 'doc/brelvane/copyright'),
    changelog: join(share, 'doc/brelvane/changelog.gz'),
    manual: join(share, 'man/man1/brelvane.1.gz'),
    policy: '/usr/share/polkit-1/actions/app.brelvane.policy',
    launcher: join(share, 'applications', `${APP_ID}.desktop`),
    metainfo: join(share, 'metainfo', `${APP_ID}.metainfo.xml`),
    icons: [
      ...['32x32', '48x48', '64x64', '128x128', '256x256'].map((size) =>
        join(share, 'icons/hicolor', size, 'apps', `${APP_ID}.png`),
      ),
      join(share, 'icons/hicolor/scalable/apps', `${APP_ID}.svg`),
    ],
  };
}

// Everything a user's desktop relies on, in place and naming each other.
function checkLayout(files) {
  for (const file of [files.program, files.module, files.helper, files.policy, files.launcher, files.metainfo, files.copyright, files.changelog, files.manual, ...files.icons]) {
    assert.ok(existsSync(file), `${file} is installed`);
  }
  for (const program of [files.program, files.helper]) {
    assert.ok(statSync(program).mode & 0o111, `${program} is executable`);
  }
  const entry = readFileSync(files.launcher, 'utf8');
  assert.match(entry, /^Name=Brelvane$/m);
  assert.match(entry, new RegExp(`^Exec=${files.program}$`, 'm'));
  assert.match(entry, new RegExp(`^Icon=${APP_ID.replaceAll('.', '\\.')}$`, 'm'));
  assert.match(entry, /^Categories=.*Network;/m);
  assert.match(entry, new RegExp(`^TryExec=${files.program}$`, 'm'));
  assert.match(readFileSync(files.metainfo, 'utf8'), /<release version="[0-9.]+" date="\d{4}-\d{2}-\d{2}"\/>/);
  run('desktop-file-validate', [files.launcher]);
  run('appstreamcli', ['validate', '--no-net', files.metainfo]);
  const policy = readFileSync(files.policy, 'utf8');
  assert.ok(policy.includes(`<annotate key="org.freedesktop.policykit.exec.path">${files.helper}</annotate>`), policy);
}

// Starts the installed program as a normal user on that display with a session bus of its own,
// waits until its window is shown, then quits it with a second launch as the user would.
async function showsItsWindow(program, display) {
  const home = makeHome(['--welcomed', '--protection-off'], NOBODY);
  const env = {
    PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
    LANG: 'C.UTF-8',
    HOME: home.home,
    XDG_CONFIG_HOME: home.config,
    XDG_RUNTIME_DIR: home.runtime,
    DISPLAY: display,
    BRELVANE_KIT: 'gtk',
    BRELVANE_PAGE_PORT: '0',
  };
  const child = spawnSession('setpriv', [...asUser, 'dbus-run-session', '--', program], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const log = [];
  child.stdout.on('data', (chunk) => log.push(String(chunk)));
  child.stderr.on('data', (chunk) => log.push(String(chunk)));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  let code;
  let outlived;
  try {
    // Asked without blocking, so the program's log keeps being read meanwhile.
    const shown = await new Promise((resolve) => {
      const check = spawn(WINDOW_SHOWN, ['Brelvane', '60'], { env: { DISPLAY: display }, stdio: ['ignore', 'ignore', 'pipe'] });
      let stderr = '';
      check.stderr.on('data', (chunk) => (stderr += chunk));
      check.on('error', (error) => resolve({ status: null, stderr: String(error) }));
      check.on('exit', (status) => resolve({ status, stderr }));
    });
    assert.equal(shown.status, 0, `${shown.stderr}\nprogram log:\n${log.join('')}`);
    assert.doesNotMatch(log.join(''), /no window/, 'the window module was found');
    // Only printing: the running copy is told nothing and keeps running.
    const version = spawnSync('setpriv', [...asUser, program, '--version'], { env, encoding: 'utf8', timeout: 20000 });
    assert.equal(version.status, 0, version.stderr);
    assert.match(version.stdout, /^brelvane \d+\.\d+\.\d+\nCopyright /);
    const help = spawnSync('setpriv', [...asUser, program, '--help'], { env, encoding: 'utf8', timeout: 20000 });
    assert.equal(help.status, 0, help.stderr);
    const running = await Promise.race([exited.then(() => false), new Promise((resolve) => setTimeout(() => resolve(true), 1000))]);
    assert.ok(running, `--version and --help leave the running copy alone:\n${log.join('')}`);
  } finally {
    spawnSync('setpriv', [...asUser, program, '--quit'], { env, timeout: 30000 });
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve('running'), 20000)));
    code = await Promise.race([exited, late]);
    clearTimeout(timer);
    // The program's first process ending is not the end of the copy: its WebKit processes end
    // after it, the network process finishing its disk cache in the home meanwhile.
    outlived = await endSession(child.pid, code === 'running' ? 0 : 20000);
    rmSync(home.root, { recursive: true, force: true });
  }
  assert.equal(code, 0, `brelvane --quit ends it:\n${log.join('')}`);
  assert.deepEqual(outlived, [], 'nothing of the copy runs on long after it ended');
}

// The files and folders under a folder, as paths relative to it.
function tree(folder) {
  return readdirSync(folder, { recursive: true }).map(String).sort();
}

// From a fresh data folder, as a normal user: --help and --version print and end with 0; an
// unknown option, a stray argument and ports that are no ports are refused by name with 2. None
// of them starts anything: nothing listens and nothing is written.
function onlyPrintsOrRefuses(program) {
  const root = mkdtempSync('/tmp/brelvane-cli-');
  const home = join(root, 'home');
  const runtime = join(root, 'run');
  mkdirSync(home, { mode: 0o700 });
  mkdirSync(runtime, { mode: 0o700 });
  spawnSync('chown', ['-R', `${NOBODY}:${NOBODY}`, root]);
  const env = { PATH: USER_PATH, LANG: 'C.UTF-8', HOME: home, XDG_RUNTIME_DIR: runtime, BRELVANE_KIT: 'web' };
  const badPort = (name, value) => ({ args: [], env: { [name]: value }, status: 2, err: `${name} is “${value}”, which is not a port` });
  const cases = [
    // Linux words, no update to install in a build without an update address, and where to report.
    { args: ['--help'], status: 0, out: /^Usage: brelvane .*\n[^]*--version[^]*BRELVANE_PORT[^]*BRELVANE_UI_PORT[^]*\nReport problems to: \S+@\S+\n$/, notOut: /menu-bar|--install-update/ },
    { args: ['-h'], status: 0, out: /^Usage: brelvane [^]*the tray icon/ },
    { args: ['--version'], status: 0, out: /^brelvane \d+\.\d+\.\d+\nCopyright \(C\) \d{4} Brelvane\.[^]*\nLicense: / },
    { args: ['--frobnicate'], status: 2, err: 'unknown option “--frobnicate”' },
    { args: ['--quit', 'stray'], status: 2, err: 'unexpected argument “stray”' },
    { args: ['--', 'stray'], status: 2, err: 'unexpected argument “stray”' },
    // For a running copy only: with none, said so and nothing started.
    { args: ['--quit'], status: 1, err: 'Brelvane is not running' },
    { args: ['--quit', '--'], status: 1, err: 'Brelvane is not running' },
    { args: ['--install-update'], status: 2, err: '“--install-update” can’t be used: updates aren’t set up' },
    ...['abc', '70000', '-1', ' 5600', '0'].map((value) => badPort('BRELVANE_PORT', value)),
    ...['abc', '70000'].map((value) => badPort('BRELVANE_UI_PORT', value)),
    ...['65536', '-1', '53x', 'abc'].map((value) => badPort('BRELVANE_PAGE_PORT', value)),
  ];
  try {
    for (const c of cases) {
      const shown = `${JSON.stringify(c.env ?? {})} ${c.args.join(' ')}`;
      const ran = spawnSync('setpriv', [...asUser, program, ...c.args], { env: { ...env, ...c.env }, encoding: 'utf8', timeout: 20000 });
      assert.equal(ran.status, c.status, `${shown}: ended at once with ${c.status}\n${ran.stdout}${ran.stderr}`);
      if (c.out) assert.match(ran.stdout, c.out, shown);
      if (c.notOut) assert.doesNotMatch(ran.stdout, c.notOut, shown);
      if (c.err) {
        assert.ok(ran.stderr.startsWith(`brelvane: ${c.err}`), `${shown}: ${ran.stderr}`);
        assert.equal(ran.stdout, '', shown);
      }
      assert.deepEqual(tree(home), [], `${shown}: nothing written in the home folder`);
      assert.deepEqual(tree(runtime), [], `${shown}: nothing written in the runtime folder`);
      const listening = spawnSync('ss', ['-Hlntu'], { encoding: 'utf8' }).stdout.trim();
      assert.equal(listening, '', `${shown}: nothing listens`);
    }
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

// `man brelvane` shows the installed page, and the page names every option and variable that
// --help lists.
function manualMatchesHelp(program) {
  const help = run(program, ['--help']);
  const names = help
    .split('\n')
    .map((line) => /^ {2}(\S(?:\S| (?! ))*)/.exec(line))
    .filter(Boolean)
    .flatMap((match) => match[1].split(', '));
  assert.ok(names.includes('--quit') && names.includes('BRELVANE_PAGE_PORT'), names.join(' '));
  const page = run('man', ['-P', 'cat', 'brelvane'], { env: { ...process.env, MANWIDTH: '200', LANG: 'C.UTF-8' } })
    .replace(/.\x08/g, '') // overstriking, where the pager would make bold
    .replace(/[\u2010\u2011\u2212]/g, '-');
  assert.match(page, /^BRELVANE\(1\)/);
  for (const name of names) assert.ok(page.includes(name), `the manual page names ${name}:\n${page}`);
  for (const section of ['SYNOPSIS', 'OPTIONS', 'EXIT STATUS', 'ENVIRONMENT', 'FILES', 'page-token', 'journal']) {
    assert.ok(page.includes(section), `the manual page has ${section}`);
  }
}

test('cmake --install puts a program in place that opens its window, with its launcher', async () => {
  const x = await startX();
  try {
    run(CMAKE, ['--install', BUILD, '--prefix', PREFIX]);
    const files = layout(PREFIX);
    checkLayout(files);
    await showsItsWindow(files.program, x.display);
  } finally {
    x.stop();
    // Takes the install away again, so the package below starts from the bare overlay.
    const manifest = join(BUILD, 'install_manifest.txt');
    if (existsSync(manifest)) {
      for (const file of readFileSync(manifest, 'utf8').split('\n').filter(Boolean)) rmSync(file, { force: true });
    }
  }
});

// The package made from the build, once for the whole file.
let made = null;
function makePackage() {
  if (made) return made;
  const out = mkdtempSync('/tmp/brelvane-package-');
  run(CPACK, ['-G', 'DEB', '-B', out, '--config', join(BUILD, 'CPackConfig.cmake')]);
  made = run('sh', ['-c', `ls "${out}"/brelvane_*.deb`]).trim();
  return made;
}

const getcap = (path) => spawnSync('getcap', [path], { encoding: 'utf8' }).stdout.trim();

test('the Debian package installs the same program, names its dependencies and removes cleanly', async () => {
  const deb = makePackage();

  const depends = run('dpkg-deb', ['-f', deb, 'Depends']);
  for (const needed of ['libwebkit2gtk-4.1', 'libayatana-appindicator3', 'libcurl', 'libsqlite3', 'libsodium', 'libarchive', 'pkexec', 'libcap2-bin', 'procps']) {
    assert.ok(depends.includes(needed), `Depends names ${needed}: ${depends}`);
  }
  // Only files and links: the folders may be shared with other packages.
  const contents = run('dpkg-deb', ['-c', deb])
    .split('\n')
    .filter((line) => /^[-l]/.test(line))
    .map((line) => line.split(/\s+/)[5].replace(/^\./, ''));
  const files = layout(PREFIX);
  for (const file of [files.program, files.module, files.helper, files.policy, files.launcher, files.copyright, files.changelog, files.manual]) {
    assert.ok(contents.includes(file), `the package holds ${file}`);
  }
  const control = run('dpkg-deb', ['-I', deb]);
  assert.match(control, /\bpostinst\b/);
  assert.match(control, /\bpostrm\b/);

  const x = await startX();
  try {
    run('dpkg', ['-i', deb]);
    checkLayout(files);
    manualMatchesHelp(files.program);
    onlyPrintsOrRefuses(files.program);
    await showsItsWindow(files.program, x.display);
  } finally {
    x.stop();
    run('dpkg', ['-r', 'brelvane']);
  }
  assert.deepEqual(contents.filter((file) => existsSync(file)), [], 'no installed file is left');
});

// Debian's own checks of a package, at their strictest: errors and warnings fail, notes may stay.
// The package is made for the /usr prefix, as the deb preset makes it. This build names its own
// prefix in the launcher's Exec line, the one thing lintian then finds that the deb preset's
// package does not have; its unoptimised programs draw notes only.
test('lintian finds no error or warning in the package', () => {
  const out = mkdtempSync('/tmp/brelvane-lintian-');
  try {
    run(CPACK, ['-G', 'DEB', '-B', out, '--config', join(BUILD, 'CPackConfig.cmake'), '-D', 'CPACK_PACKAGING_INSTALL_PREFIX=/usr']);
    const deb = run('sh', ['-c', `ls "${out}"/brelvane_*.deb`]).trim();
    const ownPrefix = PREFIX === '/usr' ? [] : ['--suppress-tags', 'desktop-command-not-in-package'];
    const checked = spawnSync('lintian', ['-EvIL', '+pedantic', '--fail-on', 'error,warning', ...ownPrefix, deb], { encoding: 'utf8' });
    assert.equal(checked.status, 0, `${checked.stdout}\n${checked.stderr}`);
    assert.doesNotMatch(checked.stdout, /^[EW]: /m, checked.stdout);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

test('an approval of port 53 survives a reinstall, and purging forgets it', () => {
  const deb = makePackage();
  const files = layout(PREFIX);
  run('dpkg', ['-i', deb]);
  try {
    // What the administrator step runs as root.
    run(files.helper, ['dns', 'grant-port-53']);
    assert.match(getcap(files.launcher53), /cap_net_bind_service[=+]ep/);
    assert.ok(existsSync(GRANT_RECORD), 'the helper records the grant');
    run('dpkg', ['-i', deb]); // the same package again, as an upgrade replaces the files
    assert.match(getcap(files.launcher53), /cap_net_bind_service[=+]ep/, 'the reinstalled launcher keeps it');
    assert.equal(getcap(files.program), '', 'never on the program');
  } finally {
    run('dpkg', ['--purge', 'brelvane']);
  }
  assert.ok(!existsSync(files.launcher53), 'removing the package removes what it granted');
  assert.ok(!existsSync(GRANT_RECORD), 'purging forgets the approval');
});

test('where no administrator prompt can be shown the status names the command to run', async () => {
  const deb = makePackage();
  const files = layout(PREFIX);
  writeFileSync('/etc/resolv.conf', ORIGINAL);
  run('dpkg', ['-i', deb]);
  schedulerStandIn();
  const pkexec = await startPkexecStandIn([files.helper]);
  // polkit without an agent: pkexec's own words, on standard error only, and status 127.
  pkexec.answer = () => ({ status: 127, err: 'Error executing command as another user: No authentication agent found.\n' });
  let app = null;
  try {
    run(files.helper, ['dns', 'grant-port-53']); // port 53 approved before, so only the DNS step asks
    const home = makeHome(['--welcomed'], NOBODY); // protection wanted: the start applies it
    app = await startProgram(home, { bin: files.program, uid: NOBODY });
    const command = `sudo ${files.helper} dns resolv-conf-point`;
    const status = await eventually(async () => {
      const s = await app.status();
      return s.listening && !s.protection.busy && s.protection.error ? s : null;
    }, 20000);
    assert.ok(status, app.log.join('\n'));
    assert.equal(status.port, 53, app.log.join('\n'));
    assert.equal(status.protection.active, false);
    assert.equal(
      status.protection.error,
      `Brelvane needs permission to protect this computer, but nothing here can ask for an administrator’s password. Have an administrator run “${command}”, then choose Turn on protection again.`,
    );
    assert.equal(readFileSync('/etc/resolv.conf', 'utf8'), ORIGINAL);

    // Turning protection on asks again; once an administrator ran the command it takes effect.
    const asked = pkexec.requests.length;
    await app.call('set_protection', { enabled: true });
    assert.ok(pkexec.requests.length > asked, 'asked again');
    asAdministrator(command);
    await app.call('set_protection', { enabled: true });
    assert.equal((await app.status()).protection.active, true, app.log.join('\n'));
    // The system net could not be asked for either: the log names its command, which an
    // administrator (not the user) runs. The net protects the user whose Brelvane asked.
    const netLine = app.log.find((line) => / could not install the system safety net: sudo /.test(line));
    assert.ok(netLine, app.log.join('\n'));
    const netCommand = netLine.slice(netLine.indexOf('sudo '));
    assert.match(netCommand, new RegExp(` safety-net safety-net-install 53 ${files.program} ${NOBODY} resolv.conf `));
    asAdministrator(netCommand);
    const net = readFileSync('/var/lib/brelvane/rescue.sh', 'utf8');
    assert.ok(net.includes(` probe 53 ${NOBODY} >`), net);
    pkexec.answer = null;
    await app.call('set_protection', { enabled: false });
    assert.equal(readFileSync('/etc/resolv.conf', 'utf8'), ORIGINAL);
    await app.quit();
  } finally {
    pkexec.close();
    if (app && app.ended() === null) app.child.kill('SIGKILL');
    run('dpkg', ['--purge', 'brelvane']);
  }
});

test('removing the package while its program protects, then Ctrl-C, puts resolv.conf back', async () => {
  const deb = makePackage();
  const files = layout(PREFIX);
  writeFileSync('/etc/resolv.conf', ORIGINAL);
  run('dpkg', ['-i', deb]);
  schedulerStandIn();
  let app = null;
  let removal = null;
  try {
    // Started as root through pkexec, as a user may: it inherited PKEXEC_UID, which must not
    // make root's own net the user's.
    app = await startProgram(makeHome(['--welcomed']), { bin: files.program, env: { PKEXEC_UID: String(NOBODY) } });
    const status = await eventually(async () => {
      const s = await app.status();
      return s.listening && !s.protection.busy && s.protection.active ? s : null;
    }, 20000);
    assert.ok(status, app.log.join('\n'));
    assert.match(readFileSync('/etc/resolv.conf', 'utf8'), /^nameserver 127\.0\.0\.1$/m);
    const net = readFileSync('/var/lib/brelvane/rescue.sh', 'utf8');
    assert.ok(net.includes(' probe 53 0 >'), net);
  } finally {
    removal = spawnSync('dpkg', ['-r', 'brelvane'], { encoding: 'utf8' });
  }
  assert.equal(removal.status, 0, removal.stderr);
  // The brelvane command went with the package: the removal says how to quit the running copy.
  assert.match(removal.stderr, /Brelvane is still running/);
  assert.ok(!existsSync(files.program) && !existsSync(files.helper), 'the package is gone');
  app.child.kill('SIGINT');
  const ended = await app.exited;
  const log = app.log.join('\n');
  assert.equal(ended.code, 0, log);
  assert.equal(readFileSync('/etc/resolv.conf', 'utf8'), ORIGINAL, log);
  assert.doesNotMatch(log, /\/bin\/brelvane-helper/, 'never the helper worked out from the removed program');
});
