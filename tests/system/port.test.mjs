// A user who may not bind port 53 still gets a DNS server that answers: on the program's own
// default port, which is not the desktop's multicast-DNS port.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { answerAddresses, askUdp, eventually, makeHome, startProgram } from './system.mjs';

const NOBODY = 65534;

test('a user who may not bind port 53 gets a working port', async () => {
  const home = makeHome(['--welcomed', '--protection-off'], NOBODY);
  const app = await startProgram(home, { uid: NOBODY });
  try {
    const status = await eventually(async () => {
      const s = await app.status();
      return s.listening || s.bindError ? s : null;
    });
    assert.equal(status.bindError, null, app.log.join('\n'));
    assert.equal(status.port, 5553);
    assert.equal(status.platform, 'linux');
    await app.call('set_rule', { domain: 'blocked.example', kind: 'block' });
    assert.deepEqual(answerAddresses(await askUdp(5553, 'blocked.example')), ['0.0.0.0']);
    assert.equal(await askUdp(53, 'blocked.example', 300), null, 'nothing listens on port 53');
  } finally {
    await app.quit();
  }
});
