// The real systemd-resolved, unpacked from its Debian package and run on a private system bus
// inside the namespace (tests/system/resolved_env.sh), with one link that has its own server for
// corp.test. Brelvane as root shares port 53 with the resolver's stub listener on 127.0.0.53;
// protection points resolved at it through a drop-in, blocked names come back through the stub,
// the link's own names still go to the link's server, and quitting removes the drop-in. On
// another port the drop-in names that port, and another user's server answering there once
// Brelvane is killed does not keep the drop-in in place.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { askUdp, eventually, getent, makeHome, pythonAddresses, schedulerStandIn, startProgram } from './system.mjs';

const DROP_IN = '/etc/systemd/resolved.conf.d/zz-brelvane.conf';
const CORP_ANSWER = [203, 0, 113, 7];

// The link's own DNS server on 127.0.0.99, a process of its own (getent runs synchronously
// here): every A question gets 203.0.113.7; it prints each name it was asked.
const CORP_SERVER = `
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.99", 53))
print("ready", flush=True)
while True:
    q, peer = s.recvfrom(4096)
    at, labels = 12, []
    while q[at]:
        labels.append(q[at + 1:at + 1 + q[at]].decode())
        at += q[at] + 1
    print(".".join(labels), flush=True)
    a = q[at + 1:at + 3] == b"\\x00\\x01"
    header = q[:2] + b"\\x81\\x80\\x00\\x01" + (b"\\x00\\x01" if a else b"\\x00\\x00") + b"\\x00\\x00\\x00\\x00"
    answer = b"\\xc0\\x0c\\x00\\x01\\x00\\x01\\x00\\x00\\x00\\x3c\\x00\\x04" + bytes([${CORP_ANSWER.join(', ')}]) if a else b""
    s.sendto(header + q[12:at + 5] + answer, peer)
`;

// Another user's server on 127.0.0.1:5553 that answers every query (with a name error): it binds
// again until the port is free.
const OTHER_USERS_RESPONDER = `
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while True:
    try:
        s.bind(("127.0.0.1", 5553))
        break
    except OSError:
        time.sleep(0.1)
while True:
    d, a = s.recvfrom(512)
    if len(d) >= 12: s.sendto(d[:2] + b"\\x81\\x83" + d[4:6] + b"\\0" * 6 + d[12:], a)
`;

async function startCorpServer() {
  const child = spawn('python3', ['-c', CORP_SERVER], { stdio: ['ignore', 'pipe', 'inherit'] });
  const asked = [];
  let ready;
  const up = new Promise((resolve) => (ready = resolve));
  child.stdout.on('data', (chunk) => {
    for (const line of String(chunk).split('\n').filter(Boolean)) {
      if (line === 'ready') ready();
      else asked.push(line);
    }
  });
  await up;
  return { asked, close: () => child.kill() };
}

async function protect(app) {
  await app.call('set_rule', { domain: 'blocked.example', kind: 'block' });
  await app.call('set_protection', { enabled: true });
  const status = await app.status();
  assert.equal(status.protection.active, true, app.log.join('\n'));
}

test('systemd-resolved: blocked names through the stub, split DNS kept, drop-in gone on quit', async () => {
  const env = spawnSync(join(import.meta.dirname, 'resolved_env.sh'), ['start'], { encoding: 'utf8' });
  assert.equal(env.status, 0, env.stderr);
  schedulerStandIn(); // root's net is run by hand below
  const corp = await startCorpServer();
  try {
    assert.equal(getent('host.corp.test', 'ahostsv4'), CORP_ANSWER.join('.'), 'the link answers its own names');

    // As root on port 53, beside the stub.
    const app = await startProgram(makeHome());
    try {
      const status = await eventually(async () => {
        const s = await app.status();
        return s.listening || s.bindError ? s : null;
      });
      assert.equal(status.bindError, null, app.log.join('\n'));
      assert.equal(status.port, 53);
      assert.equal(status.protection.supported, true);
      await protect(app);
      const dropIn = readFileSync(DROP_IN, 'utf8');
      assert.match(dropIn, /^DNS=127\.0\.0\.1$/m);
      assert.match(dropIn, /^Domains=~\.$/m);

      assert.equal(getent('blocked.example', 'ahostsv4'), '0.0.0.0', 'answered by Brelvane through the stub');
      assert.match(pythonAddresses('blocked.example'), /^0\.0\.0\.0( ::)?$/, 'only the null addresses');
      const logged = await eventually(async () => {
        const rows = await app.call('query_log', { search: 'blocked.example', limit: 50 });
        return rows.some((row) => row.domain === 'blocked.example');
      }, 10000, 250);
      assert.ok(logged, 'the lookup is in the query log');

      assert.equal(getent('other.corp.test', 'ahostsv4'), CORP_ANSWER.join('.'), 'split DNS is kept');
      assert.ok(await eventually(() => corp.asked.includes('other.corp.test')), 'asked at the link');
    } finally {
      assert.equal((await app.quit()).code, 0);
    }
    assert.equal(existsSync(DROP_IN), false, 'quitting removes the drop-in');
    assert.notEqual(getent('blocked.example', 'ahostsv4'), '0.0.0.0');

    // On another port, resolved is pointed at that port.
    const other = await startProgram(makeHome(), { env: { BRELVANE_PORT: '5553' } });
    try {
      assert.ok(await eventually(async () => (await other.status()).listening), other.log.join('\n'));
      await protect(other);
      assert.match(readFileSync(DROP_IN, 'utf8'), /^DNS=127\.0\.0\.1:5553$/m);
      assert.equal(getent('blocked.example', 'ahostsv4'), '0.0.0.0');
      assert.equal(getent('third.corp.test', 'ahostsv4'), CORP_ANSWER.join('.'));
    } finally {
      assert.equal((await other.quit()).code, 0);
    }
    assert.equal(existsSync(DROP_IN), false);

    // Killed, with a responder of another user answering on its port (no approval needed on
    // 5553): one run of root's net removes the drop-in all the same.
    const killed = await startProgram(makeHome(), { env: { BRELVANE_PORT: '5553' } });
    const responder = spawn('setpriv', ['--reuid=4002', '--regid=4002', '--clear-groups', 'python3', '-c', OTHER_USERS_RESPONDER], { stdio: 'ignore' });
    try {
      assert.ok(await eventually(async () => (await killed.status()).listening), killed.log.join('\n'));
      await protect(killed);
      assert.ok(existsSync(DROP_IN));
      killed.child.kill('SIGKILL');
      await killed.exited;
      assert.ok(await eventually(async () => (await askUdp(5553, 'brelvane-health.local', 500)) !== null, 10000), 'the other user answers');
      assert.equal(spawnSync('sh', ['/var/lib/brelvane/rescue.sh'], { timeout: 60000 }).status, 0);
      assert.equal(existsSync(DROP_IN), false, 'root\'s net removed the drop-in');
    } finally {
      responder.kill('SIGKILL');
      if (killed.ended() === null) killed.child.kill('SIGKILL');
    }
  } finally {
    corp.close();
  }
});
