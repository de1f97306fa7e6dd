// Two normal users of one computer on a plain resolv.conf. User A protects the computer (its
// Brelvane on port 53, the approvals through a pkexec stand-in that names A as the caller); user
// B has no approval. B's loopback request to A's block page may ask but never unblock, while A's
// own can. Once A's Brelvane is killed and a responder of B's answers on port 53, one run of
// root's net puts the original settings back instead of keeping the computer's DNS on B's
// server. A process of B's named brelvane and a /tmp/brelvane-<A's uid> made by B first do not
// stop A's own net from starting A's Brelvane again.
//
// The namespace lets every user bind ports from 0 up (ip_unprivileged_port_start, a setting of
// the network namespace alone): what the port-53 launcher gives A, and what B would get through
// the launcher too.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { BIN, askUdp, eventually, makeHome, schedulerStandIn, startPkexecStandIn, startProgram } from './system.mjs';

const A = 4001;
const B = 4002;
const PAGE_PORT = 8080;
const ORIGINAL = 'nameserver 192.0.2.53\nsearch example.test\n';
const HELPER = join(process.env.BRELVANE_HELPER_DIR, 'brelvane-helper');
const ROOT_NET = '/var/lib/brelvane/rescue.sh';
const PATH = '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin';

// Runs a command as the user, without any capability.
const asUser = (uid, command, args = []) => [
  'setpriv',
  [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', '--inh-caps=-all', command, ...args],
];
const runAs = (uid, command, args, options = {}) => {
  const [tool, toolArgs] = asUser(uid, command, args);
  return spawnSync(tool, toolArgs, { encoding: 'utf8', timeout: 60000, ...options });
};
const started = [];
const startAs = (uid, command, args) => {
  const [tool, toolArgs] = asUser(uid, command, args);
  const child = spawn(tool, toolArgs, { stdio: 'ignore' });
  started.push(child);
  return child;
};
after(() => {
  for (const child of started) child.kill('SIGKILL');
});

const pointsHere = () => /^nameserver 127\.0\.0\.1$/m.test(readFileSync('/etc/resolv.conf', 'utf8'));
const pidsOf = (uid) =>
  (spawnSync('pgrep', ['-u', String(uid), '-x', 'brelvane'], { encoding: 'utf8' }).stdout ?? '').split('\n').filter(Boolean);

// One request to A's block page for blocked.test, as a user's program sends it: the status line's
// code and the body.
const PAGE_CLIENT =
  'import http.client, sys\n' +
  'c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)\n' +
  'headers = {"Host": "blocked.test", "Accept": "text/html"}\n' +
  'if sys.argv[2] == "POST": headers["Content-Type"] = "application/x-www-form-urlencoded"\n' +
  'c.request(sys.argv[2], sys.argv[3], body=(sys.argv[4] if len(sys.argv) > 4 else None), headers=headers)\n' +
  'r = c.getresponse()\n' +
  'print(r.status)\n' +
  'sys.stdout.write(r.read().decode())\n';
function pageRequest(uid, method, path, body) {
  const run = runAs(uid, 'python3', ['-c', PAGE_CLIENT, String(PAGE_PORT), method, path, ...(body ? [body] : [])]);
  const [status, ...rest] = run.stdout.split('\n');
  return { status: Number(status), body: rest.join('\n'), err: run.stderr };
}

// A DNS responder of B's on 127.0.0.1:53 that answers every query (with a name error).
const RESPONDER =
  'import socket\n' +
  's = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n' +
  's.bind(("127.0.0.1", 53))\n' +
  'while True:\n' +
  '  d, a = s.recvfrom(512)\n' +
  '  if len(d) >= 12: s.sendto(d[:2] + b"\\x81\\x83" + d[4:6] + b"\\0" * 6 + d[12:], a)\n';

test('another user of the computer can neither unblock, nor keep the DNS, nor stop a relaunch', async () => {
  writeFileSync('/proc/sys/net/ipv4/ip_unprivileged_port_start', '0\n');
  writeFileSync('/etc/resolv.conf', ORIGINAL);
  schedulerStandIn(); // root's net is run by hand below
  const pkexec = await startPkexecStandIn([HELPER]);
  const home = makeHome(['--welcomed'], A); // protection wanted: the start applies it
  let app = null;
  try {
    app = await startProgram(home, { uid: A, env: { BRELVANE_PAGE_PORT: String(PAGE_PORT) } });
    const status = await eventually(async () => {
      const s = await app.status();
      return s.listening && !s.protection.busy && s.protection.active ? s : null;
    }, 20000);
    assert.ok(status, app.log.join('\n'));
    assert.equal(status.port, 53);
    assert.ok(pointsHere());
    assert.match(readFileSync(ROOT_NET, 'utf8'), new RegExp(`probe 53 ${A} `), 'the net knows whose Brelvane it protects');
    // A's own Brelvane answering: one run of root's net keeps the settings.
    assert.equal(spawnSync('sh', [ROOT_NET], { timeout: 60000 }).status, 0);
    assert.ok(pointsHere(), 'A\'s own server is healthy');

    // The block page: B's loopback request is another device's; A's own may unblock.
    await app.call('set_rule', { domain: 'blocked.test', kind: 'block' });
    const ownPage = pageRequest(A, 'GET', '/');
    assert.equal(ownPage.status, 200, ownPage.err);
    const token = ownPage.body.match(/token=([0-9a-f]{32})/)?.[1];
    assert.ok(token, `A's page carries the unblock token:\n${ownPage.body}`);
    const othersPage = pageRequest(B, 'GET', '/');
    assert.equal(othersPage.status, 200, othersPage.err);
    assert.match(othersPage.body, /Ask to unblock it/);
    assert.doesNotMatch(othersPage.body, new RegExp(token), 'no token on B\'s page');
    const othersUnblock = pageRequest(B, 'POST', '/__brelvane/unblock', `token=${token}`);
    assert.equal(othersUnblock.status, 403, othersUnblock.body);
    assert.equal(pageRequest(B, 'POST', '/__brelvane/request').status, 200, 'B may ask');
    const rules = JSON.stringify(await app.call('rules'));
    assert.doesNotMatch(rules, /blocked\.test[^}]*allow/, rules);
    const ownUnblock = pageRequest(A, 'POST', '/__brelvane/unblock', `token=${token}`);
    assert.equal(ownUnblock.status, 200, ownUnblock.body);

    // A's Brelvane dies; B's responder answers on port 53.
    app.child.kill('SIGKILL');
    await app.exited;
    const responder = startAs(B, 'python3', ['-c', RESPONDER]);
    assert.ok(await eventually(async () => (await askUdp(53, 'brelvane-health.local', 500)) !== null, 10000), 'B answers');
    assert.equal(spawnSync('sh', [ROOT_NET], { timeout: 60000 }).status, 0);
    assert.equal(readFileSync('/etc/resolv.conf', 'utf8'), ORIGINAL, 'root\'s net put the settings back');
    responder.kill('SIGKILL');

    // B's process named brelvane and B's /tmp/brelvane-<A> do not stop A's net (as cron runs it:
    // no runtime folder in the environment) from starting A's Brelvane again.
    const sleeper = join('/tmp', `b-${process.pid}`);
    mkdirSync(sleeper, { mode: 0o755 });
    copyFileSync('/bin/sleep', join(sleeper, 'brelvane'));
    spawnSync('chmod', ['0755', join(sleeper, 'brelvane')]);
    startAs(B, join(sleeper, 'brelvane'), ['600']);
    assert.ok(await eventually(() => pidsOf(B).length === 1), 'B\'s brelvane runs');
    assert.equal(runAs(B, 'mkdir', ['-m', '0777', `/tmp/brelvane-${A}`]).status, 0);
    const userNet = join(home.data, 'rescue.sh');
    assert.ok(existsSync(userNet), 'A\'s net is in place');
    const net = runAs(A, 'env', ['-i', `HOME=${home.home}`, `PATH=${PATH}`, 'LANG=C.UTF-8', 'sh', userNet]);
    assert.equal(net.status, 0, net.stderr);
    const relaunched = await eventually(async () => pidsOf(A).length === 1 && (await askUdp(53, 'brelvane-health.local', 500)) !== null, 20000, 250);
    assert.ok(relaunched, `A's Brelvane was not started again (A's: ${pidsOf(A)}, B's: ${pidsOf(B)})`);
  } finally {
    for (const pid of pidsOf(A)) process.kill(Number(pid), 'SIGKILL');
    if (app && app.ended() === null) app.child.kill('SIGKILL');
    pkexec.close();
  }
});
