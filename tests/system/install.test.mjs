// The installed program, as a user gets it: `cmake --install` and the Debian package that cpack
// makes from the same build, each installed into the namespace's overlay over /usr. The installed
// copy, started as a normal user on its own X server and session bus, shows its window (so it found
// its window module in the libexec folder), the desktop finds its launcher and icon, the polkit
// policy names the installed helper, and removing the package leaves none of its files behind.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { eventually, makeHome } from './system.mjs';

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

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  assert.equal(result.status, 0, `${command} ${args.join(' ')}:\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

// The files an install puts under the prefix, and the one polkit reads from its fixed folder.
function layout(prefix) {
  const share = join(prefix, 'share');
  return {
    program: join(prefix, 'bin/brelvane'),
    module: join(prefix, 'libexec/brelvane/brelvane-kit-gtk.so'),
    helper: join(prefix, 'libexec/brelvane/brelvane-helper'),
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
  for (const file of [files.program, files.module, files.helper, files.policy, files.launcher, files.metainfo, ...files.icons]) {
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
  run('desktop-file-validate', [files.launcher]);
  run('appstreamcli', ['validate', '--no-net', files.metainfo]);
  const policy = readFileSync(files.policy, 'utf8');
  assert.ok(policy.includes(`<annotate key="org.freedesktop.policykit.exec.path">${files.helper}</annotate>`), policy);
}

// An X server of the test's own that any local user may use, as a user's desktop session has.
async function startX() {
  const server = spawn('Xvfb', ['-displayfd', '1', '-ac', '-nolisten', 'tcp', '-screen', '0', '1280x1024x24'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let out = '';
  server.stdout.on('data', (chunk) => (out += chunk));
  const display = await eventually(() => /^\d+\n/.test(out) && `:${out.trim()}`, 10000);
  assert.ok(display, 'Xvfb started');
  return { display, stop: () => server.kill('SIGTERM') };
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
  const asUser = ['--reuid', String(NOBODY), '--regid', String(NOBODY), '--clear-groups', '--inh-caps=-all'];
  const child = spawn('setpriv', [...asUser, 'dbus-run-session', '--', program], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const log = [];
  child.stdout.on('data', (chunk) => log.push(String(chunk)));
  child.stderr.on('data', (chunk) => log.push(String(chunk)));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  let code;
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
  } finally {
    spawnSync('setpriv', [...asUser, program, '--quit'], { env, timeout: 30000 });
    let timer;
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve('running'), 20000)));
    code = await Promise.race([exited, late]);
    clearTimeout(timer);
    if (code === 'running') child.kill('SIGKILL');
    rmSync(home.root, { recursive: true, force: true });
  }
  assert.equal(code, 0, `brelvane --quit ends it:\n${log.join('')}`);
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

test('the Debian package installs the same program, names its dependencies and removes cleanly', async () => {
  const out = mkdtempSync('/tmp/brelvane-package-');
  run(CPACK, ['-G', 'DEB', '-B', out, '--config', join(BUILD, 'CPackConfig.cmake')]);
  const deb = run('sh', ['-c', `ls "${out}"/brelvane_*.deb`]).trim();

  const depends = run('dpkg-deb', ['-f', deb, 'Depends']);
  for (const needed of ['libwebkit2gtk-4.1', 'libayatana-appindicator3', 'libcurl', 'libsqlite3', 'libsodium', 'libarchive', 'pkexec', 'libcap2-bin']) {
    assert.ok(depends.includes(needed), `Depends names ${needed}: ${depends}`);
  }
  // Only files and links: the folders may be shared with other packages.
  const contents = run('dpkg-deb', ['-c', deb])
    .split('\n')
    .filter((line) => /^[-l]/.test(line))
    .map((line) => line.split(/\s+/)[5].replace(/^\./, ''));
  const files = layout(PREFIX);
  for (const file of [files.program, files.module, files.helper, files.policy, files.launcher]) {
    assert.ok(contents.includes(file), `the package holds ${file}`);
  }

  const x = await startX();
  try {
    run('dpkg', ['-i', deb]);
    checkLayout(files);
    await showsItsWindow(files.program, x.display);
  } finally {
    x.stop();
    run('dpkg', ['-r', 'brelvane']);
  }
  assert.deepEqual(contents.filter((file) => existsSync(file)), [], 'no installed file is left');
});
